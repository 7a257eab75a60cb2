// The descriptors a forked child must not keep. A child that kept the
// parent's board connections would read the parent's replies; one that kept
// a usbfs file or a shared file would keep the parent's claims and locks
// alive after the parent let them go.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <unordered_set>

#include "vantrel/platform/platform.h"

namespace vplat {
namespace {

struct Record {
  std::mutex mu;
  std::unordered_set<int> fds;
};

// Never destroyed: descriptors are closed by destructors of other libraries.
Record& record() {
  static Record* r = new Record;
  return *r;
}

std::atomic<uint64_t> g_generation{0};

bool fd_in_range(Handle h) { return h >= 0 && h <= INT_MAX; }

void before_fork() { record().mu.lock(); }
void in_parent() { record().mu.unlock(); }
void in_child() {
  Record& r = record();
  for (int fd : r.fds) ::close(fd);
  r.fds.clear();
  g_generation.fetch_add(1);
  r.mu.unlock();
}

// Registered when the library loads, before any descriptor is recorded.
__attribute__((constructor)) void register_fork_handlers() {
  (void)record();
  pthread_atfork(before_fork, in_parent, in_child);
}

}  // namespace

ForkHold::ForkHold() { record().mu.lock(); }
ForkHold::~ForkHold() { record().mu.unlock(); }

Handle ForkHold::keep(Handle fd) {
  if (fd_in_range(fd)) record().fds.insert(static_cast<int>(fd));
  return fd;
}

bool ForkHold::close_kept(Handle fd) {
  if (!fd_in_range(fd)) return false;
  record().fds.erase(static_cast<int>(fd));
  // Linux closes the descriptor even when close() reports EINTR.
  return ::close(static_cast<int>(fd)) == 0 || errno == EINTR;
}

Handle keep_for_parent(Handle fd) {
  ForkHold hold;
  return hold.keep(fd);
}

bool close_kept(Handle fd) {
  ForkHold hold;
  return hold.close_kept(fd);
}

uint64_t fork_generation() { return g_generation.load(std::memory_order_acquire); }

}  // namespace vplat
