// What Linux adds to the keyboard, the message queues and the threads: the
// host's interrupt as a key, thread ids and priorities. There is no global
// key state and no window message queue; the host feeds both (messages.cpp).
#include <atomic>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "posix_internal.h"

namespace vplat {
namespace {

// The interrupt handler may only touch lock-free atomics.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
std::atomic<bool> g_interrupt_taken{false};  // an InterruptAsKey is alive
std::atomic<bool> g_interrupted{false};      // an interrupt arrived while it was
std::atomic<int> g_interrupt_key{0};
struct sigaction g_host_interrupt {};

void on_interrupt(int) {
  key_press(g_interrupt_key.load() == 0 ? Key::F10 : Key::Escape);
  g_interrupted.store(true);
}

}  // namespace

InterruptAsKey::InterruptAsKey(Key k) : key_(k) {
  if (g_interrupt_taken.exchange(true)) return;
  g_interrupt_key.store(k == Key::F10 ? 0 : 1);
  g_interrupted.store(false);
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  // Blocking calls under way go on; those that cannot be restarted see EINTR.
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &sa, &g_host_interrupt) != 0) {
    g_interrupt_taken.store(false);
    return;
  }
  active_ = true;
}

InterruptAsKey::~InterruptAsKey() {
  if (!active_) return;
  sigaction(SIGINT, &g_host_interrupt, nullptr);
  // Nobody read the press: the interrupt is the host's after all.
  const bool unread = g_interrupted.exchange(false) && vplat_impl::take_press(key_);
  g_interrupt_taken.store(false);
  if (unread) raise(SIGINT);
}

}  // namespace vplat

namespace vplat_impl {

namespace {
// Per-thread nice values; raising above normal needs CAP_SYS_NICE or a
// RLIMIT_NICE allowance.
int nice_of(vplat::Priority p) {
  switch (p) {
    case vplat::Priority::AboveNormal:
      return -5;
    case vplat::Priority::Highest:
      return -10;
    case vplat::Priority::Normal:
      break;
  }
  return 0;
}
}  // namespace

uint64_t os_thread_id() { return static_cast<uint64_t>(gettid()); }
bool os_set_thread_priority(uint64_t os_tid, vplat::Priority p) {
  return setpriority(PRIO_PROCESS, static_cast<id_t>(os_tid), nice_of(p)) == 0;
}
bool os_key_query(vplat::Key) { return false; }
bool os_pump_one() { return false; }

}  // namespace vplat_impl
