// Reading what helper processes write, and what they leave in /dev/shm.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

namespace vtest {

// The next line from `fd` into `line` (without its newline), read a byte at
// a time so that nothing after it leaves the pipe; false after `ms` in all
// or at the end of output.
inline bool read_line(int fd, int ms, std::string& line) {
  line.clear();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // Rounded up: poll must not end the wait before the time-out.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
            .count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char c;
    if (::read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

// Names in /dev/shm that carry namespace `ns`: where named objects used to
// live, so none should.
inline std::set<std::string> shm_names(const std::string& ns) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec))
    if (e.path().filename().string().find(ns) != std::string::npos)
      names.insert(e.path().filename().string());
  return names;
}

}  // namespace vtest
