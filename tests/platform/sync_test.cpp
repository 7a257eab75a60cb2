#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helper_process.h"
#include "ns_fixture.h"
#include "vantrel/platform/platform.h"
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include "child_io.h"
#include "other_user.h"
#endif

namespace plattest {
namespace {

using vplat::WaitResult;
using Ms = std::chrono::milliseconds;

// The steady clock keeps changes of the system time out of the measured waits.
int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - since).count();
}

// The same behaviour is owed by both kinds of semaphore.
struct Kind {
  const char* label;
  // Takes the initial count, then the maximum; null means the counts were refused.
  std::function<std::unique_ptr<vplat::Semaphore>(int32_t, int32_t)> make;
};

// gtest finds this by argument lookup and prints the label in place of the raw bytes of the
// struct.
void PrintTo(const Kind& k, std::ostream* os) { *os << k.label; }

// NsTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class SemaphoreKinds : public NsTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(SemaphoreKinds, BadCountsAreRefused) {
  // Valid counts have a maximum of at least 1 and an initial value from 0 to that maximum. Each
  // semaphore dies at the end of its check; a surviving named one would be opened by the next case
  // with the old counts.
  struct Case {
    int32_t initial, maximum;
    bool ok;
  } cases[] = {{0, 1, true},  {1, 1, true},  {3, 10, true}, {-1, 1, false},
               {2, 1, false}, {0, 0, false}, {0, -5, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(GetParam().make(c.initial, c.maximum) != nullptr, c.ok)
        << "initial " << c.initial << " maximum " << c.maximum;
  }
}

TEST_P(SemaphoreKinds, ReleasePastMaximumIsRefusedAndChangesNothing) {
  auto s = GetParam().make(1, 2);
  ASSERT_TRUE(s);
  // Starts at a value no count can have, so a refused release that still wrote to it would show.
  int32_t prev = -1;
  // 1 + 2 would exceed the maximum of 2. The release is refused whole and not cut down to the one
  // that fits, as the later release of 1 proves by reporting a previous count of 1.
  EXPECT_FALSE(s->release(2, &prev));
  EXPECT_EQ(prev, -1);
  EXPECT_FALSE(s->release(0));
  EXPECT_FALSE(s->release(-1));
  EXPECT_TRUE(s->release(1, &prev));
  EXPECT_EQ(prev, 1);
  EXPECT_FALSE(s->release(1));
  // Exactly the maximum can be taken, no more.
  EXPECT_EQ(s->wait(0), WaitResult::Signaled);
  EXPECT_EQ(s->wait(0), WaitResult::Signaled);
  EXPECT_EQ(s->wait(0), WaitResult::Timeout);
  // Filling an empty semaphore up to exactly its maximum is allowed.
  EXPECT_TRUE(s->release(2, &prev));
  EXPECT_EQ(prev, 0);
}

TEST_P(SemaphoreKinds, BoundedWaitTimesOutOnTime) {
  auto s = GetParam().make(0, 1);
  ASSERT_TRUE(s);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s->wait(250), WaitResult::Timeout);
  int64_t ms = elapsed_ms(t0);
  EXPECT_GE(ms, 250);
  EXPECT_LT(ms, 450);
}

TEST_P(SemaphoreKinds, ReleaseWakesAnUnboundedWaiter) {
  auto s = GetParam().make(0, 1);
  ASSERT_TRUE(s);
  // -1 means that the wait has not returned yet.
  std::atomic<int> got{-1};
  std::thread waiter([&] { got = static_cast<int>(s->wait(vplat::kInfinite)); });
  // Gives the waiter time to block. If the release came first, the wait would find a count ready
  // and no wake would be tested.
  std::this_thread::sleep_for(Ms(50));
  EXPECT_EQ(got.load(), -1);
  EXPECT_TRUE(s->release());
  waiter.join();
  EXPECT_EQ(got.load(), static_cast<int>(WaitResult::Signaled));
  // The one count went to the waiter, so nothing is left over.
  EXPECT_EQ(s->wait(0), WaitResult::Timeout);
}

