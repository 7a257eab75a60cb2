// What the tool's commands share: the board options, loading a board's
// driver and the interruption flag.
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
  bool quiet = false;  // no progress, no summary; errors only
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
  std::string format = "csv";  // csv, raw or hdf5
  bool raw = false;            // codes instead of volts (CSV)
  bool no_clobber = false;     // an existing output file is refused
  std::string split;           // "": one file; SECONDS or SIZE: numbered files
  std::string trigger;         // "": none; digital-rising ... analog-falling
  std::optional<int> trigger_channel;
  std::optional<double> trigger_level;
};
int cmd_scan(const Common& c, const ScanArgs& a);

}  // namespace tool
