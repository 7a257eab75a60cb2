// What the tool's commands share: the board options, loading a board's
// driver, the interruption flag, and running a blocking driver call.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <vantrel/client.h>

#include "profile_limits.h"

namespace tool {

using vclient::Driver;
using vclient::s16;
using vclient::u16;

struct Common {
  std::string profile = "tavix";
  int board = 0;
  bool json = false;
};

// The profile's limits; an unknown profile is a usage error.
const ProfileLimits& limits_for(const Common& c);
// Loads the profile's library and checks the board number; exits on failure.
std::unique_ptr<Driver> open_board(const Common& c);

// SIGINT or SIGTERM received while a long command runs (0: none). Work ends
// cleanly and the command exits with 128 + the signal.
extern std::atomic<int> g_signal;
void catch_interruptions();
void release_interruptions();

// Runs a blocking driver call on a worker thread; an interruption becomes
// F10, which the driver's wait step turns into an abort at its next block.
// `tick` runs every 50 ms meanwhile (progress).
template <class Call, class Tick>
s16 run_blocking(Call call, Tick tick) {
  std::atomic<bool> done{false};
  s16 status = 0;
  std::thread worker([&] {
    status = call();
    done.store(true);
  });
  bool f10 = false;
  while (!done.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (g_signal.load() != 0 && !f10) {
      vplat::key_press(vplat::Key::F10);
      f10 = true;
    }
    tick();
  }
  worker.join();
  return status;
}

struct ScanArgs {
  std::string channels = "0";
  std::vector<int> gains{0};
  int64_t rate = 1000;
  std::optional<int64_t> scans;    // default 1000
  std::optional<double> duration;  // seconds of board clock
  bool continuous = false;
  bool background = false;
  std::string output;
  std::string plot;
  int priority = 1;
  bool time_column = false;
  bool header = false;
};
int cmd_scan(const Common& c, const ScanArgs& a);

}  // namespace tool