TEST_P(SemaphoreKinds, UnderContentionOneHolderAtATimeAndNoWakeLost) {
  auto s = GetParam().make(1, 1);
  ASSERT_TRUE(s);
  // Counted in atomics and checked after the joins, so the threads make no gtest assertions of
  // their own.
  std::atomic<int> inside{0}, overlaps{0}, failed_waits{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 3000; ++i) {
        // Four threads take the single count 3000 times each. The bound turns a lost wake into a
        // counted failure instead of a hang.
        if (s->wait(4000) != WaitResult::Signaled) {
          ++failed_waits;
          // Nothing was taken, so nothing may be released; doing so would let two holders in.
          continue;
        }
        // fetch_add returns the number inside before this thread, so anything but 0 means that
        // someone else holds the semaphore.
        if (inside.fetch_add(1) != 0) ++overlaps;
        inside.fetch_sub(1);
        s->release();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(failed_waits.load(), 0);
  // Each successful take was matched by a release, so the count must be back at 1.
  EXPECT_EQ(s->wait(0), WaitResult::Signaled);
}

// The named kind uses one fixed name throughout, which works because each test has its own
// namespace.
INSTANTIATE_TEST_SUITE_P(
    Both, SemaphoreKinds,
    ::testing::Values(
        Kind{"unnamed", [](int32_t i, int32_t m) { return vplat::create_semaphore(i, m); }},
        Kind{"named", [](int32_t i,
                         int32_t m) { return vplat::create_named_semaphore("kind_test", i, m); }}),
    [](const auto& p) { return std::string(p.param.label); });

using NamedSemaphore = NsTest;

TEST_F(NamedSemaphore, SecondCreateOpensTheFirstWithItsCounts) {
  // Starts as the opposite of the expected answer, so a call that does not write it fails the
  // test.
  bool existed = true;
  auto a = vplat::create_named_semaphore("SEM_x_STATION_0", 1, 1, &existed);
  ASSERT_TRUE(a);
  EXPECT_FALSE(existed);
  // The counts 0 and 5 differ from the creator's on purpose: had they been applied, the wait on b
  // would time out and the second release would succeed.
  auto b = vplat::create_named_semaphore("SEM_x_STATION_0", 0, 5, &existed);
  ASSERT_TRUE(b);
  EXPECT_TRUE(existed);
  EXPECT_EQ(b->wait(0), WaitResult::Signaled);
  // The count taken through b is missing in a, so both refer to one semaphore.
  EXPECT_EQ(a->wait(0), WaitResult::Timeout);
  EXPECT_TRUE(b->release());
  EXPECT_FALSE(b->release());  // the maximum is the creator's 1, not 5
  auto c = vplat::open_named_semaphore("SEM_x_STATION_0");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->wait(0), WaitResult::Signaled);
  // Opening does not create: a name nobody made gives null.
  EXPECT_FALSE(vplat::open_named_semaphore("SEM_x_STATION_1"));
}

TEST_F(NamedSemaphore, LivesAsLongAsItsLastHolder) {
  auto a = vplat::create_named_semaphore("lifetime", 0, 1);
  ASSERT_TRUE(a);
  // Drops the only holder. The create below then starts a new semaphore with its own count of 1
  // and not the old 0.
  a.reset();
  EXPECT_FALSE(vplat::open_named_semaphore("lifetime"));
  bool existed = true;
  auto b = vplat::create_named_semaphore("lifetime", 1, 1, &existed);
  ASSERT_TRUE(b);
  EXPECT_FALSE(existed);
  EXPECT_EQ(b->wait(0), WaitResult::Signaled);
}

TEST_F(NamedSemaphore, NamespacesKeepObjectsApart) {
  auto a = vplat::create_named_semaphore("shared_name", 1, 1);
  ASSERT_TRUE(a);
  // The first semaphore stays alive across the switch, so only the namespace can keep the same
  // name from finding it.
  vtest::use_namespace(ns_ + "-other");
  EXPECT_FALSE(vplat::open_named_semaphore("shared_name"));
  bool existed = true;
  auto b = vplat::create_named_semaphore("shared_name", 0, 1, &existed);
  ASSERT_TRUE(b);
  EXPECT_FALSE(existed);
}

TEST_F(NamedSemaphore, MaximumOneReleasedTwiceLetsOneTakerIn) {
  auto s = vplat::create_named_semaphore("SEM_lock", 0, 1);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->release());
  EXPECT_FALSE(s->release());
  Helper h1, h2;
  // "existed=1" proves that both helpers opened this semaphore before either waits.
  ASSERT_EQ(h1.call("sem SEM_lock 0 1"), "existed=1");
  ASSERT_EQ(h2.call("sem SEM_lock 0 1"), "existed=1");
  // The calls run one after the other: one helper gets the only count and the other waits out its
  // 300 ms. Adding the comparisons leaves open which is which.
  std::string r1 = h1.call("wait 300");
  std::string r2 = h2.call("wait 300");
  EXPECT_EQ((r1 == "signaled") + (r2 == "signaled"), 1) << r1 << " / " << r2;
  EXPECT_EQ((r1 == "timeout") + (r2 == "timeout"), 1) << r1 << " / " << r2;
  EXPECT_EQ(s->wait(0), WaitResult::Timeout);
}

