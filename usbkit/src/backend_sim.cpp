// Backend for the simulator's boards: wire frames over one connection per
// endpoint object. The connection itself is the system's (sim_link.h).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include <vantrel/platform/thread_safety.h>

#include "backend.h"
#include "sim_link.h"

namespace usbkit::backend {
namespace {

std::atomic<uint64_t> g_transfer_calls{0};

// Senders on one connection must not interleave their frames.
// A forked child reuses the descriptor numbers of the parent's connections,
// and the parent's threads that held their locks are not in it: it starts
// with locks of its own (the parent's stay, unused).
struct SendLocks {
  vplat::Mutex of[64];
  SendLocks* parents = nullptr;  // kept reachable
};
// Made on first use: the driver's load sends before this file's globals are
// made. Freed with the library that holds this file: a driver unloaded and
// loaded again must not leave its locks behind.
struct SendLockChain {
  std::atomic<SendLocks*> current{new SendLocks};
  ~SendLockChain() {
    for (SendLocks* p = current.load(); p != nullptr;) {
      SendLocks* parent = p->parents;
      delete p;
      p = parent;
    }
  }
};
std::atomic<SendLocks*>& send_locks() {
  static SendLockChain chain;
  return chain.current;
}
void fresh_send_locks() {
  auto* mine = new SendLocks;
  mine->parents = send_locks().load();
  send_locks().store(mine);
}
[[maybe_unused]] const int g_fork_handlers = vplat::at_fork(nullptr, nullptr, fresh_send_locks);

vplat::Mutex& send_lock(Handle conn) {
  return send_locks().load()->of[static_cast<uint64_t>(conn) % 64];
}

Handle sim_open_sibling(Handle conn) {
  std::string p = sim_link::path_of(conn);
  return p.empty() ? kInvalidHandle : sim_link::open(p);
}

bool sim_submit(Handle conn, const Submission& s) {
  if (conn == kInvalidHandle) return false;
  wire::Request r;
  r.tag = s.tag;
  r.op = static_cast<uint8_t>(s.op);
  r.endpoint = s.endpoint;
  std::memcpy(r.setup, s.setup.data(), 8);
  r.length = s.length;
  bool has_out = s.op == Op::BulkOut || (s.op == Op::Control && (s.setup[0] & 0x80) == 0);
  r.size = has_out ? s.length : 0;
  if (r.size > wire::kMaxPayload) return false;
  vplat::MutexLock lock(send_lock(conn));
  return sim_link::send_all(conn, &r, sizeof r) &&
         (r.size == 0 || sim_link::send_all(conn, s.out, r.size));
}

// Reads carry no payload: their frames go out together in one send.
bool sim_batches(Handle conn) { return conn != kInvalidHandle; }
bool sim_submit_batch(Handle conn, const Submission* s, size_t n) {
  if (conn == kInvalidHandle) return false;
  std::vector<wire::Request> frames(n);
  for (size_t i = 0; i < n; ++i) {
    if (s[i].op != Op::BulkIn) return false;
    frames[i].tag = s[i].tag;
    frames[i].op = static_cast<uint8_t>(s[i].op);
    frames[i].endpoint = s[i].endpoint;
    frames[i].length = s[i].length;
  }
  vplat::MutexLock lock(send_lock(conn));
  return sim_link::send_all(conn, frames.data(), n * sizeof(wire::Request));
}

// Completions are read ahead into the connection's buffer: one read takes
// every frame that has arrived.
constexpr size_t kReadAhead = 32 * 1024;

ReapResult sim_reap(Handle conn, uint32_t timeout_ms, Reaped* out) {
  if (conn == kInvalidHandle) return ReapResult::Broken;
  const auto start = std::chrono::steady_clock::now();
  const int64_t limit = std::min<uint32_t>(timeout_ms, 1u << 30);
  std::vector<uint8_t>& rx = out->rx;
  for (;;) {
    const size_t have = out->rx_end - out->rx_begin;
    size_t need = sizeof(wire::Completion);
    if (have >= need) {
      wire::Completion c;
      std::memcpy(&c, rx.data() + out->rx_begin, sizeof c);
      if (c.size > wire::kMaxPayload) return ReapResult::Broken;
      need += c.size;
      if (have >= need) {
        out->tag = c.tag;
        out->error = c.error;
        out->usbd = c.usbd;
        out->actual = c.actual;
        out->data = rx.data() + out->rx_begin + sizeof c;
        out->size = c.size;
        out->rx_begin += need;
        if (out->rx_begin == out->rx_end) out->rx_begin = out->rx_end = 0;
        return ReapResult::Got;
      }
    }
    // A partial frame moves to the front, so that the buffer holds it whole.
    if (out->rx_begin > 0) {
      std::memmove(rx.data(), rx.data() + out->rx_begin, have);
      out->rx_begin = 0;
      out->rx_end = have;
    }
    if (rx.size() < std::max(need, kReadAhead)) rx.resize(std::max(need, kReadAhead));
    // After a read that filled the buffer the next one does not wait.
    const int64_t spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
    const int64_t left = limit - spent;
    const bool wait = !out->rx_more && left > 0;
    const int64_t wait_ms = !wait                         ? sim_link::kNoWait
                            : limit >= (int64_t{1} << 30) ? sim_link::kForever
                                                          : left;
    const int64_t n = sim_link::receive(conn, rx.data() + out->rx_end, rx.size() - out->rx_end,
                                        wait_ms, &out->rx_timeout_ms);
    if (n > 0) {
      out->rx_end += static_cast<size_t>(n);
      out->rx_more = out->rx_end == rx.size();
      continue;
    }
    if (n != sim_link::kNothing) return ReapResult::Broken;
    // A receive time-out may end a little early: the wait goes on to the limit.
    if (!out->rx_more && !wait) return ReapResult::Timeout;
    out->rx_more = false;
  }
}

}  // namespace

void sim_link::count_call() { g_transfer_calls.fetch_add(1, std::memory_order_relaxed); }

uint64_t sim_transfer_calls() { return g_transfer_calls.load(std::memory_order_relaxed); }

// Every request is one frame that names its operation; the board model
// does the rest.
constexpr Ops kSim{.list = sim_link::list,
                   .open_path = sim_link::open,
                   .open_sibling = sim_open_sibling,
                   .path_of = sim_link::path_of,
                   .close = sim_link::close,
                   .owns = sim_link::owns,
                   .info = sim_submit,
                   .transfer = sim_submit,
                   .cancel = sim_submit,
                   .abort = sim_submit,
                   .reset_pipe = sim_submit,
                   .reset_port = sim_submit,
                   .pipe_size = sim_submit,
                   .reap = sim_reap,
                   .batches = sim_batches,
                   .submit_batch = sim_submit_batch,
                   .duplicate = sim_link::duplicate,
                   .duplicate_from = sim_link::duplicate_from};

const Ops& sim_ops() { return kSim; }

}  // namespace usbkit::backend
