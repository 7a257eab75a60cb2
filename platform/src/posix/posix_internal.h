// Helpers of the POSIX platform's source files; never part of the API.
#pragma once

#include "../internal.h"

#include <cstdint>
#include <string>
#include <string_view>

#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>
#include <time.h>

namespace vplat_impl {

// "user 1001 (name)".
std::string user_text(uid_t uid);

// Absolute CLOCK_MONOTONIC time `ms` from now.
timespec monotonic_deadline(uint32_t ms);

// A file in the runtime folder, named object_name(name)+suffix,
// with the kernel doing the user bookkeeping: every holder keeps a shared
// open-file-description lock on byte 1, byte 0 serialises attach and detach.
// A holder that dies drops its lock, so "am I alone" is always the truth.
class NamedFile {
 public:
  enum class Mode { CreateOrOpen, OpenExisting };
  NamedFile() = default;
  NamedFile(const NamedFile&) = delete;
  NamedFile& operator=(const NamedFile&) = delete;
  ~NamedFile();

  // Opens and registers as a user. `alone` tells whether no other live
  // holder existed; the init lock is still held on success so that the
  // caller can initialise the contents, then must call done_init().
  // OpenExisting fails (and removes a stale file) when nobody holds it.
  bool attach(std::string_view name, std::string_view suffix, Mode mode, bool* alone);
  void done_init();
  int fd() const { return fd_; }

 private:
  void detach();
  int fd_ = -1;
  bool init_held_ = false;
  uint64_t generation_ = 0;  // vplat::fork_generation() at attach
  std::string path_;
};

}  // namespace vplat_impl

namespace vplat_impl {

// The system calls that can have a fault injected (vplat::fault_now).
inline int sized(int fd, off_t size) {
  return vplat::fault_now(vplat::FaultCall::Ftruncate) ? -1 : ::ftruncate(fd, size);
}
inline void* mapped(void* at, size_t size, int prot, int flags, int fd, off_t offset) {
  return vplat::fault_now(vplat::FaultCall::Mmap) ? MAP_FAILED
                                                  : ::mmap(at, size, prot, flags, fd, offset);
}

}  // namespace vplat_impl