TEST_F(NamedSemaphore, TakenByAKilledProcessStaysTaken) {
  auto s = vplat::create_named_semaphore("SEM_lock", 1, 1);
  ASSERT_TRUE(s);
  {
    Helper h;
    ASSERT_EQ(h.call("sem SEM_lock 1 1"), "existed=1");
    ASSERT_EQ(h.call("wait 0"), "signaled");
    // A killed process runs no cleanup, so the count it took stays at 0.
    h.kill_and_reap();
  }
  auto t0 = std::chrono::steady_clock::now();
  // The full wait must pass: a dead holder neither frees the count nor makes the wait fail early.
  EXPECT_EQ(s->wait(400), WaitResult::Timeout);
  int64_t ms = elapsed_ms(t0);
  EXPECT_GE(ms, 400);
  EXPECT_LT(ms, 600);
  // Whoever frees it (the next waiter after a dead holder) can still use it.
  EXPECT_TRUE(s->release());
  EXPECT_EQ(s->wait(0), WaitResult::Signaled);
}

// A named semaphore of maximum 1 knows who took it: the count of a holder
// that died can be given back (and wakes a waiter), a live holder's never.
TEST_F(NamedSemaphore, CountOfAKilledHolderIsGivenBackALiveOnesNever) {
  auto s = vplat::create_named_semaphore("SEM_lock", 1, 1);
  ASSERT_TRUE(s);
  // 0 means that no holder is recorded.
  EXPECT_EQ(s->holder(), 0u);
  Helper h;
  ASSERT_EQ(h.call("sem SEM_lock 1 1"), "existed=1");
  ASSERT_EQ(h.call("wait 0"), "signaled");
  EXPECT_EQ(s->holder(), vplat::process_key_of(h.pid()));
  // Refused while the helper lives, and the timeout below shows that the count was left alone.
  EXPECT_FALSE(s->release_if_holder_dead());
  EXPECT_EQ(s->wait(0), WaitResult::Timeout);

  // Stays at -1 unless the wait succeeds, so the lower bound below also catches a timeout or a
  // failure.
  std::atomic<int64_t> waited{-1};
  std::thread waiter([&] {
    const auto t0 = std::chrono::steady_clock::now();
    if (s->wait(3000) == WaitResult::Signaled) waited = elapsed_ms(t0);
  });
  std::this_thread::sleep_for(Ms(100));
  // The helper has to be dead before the count can be given back. The waiter is already blocked
  // then and must be woken by that call.
  h.kill_and_reap();
  EXPECT_TRUE(s->release_if_holder_dead());
  waiter.join();
  EXPECT_GE(waited.load(), 0);
  // Far below the 3000 ms bound, so the waiter was woken and did not just run into its limit.
  EXPECT_LT(waited.load(), 1000);
  // The holder is recorded per process: the thread that took the count has ended, yet this process
  // is the live holder and its count is not given back.
  EXPECT_EQ(s->holder(), vplat::current_process_key());
  EXPECT_FALSE(s->release_if_holder_dead());
  EXPECT_TRUE(s->release());
  EXPECT_EQ(s->holder(), 0u);
  EXPECT_FALSE(s->release_if_holder_dead());

  // Taken by nobody in particular, or counted: nothing recorded.
  auto anonymous = vplat::create_named_semaphore("SEM_none", 0, 1);
  // Three cases without a recorded holder: a count that was 0 from the start, a maximum above 1,
  // and an unnamed semaphore. An empty count alone must not pass for a dead holder.
  auto counted = vplat::create_named_semaphore("SEM_counted", 2, 3);
  auto local = vplat::create_semaphore(1, 1);
  ASSERT_TRUE(anonymous && counted && local);
  ASSERT_EQ(counted->wait(0), WaitResult::Signaled);
  ASSERT_EQ(local->wait(0), WaitResult::Signaled);
  for (vplat::Semaphore* other : {anonymous.get(), counted.get(), local.get()}) {
    EXPECT_EQ(other->holder(), 0u);
    EXPECT_FALSE(other->release_if_holder_dead());
  }
  // The refused give-back left the semaphore in order, so a normal release still works.
  EXPECT_TRUE(anonymous->release());
  EXPECT_EQ(anonymous->wait(0), WaitResult::Signaled);
}

