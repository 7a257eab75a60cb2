// Named objects of the driver libraries do not pile up: a killed process's
// objects are taken back by the next user of the same name, and the last
// user removes them.
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "harness.h"
#ifndef _WIN32
#include "child_io.h"
#endif

namespace drvtest {
namespace {

// The library's named objects (semaphores, shared sections) that are left.
// On Linux their files in the runtime folder `dir`. On Windows they live in
// the kernel's namespace and go with their last handle: each name is
// probed, which makes and drops the object again, so only while no process
// of the test uses them.
std::set<std::string> objects_in(const std::string& dir) {
  std::set<std::string> found;
#ifdef _WIN32
  (void)dir;
  if (auto s = vplat::attach_shared_section("tavix", 1); s && !s->fresh())
    found.insert("tavix.sec");
  for (const char* sem : {"SEM_tavix", "SEM_tavix_STATION_0"}) {
    bool existed = false;
    if (vplat::create_named_semaphore(sem, 1, 1, &existed) && existed)
      found.insert(std::string(sem) + ".sem");
  }
#else
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string ext = e.path().extension();
    if (ext == ".sem" || ext == ".sec") found.insert(e.path().filename());
  }
#endif
  return found;
}

using NamedObjects = SimTest;

// Linux keeps a dead process's objects (files) for the next user to take
// over; Windows removes them with the last handle.
#ifdef _WIN32
constexpr bool kNamedObjectsOutliveTheirUsers = false;
#else
constexpr bool kNamedObjectsOutliveTheirUsers = true;
#endif

// Helpers that load, call and unload the library over and over are killed
// with SIGKILL at random moments, two at a time, for 100 rounds: in the
// middle of an attach, a detach, a lock or a call.
TEST_F(NamedObjects, KillLoopLeavesNothingBehind) {
  add();
  [[maybe_unused]] const std::string ns = vplat::name_space();
  const std::string rt = vplat::runtime_dir();
  ASSERT_FALSE(rt.empty());
  {
    // While a user lives its objects are there to see: the look is real.
    Helper user("tavix", "Target_rev 300 0; hold");
    ASSERT_EQ(user.status_of("Target_rev"), 0);
    EXPECT_EQ(objects_in(rt), (std::set<std::string>{"SEM_tavix.sem", "tavix.sec"}));
  }
  std::string script;
  for (int i = 0; i < 20; ++i)
    script += "Target_rev 300 0; Set_Verrouillage_Type 1; Ain 0 0 0 300 0; unload; load; ";
  script += "hold";

  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> moment_us(0, 40000);
  std::set<std::string> names;
  int loaded = 0;  // rounds in which a helper made the objects
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    {
      // One from its start (an attach may be cut short), one from its first
      // load, so that a slow machine still gets rounds that made objects;
      // no more than 100 ms for that load (a takes the library lock with it
      // when killed inside, and the next attach waits 4 s for it).
      Helper a("tavix", script);
      Helper b("tavix", script);
      std::this_thread::sleep_for(std::chrono::microseconds(moment_us(rng)));
      a.kill_now();
      loaded += !b.line(100).empty();
      std::this_thread::sleep_for(std::chrono::microseconds(moment_us(rng)));
      b.kill_now();
    }
    // The dead leave at most one file per name; the next users take those
    // over instead of adding more. Kernel objects go with the dead.
    for (const std::string& n : objects_in(rt)) names.insert(n);
    ASSERT_LE(names.size(), kNamedObjectsOutliveTheirUsers ? 3u : 0u)
        << "names: tavix.sec, SEM_tavix.sem, SEM_tavix_STATION_0.sem";
  }
  EXPECT_GT(loaded, 0) << "the helpers were killed before they made anything";
  if (kNamedObjectsOutliveTheirUsers) {
    EXPECT_FALSE(names.empty());
  }

  // The next user of every name works as if the dead had never been, and
  // removes them all when it ends.
  Helper last("tavix", "Target_rev 300 0; Ain 0 0 0 300 0");
  EXPECT_EQ(last.status_of("Target_rev"), 0);
  EXPECT_EQ(last.status_of("Ain"), 0);
  EXPECT_EQ(last.wait_exit(), 0);
  EXPECT_TRUE(objects_in(rt).empty()) << *objects_in(rt).begin();
#ifndef _WIN32
  EXPECT_TRUE(vtest::shm_names(ns).empty());

  // Removing the namespace is removing its folder (under Wine the
  // namespace is the simulator's, kept for the tests after this one).
  sim_.reset();
  EXPECT_TRUE(vplat::remove_namespace(ns));
  EXPECT_FALSE(std::filesystem::exists(rt));
#endif
}

}  // namespace
}  // namespace drvtest
