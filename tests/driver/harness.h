// Test harness of the driver libraries: a namespace of its own per test
// process, the simulated boards (sim_session.h), driver libraries loaded in
// this process, and helper processes that run scripts of calls.
#pragma once

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <vantrel/platform/platform.h>
#include <vantrel/sim.h>

#include "driver_exports.h"
#include "library.h"
#include "sim_session.h"
#include "test_env.h"

namespace drvtest {

using vtest::driver_path;

inline double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The driver library loaded in this process.
class Driver {
 public:
  explicit Driver(const std::string& profile) {
    std::string why;
    handle_ = vtest::open_library(driver_path(profile), &why);
    if (handle_ == nullptr) ADD_FAILURE() << why;
    x_ = vtest::bind_driver(handle_);
  }
  ~Driver() {
    if (handle_ != nullptr) vtest::close_library(handle_);
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  bool loaded() const { return handle_ != nullptr; }
  // Every export of the interface table; null where this library lacks it.
  const vtl_driver_exports& x() const { return x_; }

 private:
  void* handle_ = nullptr;
  vtl_driver_exports x_{};
};

#ifndef _WIN32
// One helper process running a script; its status lines are read back.
class Helper {
 public:
  // `pause_at`: the helper stops itself at that point of the driver
  // (VANTREL_PAUSE_AT), see stopped(). `extra_env`: NAME=value entries for
  // the helper alone.
  Helper(const std::string& profile, const std::string& script, const std::string& pause_at = "",
         const std::vector<std::string>& extra_env = {}) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    // Built before the fork: the child only execs.
    const std::string lib = driver_path(profile);
    std::vector<std::string> env = extra_env;
    if (!pause_at.empty()) env.push_back("VANTREL_PAUSE_AT=" + pause_at);
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* argv[] = {DRV_HELPER, lib.c_str(), script.c_str(), nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execve(DRV_HELPER, const_cast<char* const*>(argv), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Helper() {
    if (to_ >= 0) close(to_);
    kill_now();
    if (from_ >= 0) close(from_);
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  int pid() const { return pid_; }

  // Next status line ("= <cmd> <status> ..."), or empty on time-out / exit.
  std::string line(int timeout_ms = 15000) {
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
      const auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (l.rfind("= ", 0) == 0 || l.rfind("! ", 0) == 0) return l;
        continue;
      }
      const int left = timeout_ms - static_cast<int>(ms_since(t0));
      if (left <= 0) return {};
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return {};
      char chunk[512];
      const ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Status of the next line whose command is `cmd`; INT32_MIN when none came.
  int status_of(const std::string& cmd, int timeout_ms = 15000, std::string* whole = nullptr) {
    for (;;) {
      const std::string l = line(timeout_ms);
      if (l.empty() || l[0] == '!') {
        ADD_FAILURE() << "helper: no line for " << cmd << " (" << l << ")";
        return INT32_MIN;
      }
      if (l.compare(2, cmd.size() + 1, cmd + " ") != 0) continue;
      if (whole != nullptr) *whole = l;
      return std::atoi(l.c_str() + 2 + cmd.size() + 1);
    }
  }
  void go() {
    if (to_ >= 0 && write(to_, "go\n", 3) != 3) ADD_FAILURE() << "helper stdin";
  }
  void close_input() {
    if (to_ >= 0) close(to_);
    to_ = -1;
  }
  void kill_now() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // True once the helper has stopped itself at its pause point.
  bool stopped(int timeout_ms = 15000) {
    const auto t0 = std::chrono::steady_clock::now();
    while (pid_ > 0 && ms_since(t0) < timeout_ms) {
      int st = 0;
      const pid_t r = waitpid(pid_, &st, WNOHANG | WUNTRACED);
      if (r == pid_ && WIFSTOPPED(st)) return true;
      if (r == pid_) {  // it ended instead
        pid_ = -1;
        return false;
      }
      usleep(2000);
    }
    return false;
  }
  // Exit code, or -1 when it did not end in time.
  int wait_exit(int timeout_ms = 15000) {
    const auto t0 = std::chrono::steady_clock::now();
    while (pid_ > 0) {
      int st = 0;
      const pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (ms_since(t0) > timeout_ms) return -1;
      usleep(2000);
    }
    return -1;
  }

 private:
  int pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
};
#else
// Not yet in the Windows build: the cases with helpers are left out there.
class Helper {
 public:
  Helper(const std::string&, const std::string&, const std::string& = "",
         const std::vector<std::string>& = {}) {
    ADD_FAILURE() << "no helper processes in this build";
  }
  int pid() const { return -1; }
  std::string line(int = 15000) { return {}; }
  int status_of(const std::string&, int = 15000, std::string* = nullptr) { return INT32_MIN; }
  void go() {}
  void close_input() {}
  void kill_now() {}
  bool stopped(int = 15000) { return false; }
  int wait_exit(int = 15000) { return -1; }
};
#endif

// Value of "name=" in a status line.
inline std::string field(const std::string& line, const std::string& name) {
  const auto p = line.find(" " + name + "=");
  if (p == std::string::npos) return {};
  const auto start = p + name.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

// Own namespace, then a simulator with no boards.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vtest::fresh_namespace("drv");
    sim_ = vtest::start_simulator();
    ASSERT_NE(sim_, nullptr);
  }
  int add(vsim::BoardSpec spec = {}) {
    const int id = sim_->add_board(spec);
    EXPECT_GE(id, 0);
    return id;
  }
  std::unique_ptr<vsim::Control> sim_;
};

}  // namespace drvtest