TEST_F(NamedSemaphore, AWaiterKilledInItsWaitTakesNothing) {
  auto s = vplat::create_named_semaphore("SEM_lock", 0, 1);
  ASSERT_TRUE(s);
  {
    Helper h;
    ASSERT_EQ(h.call("sem SEM_lock 0 1"), "existed=1");
    // "wait" without bound: no answer comes before the kill.
    ASSERT_TRUE(h.send("wait 4294967295"));
    // Lets the helper get into its wait before it is killed.
    std::this_thread::sleep_for(Ms(100));
    h.kill_and_reap();
  }
  // The count must go from 0 to 1 and stay there. A claim left by the dead waiter would swallow
  // it, and the last wait would time out.
  EXPECT_TRUE(s->release());
  EXPECT_FALSE(s->release());
  EXPECT_EQ(s->wait(0), WaitResult::Signaled);
}

using SharedSection = NsTest;

TEST_F(SharedSection, ZeroedForTheFirstAttachAfterAllUsersWereKilledOnly) {
  constexpr const char* kAttach = "section SHM_tavix 4096";
  auto a = std::make_unique<Helper>();
  ASSERT_EQ(a->call(kAttach), "fresh=1");
  // A pattern other than 0, so that old contents can be told from a zeroed section.
  ASSERT_EQ(a->call("fill 171"), "ok");
  auto b = std::make_unique<Helper>();
  ASSERT_EQ(b->call(kAttach), "fresh=0");
  EXPECT_EQ(b->call("peek"), "first=171 last=171");
  a->kill_and_reap();
  // B still lives: a newcomer shares its data.
  auto c = std::make_unique<Helper>();
  EXPECT_EQ(c->call(kAttach), "fresh=0");
  EXPECT_EQ(c->call("peek"), "first=171 last=171");
  // Now the last users are gone, all by a kill and without detaching, so the next attach has to
  // find out by itself that the contents are stale.
  b->kill_and_reap();
  c->kill_and_reap();
  Helper d;
  EXPECT_EQ(d.call(kAttach), "fresh=1");
  EXPECT_EQ(d.call("peek"), "first=0 last=0");
}

TEST_F(SharedSection, OfManySimultaneousFirstAttachesOneIsFresh) {
  std::vector<std::unique_ptr<Helper>> hs;
  for (int i = 0; i < 8; ++i) hs.push_back(std::make_unique<Helper>());
  // Sent to all helpers before any answer is read, so that the attaches can overlap.
  for (auto& h : hs) ASSERT_TRUE(h->send("section SHM_race 65536"));
  int fresh = 0;
  for (auto& h : hs) {
    std::string a = h->answer();
    ASSERT_TRUE(a == "fresh=1" || a == "fresh=0") << a;
    // Adds 1 for each fresh answer; more than one would mean that a section was zeroed under
    // another user.
    fresh += a == "fresh=1";
  }
  EXPECT_EQ(fresh, 1);
}

TEST_F(SharedSection, SharedWithinAndAcrossProcessesAndSizeChecked) {
  auto mine = vplat::attach_shared_section("SHM_k", 4096);
  ASSERT_TRUE(mine);
  EXPECT_TRUE(mine->fresh());
  EXPECT_EQ(mine->size(), 4096u);
  std::memset(mine->data(), 0x5a, 4096);
  Helper h;
  EXPECT_EQ(h.call("section SHM_k 4096"), "fresh=0");
  // 0x5a is 90: the helper sees what was written here.
  EXPECT_EQ(h.call("peek"), "first=90 last=90");
  EXPECT_EQ(h.call("fill 7"), "ok");
  // The helper's fill shows through the pointer obtained before it, up to the last of the 4096
  // bytes.
  EXPECT_EQ(static_cast<unsigned char*>(mine->data())[4095], 7);
  // A larger view than the live users' block would read past it.
  EXPECT_FALSE(vplat::attach_shared_section("SHM_k", 8192));
  // A smaller view lies within the existing block, so it is allowed and shares its contents.
  auto smaller = vplat::attach_shared_section("SHM_k", 100);
  ASSERT_TRUE(smaller);
  EXPECT_FALSE(smaller->fresh());
  EXPECT_FALSE(vplat::attach_shared_section("SHM_zero", 0));
}

