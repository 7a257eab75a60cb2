// What another local user can do to ours through /tmp and /dev/shm, seen
// through the programs a user runs: vantrel-sim and vantrel.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "other_user.h"
#include "test_env.h"

namespace {

struct Result {
  int exit_code = -1;
  std::string out, err;
};

bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

class OtherUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto u = vtest::other_user(&why);
    if (!u) GTEST_SKIP() << why;
    other_ = *u;
    ::unsetenv("XDG_RUNTIME_DIR");  // the folder in /tmp, where others can write
    ns_ = vtest::fresh_namespace("usr");
    out_ = std::string(::testing::TempDir()) + ns_;
    std::filesystem::create_directories(out_);
  }
  void TearDown() override {
    if (!ns_.empty()) run(sim_ + " stop");
    std::error_code ec;
    std::filesystem::remove_all(folder(), ec);
    std::filesystem::remove_all(out_, ec);
  }
  // Where our runtime folder belongs.
  std::string folder() const { return "/tmp/vantrel-" + std::to_string(::geteuid()) + "-" + ns_; }

  Result run(const std::string& cmd) {
    std::string o = out_ + "/out", e = out_ + "/err";
    int st = std::system((cmd + " >" + o + " 2>" + e).c_str());
    Result r;
    r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::stringstream so, se;
    so << std::ifstream(o).rdbuf();
    se << std::ifstream(e).rdbuf();
    r.out = so.str();
    r.err = se.str();
    return r;
  }

  vtest::OtherUser other_;
  std::string ns_, out_;
  std::string tool_ = std::string(VANTREL_BIN_DIR) + "/vantrel";
  std::string sim_ = std::string(VANTREL_BIN_DIR) + "/vantrel-sim";
};

// A folder planted where ours belongs is an error that names the folder,
// its owner and the fix, in every program; nothing is served from "/"
// instead.
TEST_F(OtherUserTest, APlantedRuntimeFolderIsRefusedByEveryProgram) {
  const bool had_root_files = exists("/sim.ctl") || exists("/sim.lock") || exists("/usb");
  ASSERT_EQ(vtest::run_as(other_, "mkdir -m 777 " + folder()), 0);
  for (const std::string& cmd :
       {sim_ + " start --board tavix", sim_ + " ctl list", sim_ + " status", tool_ + " list",
        tool_ + " status", tool_ + " read --channel 0"}) {
    Result r = run(cmd);
    EXPECT_NE(r.exit_code, 0) << cmd;
    EXPECT_NE(r.err.find(folder()), std::string::npos) << cmd << " said: " << r.err << r.out;
    EXPECT_NE(
        r.err.find("belongs to user " + std::to_string(other_.uid) + " (" + other_.name + ")"),
        std::string::npos)
        << cmd << " said: " << r.err;
    EXPECT_NE(r.err.find("remove it"), std::string::npos) << cmd << " said: " << r.err;
    EXPECT_EQ(r.out.find("No boards found"), std::string::npos) << cmd;
  }
  if (!had_root_files) {
    EXPECT_FALSE(exists("/sim.ctl"));
    EXPECT_FALSE(exists("/sim.lock"));
    EXPECT_FALSE(exists("/usb"));
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder())) << "nothing of ours went into their folder";
}

// Names another user plants where the objects used to be (/dev/shm), or
// tries to plant in our folder, cannot deny the driver its attach.
TEST_F(OtherUserTest, PlantedObjectNamesDoNotDenyTheDriver) {
  ASSERT_EQ(run(sim_ + " start --board tavix").exit_code, 0);
  const std::string old = "/dev/shm/vantrel-" + std::to_string(::geteuid()) + "-" + ns_ + "+";
  const std::string rt = vplat::runtime_dir();
  ASSERT_EQ(rt, folder());
  EXPECT_EQ(vtest::run_as(other_, "touch " + old + "tavix.sec " + old + "SEM_tavix.sem"), 0)
      << "/dev/shm is open to every user";
  EXPECT_NE(vtest::run_as(other_, "touch " + rt + "/tavix.sec 2>/dev/null"), 0);
  EXPECT_NE(vtest::run_as(other_, "ln -s /tmp " + rt + "/SEM_tavix.sem 2>/dev/null"), 0);

  Result list = run(tool_ + " list");
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_NE(list.out.find("tavix"), std::string::npos) << list.out << list.err;
  EXPECT_EQ(list.out.find("No boards found"), std::string::npos) << list.out;
  Result read = run(tool_ + " read --channel 0");
  EXPECT_EQ(read.exit_code, 0) << read.err;
  std::remove((old + "tavix.sec").c_str());
  std::remove((old + "SEM_tavix.sem").c_str());
}

// Boards of a namespace too long for a socket address have their sockets
// in /tmp/vantrel-<uid>-sockets. One planted there (another user's, or
// open to others) fails the start with the folder, whose it is and the
// fix. /tmp is a private one here, so that no other run meets the plant.
TEST_F(OtherUserTest, APlantedSocketsFolderIsNamedWithItsOwnerAndTheFix) {
  if (std::system("unshare -m --propagation private true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs a mount namespace of its own (unshare -m) for a private /tmp";
  const std::string uid = std::to_string(::geteuid());
  const std::string folder = "/tmp/vantrel-" + uid + "-sockets";
  struct Case {
    const char* what;
    std::string plant;  // shell commands in the private /tmp
    std::string why;    // in the message
  };
  const Case cases[] = {
      {"another user's",
       "mkdir -m 700 " + folder + " && chown " + std::to_string(other_.uid) + " " + folder,
       "belongs to user " + std::to_string(other_.uid) + " (" + other_.name + "), not to you"},
      {"open to others", "mkdir " + folder + " && chmod 777 " + folder, "has mode 0777"},
  };
  const std::string ns = ns_ + std::string(100, 'n');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string inside = "mount -t tmpfs vantrel-test /tmp && " + c.plant +
                               " && VANTREL_NAMESPACE=" + ns + " " + sim_ +
                               " start --board tavix; r=$?; VANTREL_NAMESPACE=" + ns + " " + sim_ +
                               " stop >/dev/null 2>&1; exit $r";
    const Result r = run("unshare -m --propagation private sh -c " + vtest::shell_quote(inside));
    EXPECT_NE(r.exit_code, 0) << r.out;
    EXPECT_NE(r.err.find("cannot add a tavix board: the folder " + folder + " "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("remove it (as its owner or root: rm -r " + folder + ")"),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
