// Processes that use a board are killed with SIGKILL, at random moments or
// stopped at chosen points inside the driver (VANTREL_PAUSE_AT); after each
// round a newcomer must have the board and right values within one 4 s wait
// plus 1 s of its driver's load (its scan's ramp checked sample by sample), a
// bystander's reads must all have been right, and nothing of the dead may be
// left in the runtime folder.
// Rounds per case: $VANTREL_KILL_ROUNDS (default 10; 12 cases).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vantrel/platform/platform.h>
#include <vantrel/sim.h>

#include "child_io.h"
#include "rel_boards.h"
#include "test_env.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A worker process whose standard output is read line by line.
class Worker {
 public:
  Worker(const std::vector<std::string>& args, const std::string& pause_at = "") {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> env;
    if (!pause_at.empty()) env.push_back("VANTREL_PAUSE_AT=" + pause_at);
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp, argv;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> a{REL_WORKER};
    a.insert(a.end(), args.begin(), args.end());
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, REL_WORKER, &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    from_ = out[0];
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() {
    kill_and_reap();
    if (from_ >= 0) close(from_);
  }
  // The next line, or "" after `ms` or at the end of output.
  std::string line(int ms) {
    std::string l;
    return vtest::read_line(from_, ms, l) ? l : "";
  }
  // True once the worker has stopped itself at its pause point.
  bool stopped(int ms) {
    for (int i = 0; i < ms / 5; ++i) {
      int st = 0;
      const pid_t r = waitpid(pid_, &st, WNOHANG | WUNTRACED);
      if (r == pid_ && WIFSTOPPED(st)) return true;
      if (r == pid_) {
        reaped_ = true;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  void kill_and_reap() {
    if (pid_ <= 0 || reaped_) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }
  // Exit status, waiting at most `ms`; -1 when it did not end.
  int wait_exit(int ms) {
    for (int i = 0; i < ms / 5; ++i) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int from_ = -1;
  bool reaped_ = false;
};

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec))
    names.insert(fs::relative(it->path(), dir).string());
  return names;
}

// A killed holder's claim costs a newcomer at most one of the driver's 4 s
// waits: the bound is that count, not the time, which a loaded machine
// stretches. The time bound only ends a hung newcomer.
constexpr int kMaxClaimWaits = 1;
constexpr int kHungMs = 60000;

struct Case {
  const char* name;
  std::vector<const char*> roles;  // one victim each; "any" draws a role per round
  int lock;
  const char* pause_at;  // "" for a kill at a random moment
  // A per-call worker on the same board through all rounds, so that the
  // named objects outlive every victim and a board left in a bad state
  // meets its next command; "" for none.
  const char* bystander = "";
};

std::ostream& operator<<(std::ostream& o, const Case& c) { return o << c.name; }

class KillLoop : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ns_ = vtest::fresh_namespace("kl");
    sim_ = vsim::Simulator::start();
    ASSERT_TRUE(sim_);
    ASSERT_TRUE(rel::add_boards(*sim_));
    setenv("VANTREL_DRIVER_DIR", VANTREL_DRIVER_DIR, 1);
    if (*GetParam().bystander != '\0') {
      bystander_ = std::make_unique<Worker>(std::vector<std::string>{GetParam().bystander, "1"});
      ASSERT_EQ(bystander_->line(10000), "ready");
    }
    // A first newcomer makes the objects every later user shares.
    check_newcomer();
    before_ = listing(sim_->runtime_dir());
    shm_before_ = vtest::shm_names(ns_);
  }
  void TearDown() override {
    bystander_.reset();
    sim_.reset();
    std::error_code ec;
    fs::remove_all(vplat::runtime_dir(), ec);
  }

  void check_newcomer() {
    Worker w({"check", "0", std::to_string(kHungMs)});
    const std::string got = w.line(kHungMs + 10000);
    ASSERT_EQ(got.rfind("ok ms=", 0), 0u) << got;
    const size_t waits = got.find(" waits=");
    ASSERT_NE(waits, std::string::npos) << got;
    EXPECT_LE(std::stoi(got.substr(waits + 7)), kMaxClaimWaits) << got;
    EXPECT_EQ(w.wait_exit(5000), 0);
  }

  std::string ns_;
  std::unique_ptr<vsim::Simulator> sim_;
  std::unique_ptr<Worker> bystander_;
  std::set<std::string> before_, shm_before_;
};

int rounds() {
  const char* r = std::getenv("VANTREL_KILL_ROUNDS");
  return r != nullptr ? std::max(1, std::atoi(r)) : 10;
}

TEST_P(KillLoop, NewcomerHasTheBoardAndNothingIsLeft) {
  const Case& c = GetParam();
  std::mt19937 rng(static_cast<unsigned>(getpid()));
  const char* const any[] = {"hold", "background", "blocking", "load", "calls"};
  for (int round = 0; round < rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<Worker>> victims;
    for (const char* role : c.roles) {
      const std::string r = std::string(role) == "any" ? any[rng() % 5] : role;
      const int lock = c.lock < 0 ? static_cast<int>(rng() % 2) : c.lock;
      victims.push_back(
          std::make_unique<Worker>(std::vector<std::string>{r, std::to_string(lock)}, c.pause_at));
    }
    for (auto& v : victims) {
      if (*c.pause_at != '\0') {
        ASSERT_TRUE(v->stopped(10000)) << "never reached " << c.pause_at;
      } else {
        v->line(5000);  // "ready", or its absence: killed either way
      }
    }
    if (*c.pause_at == '\0') std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 150));
    for (auto& v : victims) v->kill_and_reap();
    victims.clear();
    check_newcomer();
    if (HasFatalFailure()) return;
    if (bystander_) {  // a "bad" line is there at once; the 100 ms only ends the look
      EXPECT_EQ(bystander_->line(100), "") << "the bystander read a wrong value";
    }
    EXPECT_EQ(listing(sim_->runtime_dir()), before_);
    EXPECT_EQ(vtest::shm_names(ns_), shm_before_);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Victims, KillLoop,
    ::testing::Values(Case{"hold_held", {"hold"}, 0, ""},
                      Case{"hold_per_call", {"hold"}, 1, "", "calls"},
                      Case{"background_held", {"background"}, 0, ""},
                      Case{"background_per_call", {"background"}, 1, "", "calls"},
                      Case{"blocking_held", {"blocking"}, 0, ""},
                      Case{"blocking_per_call", {"blocking"}, 1, "", "calls"},
                      Case{"inside_load", {"load"}, -1, ""},
                      Case{"four_at_once", {"any", "any", "any", "any"}, -1, "", "calls"},
                      Case{"in_library_lock", {"load"}, 0, "library-lock"},
                      Case{"in_station_claim_held", {"hold"}, 0, "station-claim", "calls"},
                      Case{"in_station_claim_per_call", {"calls"}, 1, "station-claim", "calls"},
                      Case{"between_queued_reads", {"background"}, 0, "queue-reads"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
