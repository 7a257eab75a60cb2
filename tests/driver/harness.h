// Test harness of the driver libraries: a namespace of its own per test
// process, the simulated boards (sim_session.h), driver libraries loaded in
// this process, and helper processes that run scripts of calls.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <vantrel/platform/platform.h>
#include <vantrel/sim.h>

#include "child.h"
#include "driver_exports.h"
#include "library.h"
#include "process_state.h"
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

// A library whose attach fails: Windows refuses its load (DllMain answers
// FALSE); Linux cannot refuse one, and its calls answer the attach status.
#ifdef _WIN32
constexpr bool kFailedAttachRefusesTheLoad = true;
#else
constexpr bool kFailedAttachRefusesTheLoad = false;
#endif

// One helper process (drv_helper) running a script; its status lines are
// read back.
class Helper {
 public:
  // `pause_at`: the helper stops at that point of the driver
  // (VANTREL_PAUSE_AT), see stopped(). `extra_env`: NAME=value entries for
  // the helper alone.
  Helper(const std::string& profile, const std::string& script, const std::string& pause_at = "",
         const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env = extra_env;
    if (!pause_at.empty()) env.push_back("VANTREL_PAUSE_AT=" + pause_at);
    if (!child_.start(DRV_HELPER, {driver_path(profile), script}, env))
      ADD_FAILURE() << "cannot start " << DRV_HELPER;
  }
  // Killed, not ended: what it holds is left as a crash leaves it.
  ~Helper() { kill_now(); }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  int pid() const { return child_.pid(); }

  // Next status line ("= <cmd> <status> ..."), or empty on time-out / exit.
  std::string line(int timeout_ms = 15000) {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::string l;;) {
      const int left = timeout_ms - static_cast<int>(ms_since(t0));
      if (left <= 0 || !child_.read_line(l, left)) return {};
      if (l.rfind("= ", 0) == 0 || l.rfind("! ", 0) == 0) return l;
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
    if (!child_.write_line("go")) ADD_FAILURE() << "helper stdin";
  }
  void close_input() { child_.close_input(); }
  void kill_now() { child_.kill(); }
  // True once the helper stands at its pause point.
  bool stopped(int timeout_ms = 15000) {
    const auto t0 = std::chrono::steady_clock::now();
    while (ms_since(t0) < timeout_ms) {
      if (child_.wait(0)) return false;  // it ended instead
      if (vtest::paused(child_.pid())) return true;
      vplat::sleep_ms(2);
    }
    return false;
  }
  // Exit code, or -1 when it did not end in time.
  int wait_exit(int timeout_ms = 15000) { return child_.wait(timeout_ms).value_or(-1); }

 private:
  vtest::Child child_;
};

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
