// Starts plat_helper as a child process and talks to it line by line.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "child.h"

namespace plattest {

class Helper {
 public:
  // `extra_env` entries ("NAME=value") for the helper alone.
  explicit Helper(const std::vector<std::string>& extra_env = {}) {
    if (child_->start(PLAT_HELPER_PATH, {}, extra_env)) pid_ = child_->pid();
  }
  // Its input closed, the helper ends normally and detaches its objects
  // (the Child's end).

  int32_t pid() const { return pid_; }

  // Sends a command without waiting for its answer.
  bool send(const std::string& line) { return child_ && child_->write_line(line); }
  // One command, one answer line; "<no answer>" after 10 s or a dead helper.
  std::string call(const std::string& line) { return send(line) ? answer() : "<no answer>"; }
  // The next answer line.
  std::string answer() {
    std::string a;
    return child_ && child_->read_line(a, 10000) ? a : "<no answer>";
  }

  // Killed, and its pid freed for reuse.
  void kill_and_reap() {
    kill_leave_zombie();
    child_.reset();
  }
  // Killed, but its pid still taken (a zombie on Linux, an open handle on
  // Windows) until destruction or kill_and_reap.
  void kill_leave_zombie() {
    if (child_) child_->kill();
  }

 private:
  std::unique_ptr<vtest::Child> child_ = std::make_unique<vtest::Child>();
  int32_t pid_ = -1;
};

}  // namespace plattest
