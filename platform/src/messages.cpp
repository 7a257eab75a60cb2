// The keyboard state and the thread message queues of the wait step, as a
// host feeds them through the calls below; the system adds its own keyboard
// and queue where it has them (os_key_query, os_pump_one).
#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>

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
  // Both are asked: each keeps its own "pressed since" memory.
  bool os = vplat_impl::os_key_query(k);
  return s.down.load() || pressed || os;
}

void key_reset() {
  for (KeyState& s : g_keys) {
    s.down.store(false);
    s.pressed.store(false);
  }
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
  if (vplat_impl::os_pump_one()) return true;
  Message m;
  if (!peek_message(&m, true)) return false;
  translate_message(m);
  dispatch_message(m);
  return true;
}

}  // namespace vplat

namespace vplat_impl {

bool take_press(vplat::Key k) { return vplat::key_of(k).pressed.exchange(false); }

uint64_t register_current_thread() {
  vplat::QueueOwner& own = vplat::t_queue;
  if (own.id != 0) return own.id;
  uint64_t id = os_thread_id();
  vplat::Queues& q = vplat::queues();
  std::lock_guard<std::mutex> lk(q.m);
  q.by_thread[id].clear();
  own.id = id;
  return id;
}

}  // namespace vplat_impl
