#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "vantrel/platform/platform.h"

// Older kernel headers lack the names; the numbers are the same on every
// architecture (the common syscall table).
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_getfd
#define SYS_pidfd_getfd 438
#endif

namespace vplat {
namespace {

struct ProcStat {
  char state = 0;
  long threads = 0;
  unsigned long long start_time = 0;
};

// One read of /proc/<pid>/<file>: these files are produced whole per read.
ssize_t read_proc_file(int32_t pid, const char* file, char* buf, size_t cap) {
  if (pid <= 0) return -1;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/%s", pid, file);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n;
  do {
    n = read(fd, buf, cap);
  } while (n < 0 && errno == EINTR);
  close(fd);
  return n;
}

// Reads /proc/<pid>/stat: the state (field 3), the number of threads (field
// 20) and the start time in clock ticks since boot (field 22). The command name may hold spaces and
// parentheses, so fields are counted after the last ')'.
bool read_stat(int32_t pid, ProcStat* out) {
  char buf[1024];
  ssize_t n = read_proc_file(pid, "stat", buf, sizeof buf - 1);
  if (n <= 0) return false;
  buf[n] = '\0';
  char* p = std::strrchr(buf, ')');
  if (p == nullptr) return false;
  p += 1;
  // Field 3 is the first after ')'; field 22 is 19 further.
  char* save = nullptr;
  char* tok = strtok_r(p, " ", &save);
  for (int field = 3; tok != nullptr; ++field, tok = strtok_r(nullptr, " ", &save)) {
    if (field == 3) out->state = tok[0];
    if (field == 20) out->threads = std::strtol(tok, nullptr, 10);
    if (field == 22) {
      out->start_time = std::strtoull(tok, nullptr, 10);
      return true;
    }
  }
  return false;
}

// The stat of a process is its first thread's. That thread is a zombie as
// soon as it has ended, while the others may still run (it returned through
// pthread_exit, or a kill is still taking the others down): the process, its
// descriptors and its transfers then still live. The zombie counts itself.
bool is_gone(const ProcStat& st) {
  if (st.state == 'X' || st.state == 'x') return true;
  return st.state == 'Z' && st.threads <= 1;
}

uint64_t make_key(int32_t pid, const ProcStat& st) {
  return (static_cast<uint64_t>(st.start_time & 0xFFFFFFFFu) << 32) | static_cast<uint32_t>(pid);
}

bool fd_in_range(Handle h) { return h >= 0 && h <= INT_MAX; }

}  // namespace

int32_t current_pid() { return static_cast<int32_t>(getpid()); }

uint64_t current_process_key() {
  // The own start time never changes; the pid does after a fork.
  static std::atomic<uint64_t> cached{0};
  uint64_t key = cached.load(std::memory_order_relaxed);
  if (key != 0 && pid_of_key(key) == current_pid()) return key;
  key = process_key_of(current_pid());
  cached.store(key, std::memory_order_relaxed);
  return key;
}

uint64_t process_key_of(int32_t pid) {
  ProcStat st;
  if (!read_stat(pid, &st) || is_gone(st)) return 0;
  return make_key(pid, st);
}

void pause_point(const char* point) {
  static const char* const wanted = std::getenv("VANTREL_PAUSE_AT");
  if (wanted != nullptr && std::strcmp(wanted, point) == 0) ::raise(SIGSTOP);
}

bool process_alive(uint64_t key) {
  int32_t pid = pid_of_key(key);
  ProcStat st;
  if (!read_stat(pid, &st) || is_gone(st)) return false;
  // A key without a start time (a bare pid) can only be tested by the pid.
  uint32_t recorded = static_cast<uint32_t>(key >> 32);
  return recorded == 0 || recorded == static_cast<uint32_t>(st.start_time & 0xFFFFFFFFu);
}

Handle duplicate_from_process(uint64_t key, Handle handle) {
  if (!fd_in_range(handle) || !process_alive(key)) return kInvalidHandle;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_of_key(key), 0));
  if (pidfd < 0) return kInvalidHandle;
  // The pidfd pins the process it names; checking the key again after opening
  // it makes sure that process is the one the key was taken from.
  Handle result = kInvalidHandle;
  if (process_alive(key)) {
    ForkHold hold;
    long fd = syscall(SYS_pidfd_getfd, pidfd, static_cast<int>(handle), 0);
    if (fd >= 0) result = hold.keep(fd);
  }
  close(pidfd);
  return result;
}

Handle duplicate_handle(Handle own) {
  if (!fd_in_range(own)) return kInvalidHandle;
  ForkHold hold;
  int fd = fcntl(static_cast<int>(own), F_DUPFD_CLOEXEC, 0);
  return fd < 0 ? kInvalidHandle : hold.keep(fd);
}

bool close_handle(Handle h) { return close_kept(h); }

std::string process_name(int32_t pid) {
  char buf[64];
  ssize_t n = read_proc_file(pid, "comm", buf, sizeof buf);
  if (n <= 0) return {};
  std::string name(buf, static_cast<size_t>(n));
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
  return name;
}

}  // namespace vplat