using Naming = NsTest;

// The test support removes the namespaces a test process made when it ends,
// with what they still held.
TEST_F(Naming, ATestProcessRemovesItsNamespacesWhenItEnds) {
  namespace fs = std::filesystem;
  std::string dir;
  {
    Helper h;
    dir = h.call("fresh_namespace");
    ASSERT_TRUE(fs::path(dir).is_absolute()) << dir;
    EXPECT_EQ(h.call("sem SEM_kept 1 1"), "existed=0");
    EXPECT_EQ(h.call("section SHM_kept 4096"), "fresh=1");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir))) << dir;
#ifndef _WIN32
    EXPECT_TRUE(fs::exists(dir + "/SEM_kept.sem"));  // on Windows, a kernel object
#endif
  }  // its input closed, the helper ends normally
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
}

#ifndef _WIN32
// Objects as files of the runtime folder, with modes, owners and other
// users' folders: Windows keeps them in the kernel (platform_win_test has
// its folder).

TEST_F(Naming, RuntimeDirIsPrivateAndCarriesTheNamespace) {
  EXPECT_EQ(vplat::name_space(), ns_);
  std::string dir = vplat::runtime_dir();
  ASSERT_FALSE(dir.empty());
  struct stat st {};
  // lstat does not follow links, so a link to a folder would fail the check below.
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_NE(dir.find(std::to_string(getpid())), std::string::npos) << dir;
  // Removes the folder only if it is empty.
  rmdir(dir.c_str());
}

