// Buffered retrieval: the application drains the sample ring while the
// acquisition thread fills it. These calls take the station claim and the
// scan lock, never the board guard (the thread holds it).
#include "retrieval.h"

#include <algorithm>
#include <new>
#include <optional>
#include <vector>

#include "acq.h"
#include "scans.h"

namespace drv {
namespace {

constexpr uint32_t kLockWaitMs = 4000;

struct RingRead {
  Status status = kOk;
  uint64_t delivered = 0;     // bytes
  bool thread_ended = false;  // the wait ended because the thread did
};

// Every call that waits sets it first, so a value left by an
// earlier call only holds back a signal that nobody waits for.
void set_wake_at(AcqState& st, uint64_t still_wanted) VTL_REQUIRES(st.ring_lock) {
  st.wake_at = static_cast<uint32_t>(std::min<uint64_t>(still_wanted, st.ring.size() / 2));
}

// Copies up to `wanted` bytes out of the ring, waiting for data as `timeout`
// says: 0 without a limit (until the thread ends), -1 or any other negative
// value not at all, otherwise that many ms. What is already in the ring is
// always taken, also by a zero wait.
RingRead ring_read(AcqState& st, uint8_t* dst, uint64_t wanted, int32_t timeout) {
  RingRead rr;
  if (!st.ring_lock || !st.data_ready) {
    rr.status = kSemaphoreWaitFailed;
    return rr;
  }
  const bool limited = timeout != 0;
  const uint32_t deadline = vplat::tick_ms() + (timeout > 0 ? uint32_t(timeout) : 0u);
  for (;;) {
    const bool finished = st.finished.load();
    SemaphoreHold ring(st.ring_lock.get(), kLockWaitMs);
    if (!ring) {
      rr.status = kSemaphoreWaitFailed;
      return rr;
    }
    // Whole samples only: an odd byte stays for the next call.
    rr.delivered += st.ring.take(dst + rr.delivered, wanted - rr.delivered);
    const uint32_t remaining = st.ring.count();
    // Nothing more will come: what the ring still holds in memory goes back.
    if (finished && remaining < 2) st.ring.release_all();
    // Should this call wait, it is woken when the ring holds what it still
    // needs, or half the ring (so the ring is drained long before it fills),
    // or when the thread ends; a deadline ends the wait as before.
    set_wake_at(st, wanted - rr.delivered);
    ring.release();
    if (remaining > 1) st.data_ready->release();  // the next wait must not block
    if (rr.delivered >= wanted) return rr;
    if (finished && remaining < 2) {
      rr.thread_ended = true;
      acq_await_end(st, kLockWaitMs);
      return rr;
    }
    uint32_t wait_ms = vplat::kInfinite;
    if (limited) {
      const uint32_t now = vplat::tick_ms();
      if (vplat::tick_reached(now, deadline)) return rr;
      wait_ms = deadline - now;
    }
    const vplat::WaitResult w = st.data_ready->wait(wait_ms);
    if (w == vplat::WaitResult::Failed) {
      rr.status = kSemaphoreWaitFailed;
      return rr;
    }
    // A time-out still takes what arrived meanwhile, then ends at the deadline.
  }
}

Status not_running_status(const AcqState& st) {
  const Status last = st.last_status.load();
  return last != kOk ? last : kThreadDied;
}

// Entry and exit of every retrieval call.
class Retrieval {
 public:
  explicit Retrieval(uint16_t board) : board_(board) {}
  Retrieval(const Retrieval&) = delete;
  Retrieval& operator=(const Retrieval&) = delete;

  // 0 when the call may read the ring; `*not_running` when it failed
  // because the thread no longer runs.
  Status enter(bool* not_running = nullptr) {
    BoardContext* ctx = context(board_);
    if (ctx == nullptr || !ctx->acq) {
      if (not_running) *not_running = true;
      return kWrongCallOrder;
    }
    ctx_ = ctx;
    st_ = ctx->acq.get();
    if (!acq_running(*ctx)) {
      // A scan that ended complete still hands out what the ring holds;
      // the samples are this process's own, no claim is needed.
      if (st_->scan_lock && scan_.emplace(st_->scan_lock.get(), kLockWaitMs) &&
          acq_samples_left(*st_)) {
        ended_ = true;
        return kOk;
      }
      scan_.reset();
      if (not_running) *not_running = true;
      return not_running_status(*st_);
    }
    // A running scan's thread holds the claim already: then this call takes
    // none and gives none back.
    if (const Status s = claim_.take(board_); s != kOk) return s;
    if (!st_->scan_lock) return kWrongCallOrder;
    if (!scan_.emplace(st_->scan_lock.get(), kLockWaitMs)) return kSemaphoreWaitFailed;
    return kOk;
  }
  AcqState& state() { return *st_; }
  // Whether more samples are to come (the `ended` output is its opposite):
  // the thread runs, or a scan that ended complete left some in the ring.
  // Under the scan lock this call holds.
  bool running() { return (!ended_ && acq_running_locked(*ctx_)) || acq_samples_left(*st_); }

