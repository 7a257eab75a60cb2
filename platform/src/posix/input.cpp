// The keyboard state and the thread message queues of the wait step. On
// Linux nothing feeds them but the host, through the calls below.
#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <signal.h>
#include <unistd.h>

#include "internal.h"
#include "vantrel/platform/platform.h"

namespace vplat {
namespace {

struct KeyState {
  std::atomic<bool> down{false};
  std::atomic<bool> pressed{false};  // since the last query
};
KeyState g_keys[2];

KeyState& key_of(Key k) { return g_keys[k == Key::F10 ? 0 : 1]; }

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

// Beyond this a queue refuses posts, as a flooded queue would.
constexpr size_t kQueueLimit = 10000;

struct Queues {
  std::mutex m;
  std::unordered_map<uint64_t, std::deque<Message>> by_thread;
};
Queues& queues() {
  static Queues* q = new Queues;  // never destroyed: threads may outlive static destruction
  return *q;
}

// Removes the queue when its thread ends, so that a reused thread id never
// sees the messages of the thread that had it before.
struct QueueOwner {
  uint64_t id = 0;
  ~QueueOwner() {
    if (id == 0) return;
    Queues& q = queues();
    std::lock_guard<std::mutex> lk(q.m);
    q.by_thread.erase(id);
  }
};
thread_local QueueOwner t_queue;

}  // namespace

void key_press(Key k) { key_of(k).pressed.store(true); }

void key_set_down(Key k, bool down) {
  KeyState& s = key_of(k);
  if (down) s.pressed.store(true);
  s.down.store(down);
}

bool key_query(Key k) {
  KeyState& s = key_of(k);
  bool pressed = s.pressed.exchange(false);
  return s.down.load() || pressed;
}

void key_reset() {
  for (KeyState& s : g_keys) {
    s.down.store(false);
    s.pressed.store(false);
  }
}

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
  const bool unread = g_interrupted.exchange(false) && key_of(key_).pressed.exchange(false);
  g_interrupt_taken.store(false);
  if (unread) raise(SIGINT);
}

bool post_thread_message(uint64_t thread_id, Message m) {
  Queues& q = queues();
  std::lock_guard<std::mutex> lk(q.m);
  auto it = q.by_thread.find(thread_id);
  if (it == q.by_thread.end() || it->second.size() >= kQueueLimit) return false;
  try {
    it->second.push_back(std::move(m));
  } catch (...) {
    return false;
  }
  return true;
}

bool peek_message(Message* out, bool remove) {
  uint64_t self = vplat_impl::register_current_thread();
  Queues& q = queues();
  std::lock_guard<std::mutex> lk(q.m);
  auto it = q.by_thread.find(self);
  if (it == q.by_thread.end() || it->second.empty()) return false;
  if (remove) {
    Message m = std::move(it->second.front());
    it->second.pop_front();
    if (out) *out = std::move(m);
  } else if (out) {
    *out = it->second.front();
  }
  return true;
}

// There are no virtual-key messages to turn into characters here.
void translate_message(const Message&) {}

void dispatch_message(const Message& m) {
  if (!m.handler) return;
  try {
    m.handler(m);
  } catch (...) {
  }
}

bool pump_one_message() {
  Message m;
  if (!peek_message(&m, true)) return false;
  translate_message(m);
  dispatch_message(m);
  return true;
}

}  // namespace vplat

namespace vplat_impl {

uint64_t register_current_thread() {
  vplat::QueueOwner& own = vplat::t_queue;
  if (own.id != 0) return own.id;
  uint64_t id = static_cast<uint64_t>(gettid());
  vplat::Queues& q = vplat::queues();
  std::lock_guard<std::mutex> lk(q.m);
  q.by_thread[id].clear();
  own.id = id;
  return id;
}

}  // namespace vplat_impl