// A link counts as present even when its target is missing, because lstat looks at the link
// itself.
bool exists(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

TEST_F(Naming, ObjectsAreFilesOfTheRuntimeFolderWithoutAFolderLevel) {
  EXPECT_EQ(vplat::object_name("../../etc/x").find('/'), std::string::npos);
  // Replacing the slash must not make two different names meet in one file.
  EXPECT_NE(vplat::object_name("a/b"), vplat::object_name("a_b"));
  // Leaves room for a suffix such as ".sem" within the 255 bytes Linux file systems commonly allow
  // for a name.
  EXPECT_LT(vplat::object_name(std::string(1000, 'n')).size(), 240u);
  // Both names begin with the same 999 letters, so plain cutting would make them equal.
  EXPECT_NE(vplat::object_name(std::string(1000, 'n')), vplat::object_name(std::string(999, 'n')));

  std::string dir = vplat::runtime_dir();
  ASSERT_FALSE(dir.empty());
  auto sem = vplat::create_named_semaphore("SEM_tavix", 1, 1);
  auto sec = vplat::attach_shared_section("tavix", 4096);
  ASSERT_TRUE(sem && sec);
  // The suffix differs by kind, so a semaphore and a section of one name do not collide.
  for (const char* f : {"SEM_tavix.sem", "tavix.sec"}) {
    struct stat st {};
    ASSERT_EQ(lstat((dir + "/" + f).c_str(), &st), 0) << f;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
  }
  EXPECT_TRUE(vtest::shm_names(ns_).empty());

  vtest::use_namespace("other/ns");
  std::string other = vplat::runtime_dir();
  ASSERT_FALSE(other.empty());
  EXPECT_NE(other, dir);
  // Cuts the last component off both paths: the slash in "other/ns" must not have created a folder
  // in between.
  EXPECT_EQ(other.substr(0, other.rfind('/')), dir.substr(0, dir.rfind('/')))
      << "a namespace never adds a folder level";
  // Released while another namespace is current, so each object has to remove its file from the
  // folder it was made in.
  sem.reset();
  sec.reset();
  EXPECT_FALSE(exists(dir + "/SEM_tavix.sem")) << "the last holder removes the name";
  EXPECT_FALSE(exists(dir + "/tavix.sec"));
}

// What someone else may have put where our runtime folder belongs: each is
// refused with the folder, its owner and the fix, and nothing is served
// from elsewhere instead.
TEST_F(Naming, RuntimeFolderNotOursIsRefusedWithItsOwnerAndTheFix) {
  std::string skip;
  auto other = vtest::other_user(&skip);
  unsetenv("XDG_RUNTIME_DIR");  // the folder in /tmp, where others can write
  const std::string theirs = other ? other->name : "";
  struct Case {
    const char* what;
    bool needs_other;
    std::string plant;  // shell command; $D is the folder, $M a folder of ours
    // Fragments the error text must contain, with $D and $M replaced as in the command.
    std::vector<std::string> says;
  } cases[] = {
      {"their folder", true, "mkdir -m 700 $D", {"belongs to", theirs, "remove it", "rm -r $D"}},
      {"their open folder", true, "mkdir -m 777 $D", {"belongs to", theirs}},
      {"their link to our folder", true, "ln -s $M $D", {"symbolic link", theirs, "rm -r $D"}},
      {"their file", true, "touch $D", {"not a folder", theirs}},
      {"our own folder open to all",
       false,
       "mkdir -m 777 $D && chmod 777 $D",
       {"mode 0777", "rm -r $D"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_other && !other) {
      std::printf("skipped '%s': %s\n", c.what, skip.c_str());
      continue;
    }
    // A new namespace for each case, so that no earlier plant is in the way.
    std::string ns = vtest::fresh_namespace("plant");
    std::string mine = vplat::runtime_dir();  // made now, then moved aside
    ASSERT_FALSE(mine.empty());
    std::string ours = mine + "-ours";
    // Frees the path for the plant and leaves a genuine folder of ours as the link's target, so a
    // check that followed the link would be satisfied.
    ASSERT_EQ(rename(mine.c_str(), ours.c_str()), 0);
    auto with = [&](std::string t) {
      // With a folder /t/n, "ln -s $M $D" becomes "ln -s /t/n-ours /t/n". The inner loop replaces
      // until the mark is gone, so a path must not contain the mark itself.
      for (auto [k, v] : {std::pair<std::string, std::string>{"$D", mine}, {"$M", ours}})
        for (size_t at; (at = t.find(k)) != std::string::npos;) t.replace(at, k.size(), v);
      return t;
    };
    // The other user runs the command in person, which makes that user the owner of the plant.
    int planted =
        c.needs_other ? vtest::run_as(*other, with(c.plant)) : std::system(with(c.plant).c_str());
    ASSERT_EQ(planted, 0) << with(c.plant);

    // Preset so that a refusal without a message is noticed.
    std::string why = "unset";
    EXPECT_EQ(vplat::runtime_dir(&why), "");
    EXPECT_EQ(vplat::last_error(), why);
    EXPECT_NE(why.find(mine), std::string::npos) << why;
    for (const std::string& s : c.says) EXPECT_NE(why.find(with(s)), std::string::npos) << why;
    // The objects of the namespace fail with the same reason, and none is
    // made anywhere else.
    EXPECT_FALSE(vplat::create_named_semaphore("SEM_tavix", 1, 1));
    EXPECT_EQ(vplat::last_error(), why);
    EXPECT_FALSE(vplat::attach_shared_section("tavix", 4096));
    EXPECT_TRUE(vtest::shm_names(ns).empty());
    // Joining an empty folder name with a file name would end in the working directory or the
    // root.
    EXPECT_FALSE(exists("SEM_tavix.sem") || exists("/SEM_tavix.sem") || exists("/tavix.sec"));
    EXPECT_FALSE(exists(ours + "/SEM_tavix.sem")) << "not through the link either";
    if (c.needs_other) {
      EXPECT_FALSE(vplat::remove_namespace(ns)) << "not ours to remove";
    }
    // remove_all takes away a planted link without entering it, so our moved folder needs a
    // removal of its own.
    std::filesystem::remove_all(mine);
    std::filesystem::remove_all(ours);
  }
}

TEST_F(Naming, RemovingANamespaceRemovesItsFolderAndAllInIt) {
  std::string dir = vplat::runtime_dir();
  ASSERT_FALSE(dir.empty());
  {
    auto sem = vplat::create_named_semaphore("SEM_gone", 1, 1);
    ASSERT_TRUE(sem);
    ASSERT_EQ(mkdir((dir + "/usb").c_str(), 0700), 0);
    ASSERT_EQ(symlink("/etc", (dir + "/usb/link").c_str()), 0);
  }
  EXPECT_TRUE(vplat::remove_namespace(ns_));
  EXPECT_FALSE(exists(dir));
  EXPECT_TRUE(exists("/etc/passwd")) << "links inside are removed, not followed";
  EXPECT_TRUE(vplat::remove_namespace(ns_)) << "an absent namespace is removed already";
}

#endif

}  // namespace
}  // namespace plattest