 private:
  uint16_t board_;
  BoardContext* ctx_ = nullptr;
  AcqState* st_ = nullptr;
  // Given back in this order: the scan lock, then the claim.
  StationClaim claim_;
  std::optional<SemaphoreHold> scan_;
  bool ended_ = false;  // reading what a scan that ended complete left
};

void set_ended(uint16_t* ended, bool value) {
  if (ended != nullptr) *ended = value ? 1 : 0;
}

}  // namespace

Status read_codes(uint16_t* buffer, uint32_t* count, uint16_t* ended, int32_t timeout,
                  uint16_t board) {
  if (count == nullptr) return kBadParameter;
  if (*count == 0) return kOk;
  if (buffer == nullptr) return kBadParameter;
  Retrieval call(board);
  if (Status s = call.enter(); s != kOk) return s;
  const RingRead rr =
      ring_read(call.state(), reinterpret_cast<uint8_t*>(buffer), 2ull * *count, timeout);
  *count = rr.status == kOk ? static_cast<uint32_t>(rr.delivered / 2) : 0;
  set_ended(ended, !call.running());
  // Only a wait without a limit ends with the thread: a limited one returns
  // its samples with 0, and the next call gives the thread's status.
  if (rr.status == kOk && rr.thread_ended && timeout == 0) return call.state().last_status.load();
  return rr.status;
}

Status read_values(bool multi, uint16_t first_channel, uint16_t channel_count,
                   const uint16_t* gains, float* buffer, uint32_t* count, const uint32_t* frequency,
                   uint16_t* ended, int32_t timeout, uint16_t board) {
  if (count == nullptr) return kBadParameter;
  if (*count == 0) return kOk;
  if (buffer == nullptr || gains == nullptr || frequency == nullptr || channel_count == 0)
    return kBadParameter;
  if (Status s = check_rate(*frequency, channel_count); s != kOk) return s;
  Retrieval call(board);
  if (Status s = call.enter(); s != kOk) return s;
  AcqState& st = call.state();
  std::unique_ptr<uint16_t[]> codes(new (std::nothrow) uint16_t[*count]);
  if (!codes) return kAllocFailed;
  const RingRead rr =
      ring_read(st, reinterpret_cast<uint8_t*>(codes.get()), 2ull * *count, timeout);
  const uint32_t n = static_cast<uint32_t>(rr.delivered / 2);
  *count = rr.status == kOk ? n : 0;

  const uint16_t last_channel = static_cast<uint16_t>(first_channel + channel_count - 1);
  const bool fast = !multi && fast_gain_rule(*frequency, channel_count);
  const uint16_t mode = st.saved_mode.load();
  uint16_t channel = st.next_channel.load();
  // A next channel outside the list given here (another scan's) restarts it.
  if (channel < first_channel || channel > last_channel) channel = first_channel;
  std::vector<uint16_t> gain_codes(channel_count);
  for (uint16_t p = 0; p < channel_count; ++p) {
    const auto ch = static_cast<uint16_t>(first_channel + p);
    gain_codes[p] =
        multi ? multif_gain_code(gain_entry(gains, ch)) : ainf_gain_code(gains, ch, fast);
  }
  st.next_channel = scan_values(codes.get(), buffer, n, gain_codes.data(), first_channel,
                                last_channel, channel, mode);

  Status s = rr.status;
  const bool running = call.running();
  if (s == kOk && !running && (n > 0 || (rr.thread_ended && timeout == 0)))
    s = st.last_status.load();
  set_ended(ended, !running);
  return s;
}

Status test_buffer(uint32_t* available, uint16_t* ended, uint16_t board) {
  if (available == nullptr) return kBadParameter;
  *available = 0;
  Retrieval call(board);
  bool not_running = false;
  if (Status s = call.enter(&not_running); s != kOk) {
    if (not_running) set_ended(ended, true);
    return s;
  }
  set_ended(ended, false);
  AcqState& st = call.state();
  SemaphoreHold ring(st.ring_lock.get(), kLockWaitMs);
  if (!ring) return kSemaphoreWaitFailed;
  *available = st.ring.count() / 2;
  return kOk;
}

}  // namespace drv
