// Output files the tool creates (scan CSV, plot) never follow a link they did
// not expect: a link planted at the name in /tmp must not redirect the data.
#pragma once

#include <cstddef>
#include <string>

namespace tool {

// Opens `path` for writing, created or truncated, close-on-exec, without
// following a symbolic link at its last component. In a folder where others
// may create names (sticky and world-writable, like /tmp) a regular file
// that another user owns, or that has a second hard link, is refused too.
// Devices and FIFOs are opened as they are (-o /dev/null). -1 with a message.
// `exclusive` (--no-clobber): only a name that does not exist yet is made.
int open_output(const std::string& path, std::string* why, bool exclusive = false);

// A file that appears under its name only once complete: written to a new
// temporary file in the same folder and renamed over the name by commit(),
// which replaces a link at the name instead of following it. Removed if
// never committed.
class AtomicOutput {
 public:
  AtomicOutput() = default;
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;
  ~AtomicOutput();
  bool open(const std::string& path, std::string* why);
  int fd() const { return fd_; }
  bool commit(std::string* why);

 private:
  std::string path_, temp_;
  int fd_ = -1;
};

// Writes all of it, retrying after signals; false with errno set.
bool write_all(int fd, const char* data, size_t n);

}  // namespace tool
