// The acquisition thread, the sample ring it fills, the running check, the
// forced end, StopScan and the wait step.
//
// How a background scan lives and ends (state in AcqState, acq.h):
//
// Start. The scan call holds the board guard and has sent the scan command.
// Under the scan lock it sets the ring up and makes the ring lock and the
// data-ready signal anew; then it moves its guard to the thread
// (thread_guard), marks the body active and not finished, and starts the
// thread, whose handle `thread` keeps (under thread_mu).
//
// Running. The body keeps 64 reads queued and copies each completed one into
// the ring under the ring lock; data-ready (a semaphore that cannot count
// past 1, so a second release before the wait is lost on purpose) is raised
// once the ring holds what a waiting retrieval call asked for (wake_at). The retrieval calls take
// only the scan lock and the ring lock, never the guard. The body reads the abort flag after every
// requeue.
//
// End. The body returns with the transfer that brings the scan's last byte
// (0, short or full: `complete` set), on a short transfer before that (the
// board's answer to StopScan's abort request, or a fault), on a failed
// transfer, on a full ring (24, after an abort request of its own) or on the
// abort flag.
// Its last steps, in this order: the last status (kept as it stands when the
// end was forced), `finished`, one more data-ready (a retrieval call waiting
// without a limit ends), the guard released, and `body_active` cleared. Only
// after that last step does the running check see the thread as ended; the
// first check that does forgets the thread and, unless the scan was
// complete, resets the ring under the scan lock, so a later start begins from
// nothing. A complete scan's ring is drained by the retrieval calls first.
//
// Who ends it from outside. StopScan (under the stop lock) sends the abort
// request and joins the thread for the milliseconds per sample x the transfer
// size + 14000 ms. The guard's resynchronisation and the library's detach set
// the abort flag and join for 5000 ms; a new start finds the old thread
// still running. A thread that has not returned by then gets a forced end: `forced` set, the abort
// flag set, the exit code 260 recorded at once, the IN pipe aborted so that the body's waits
// return, and up to 10000 ms for the body to come back. A body that still does not return keeps its
// handle and its transfer storage (it may yet write there), and the forcer releases the guard for
// it: each side takes thread_guard out under guard_mu, so the guard is released exactly once, by
// whichever side gets there first.
//
// The control endpoint keeps its setup fields per object, so the body's halt
// query and the abort requests of StopScan and of a full ring are serialised
// by control_mu.
#include <algorithm>
#include <new>

#include "acq.h"

namespace drv {
namespace {

constexpr uint32_t kLockWaitMs = 4000;
constexpr uint32_t kCancelWaitMs = 2000;
// A forced end waits this long for the body to return: the body may be in a
// bounded semaphore wait (guard or ring lock, 4000 ms) when it is asked.
constexpr uint32_t kForceEndWaitMs = 10000;

Status pending_or_failed(const usbkit::Endpoint& ep) {
  return ep.last_error() == usbkit::kErrorIoPending ? kTimeout : kIoctlFailed;
}

// Every queued slot is aborted and its ticket released; then the pipe is
// cleared for the next user of the endpoint.
void cancel_slots(AcqState& st, usbkit::Endpoint& ep, usbkit::ControlEndpoint* control) {
  ep.abort_pipe();
  for (auto& slot : st.slots) {
    if (slot == nullptr) continue;
    ep.wait(slot, kCancelWaitMs);
    int32_t len = 0;
    ep.finish(slot, len);
    slot = nullptr;
  }
  {
    vplat::MutexLock lock(st.control_mu);
    if (endpoint_halted(control, 1) == 1) ep.reset_pipe();
  }
  ep.abort_pipe();
}

// One completed transfer into the ring; refused whole when it does not fit.
// `*signal` tells whether the waiting retrieval call wants to hear of it.
Status deliver(AcqState& st, const uint8_t* data, uint32_t len, bool* signal) {
  SemaphoreHold ring(st.ring_lock.get(), kLockWaitMs);
  if (!ring) return kSemaphoreWaitFailed;
  const Status s = st.ring.put(data, len);
  *signal = st.ring.count() >= st.wake_at;
  return s;
}

// Queues slot i; on failure every slot is cancelled and the status returned.
Status queue_slot(AcqState& st, usbkit::Endpoint& ep, usbkit::ControlEndpoint* control, int i) {
  st.slots[i] = ep.begin_read(st.transfer_storage.get() + i * kSlotBytes, kSlotBytes);
  if (i == kSlotCount / 2) vplat::pause_point("queue-reads");
  if (st.slots[i] != nullptr) return kOk;
  const Status s = pending_or_failed(ep);
  cancel_slots(st, ep, control);
  return s;
}

// Runs with the board guard its starting call passed on (thread_guard).
Status run_acquisition(AcqState& st) {
  BoardContext& ctx = st.ctx;
  Status s = kOk;
  // Its own copy: a thread whose end was forced but that has not returned
  // yet must not lose the objects to a reopen.
  const Endpoints eps = ctx.endpoints();
  if (!ctx.open() || !eps.bulk_in) return kBadAddress;
  usbkit::Endpoint& ep = *eps.bulk_in;
  usbkit::ControlEndpoint* const control = eps.control.get();
  uint8_t* const storage = st.transfer_storage.get();
  const uint32_t wait_ms = static_cast<uint32_t>(st.ms_per_sample.load()) * kSlotBytes + 4000;

  for (int i = 0; i < kSlotCount; ++i)
    if ((s = queue_slot(st, ep, control, i)) != kOk) return s;
  if (ctx.flags.load() & kAbortFlag) {
    cancel_slots(st, ep, control);
    return kOk;
  }

  // The board sends its scan and nothing more: the transfer that brings
  // its last byte ends the acquisition, whatever its length.
  uint64_t left = st.scan_bytes;
  for (int d = 0;; d = (d + 1) % kSlotCount) {
    if (!ep.wait(st.slots[d], wait_ms)) {
      s = pending_or_failed(ep);
      cancel_slots(st, ep, control);
      return s;
    }
    int32_t len = kSlotBytes;
    const bool finished = ep.finish(st.slots[d], len);
    st.slots[d] = nullptr;
    if (!finished) {
      cancel_slots(st, ep, control);
      return kTimeout;
    }
    // A short transfer ends a limited scan; its data are the scan's last
    // samples and are delivered before the end is reported.
    Status end_after = kOk;
    const bool last = static_cast<uint64_t>(std::max(len, 0)) >= left && left > 0;
    if (len != kSlotBytes && !last) {
      // Whatever ended the stream early, an abort's answer is no longer in
      // the pipe.
      abort_answer_taken(ctx);
      const bool stopping = profile::kShortTransferEndsOnStop && (ctx.flags.load() & kStopFlag);
      if (len <= 0) {
        cancel_slots(st, ep, control);
        return stopping ? kOk : kBulkReadIo;
      }
      if (!stopping) end_after = kBulkReadIo;
    }
    bool signal = true;
    s = deliver(st, storage + d * kSlotBytes, static_cast<uint32_t>(len), &signal);
    if (s != kOk) {
      // The ring's status ends the scan; the board is only told to stop.
      (void)acq_abort_request(ctx);
      cancel_slots(st, ep, control);
      return s;
    }
    // Before the signal: the call it wakes may stop the scan at once, and
    // StopScan reads this to know that the board has nothing left to send.
    if (last) st.complete = true;
    if (signal) st.data_ready->release();
    if (end_after != kOk) {
      cancel_slots(st, ep, control);
      return end_after;
    }
    if (last) {
      cancel_slots(st, ep, control);
      return kOk;
    }
    left -= static_cast<uint64_t>(len);
    if ((s = queue_slot(st, ep, control, d)) != kOk) return s;
    if (ctx.flags.load() & kAbortFlag) {
      cancel_slots(st, ep, control);
      return kOk;
    }
  }
}

std::shared_ptr<vplat::Thread> current_thread(AcqState& st) {
  vplat::MutexLock lock(st.thread_mu);
  return st.thread;
}

// Forgets `t` if it is still the board's thread.
void forget_thread(AcqState& st, const std::shared_ptr<vplat::Thread>& t) {
  vplat::MutexLock lock(st.thread_mu);
  if (st.thread == t) st.thread.reset();
}

bool still_active(const AcqState& st, const vplat::Thread& t) {
  return t.exit_code() == vplat::kStillActive || st.body_active.load();
}

// The guard the thread holds is released exactly once, by whoever gets
// there first: the returning body, or a forced end whose body never returns.
BoardGuard take_thread_guard(AcqState& st) {
  vplat::MutexLock hold(st.guard_mu);
  return std::move(st.thread_guard);
}
void release_thread_guard(AcqState& st) { take_thread_guard(st).release(); }

bool force_end_thread(AcqState& st, const std::shared_ptr<vplat::Thread>& t) {
  // The thread itself may get here through the guard's resynchronisation;
  // it cannot wait for its own end.
  if (t->id() == vplat::current_thread_id()) return false;
  st.forced = true;
  st.ctx.flags.fetch_or(kAbortFlag);
  const bool ended = t->force_end(
      kForcedExitCode,
      [in = st.ctx.endpoints().bulk_in] {
        if (in) in->abort_pipe();
      },
      kForceEndWaitMs);
  if (!ended) release_thread_guard(st);
  return ended;
}

bool running_check(BoardContext& ctx, bool have_scan_lock) {
  if (!ctx.acq) return false;
  AcqState& st = *ctx.acq;
  std::shared_ptr<vplat::Thread> t = current_thread(st);
  if (!t) return false;
  if (still_active(st, *t)) return true;
  // A complete scan's last samples stay for the retrieval calls.
  if (!st.complete) acq_ring_reset(st, have_scan_lock);
  forget_thread(st, t);
  return false;
}

}  // namespace

AcqState::~AcqState() {
  std::shared_ptr<vplat::Thread> t = current_thread(*this);
  if (t && still_active(*this, *t)) force_end_thread(*this, t);
}

uint32_t transfer_size_of(const usbkit::Endpoint* ep) {
  if (ep == nullptr) return 0;
  const int32_t n = ep->transfer_size();
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

namespace {
// Scan lock held.
void clear_ring(AcqState& st) {
  st.ring_unshared();
  st.ring.reset();
  st.ring_lock.reset();
  st.data_ready.reset();
}
}  // namespace

void acq_ring_reset(AcqState& st, bool have_scan_lock) {
  if (have_scan_lock) return clear_ring(st);
  SemaphoreHold scan(st.scan_lock.get(), kLockWaitMs);
  if (scan) clear_ring(st);
}

bool acq_running(BoardContext& ctx) { return running_check(ctx, false); }

bool acq_samples_left(AcqState& st) {
  if (!st.complete || !st.ring_lock) return false;
  SemaphoreHold ring(st.ring_lock.get(), kLockWaitMs);
  return ring && st.ring.count() >= 2;
}
bool acq_running_locked(BoardContext& ctx) { return running_check(ctx, true); }

vplat::Thread* acq_thread(BoardContext& ctx) {
  if (!ctx.acq) return nullptr;
  vplat::MutexLock lock(ctx.acq->thread_mu);
  vplat::Thread* t = ctx.acq->thread.get();
  if (t == nullptr || t->id() == vplat::current_thread_id()) return nullptr;
  return still_active(*ctx.acq, *t) ? t : nullptr;
}

void acq_force_end(BoardContext& ctx, uint16_t /*board*/) {
  if (!ctx.acq) return;
  AcqState& st = *ctx.acq;
  std::shared_ptr<vplat::Thread> t = current_thread(st);
  if (!t || !still_active(st, *t)) return;
  if (!force_end_thread(st, t)) return;  // the body is stuck: keep its handle
  acq_ring_reset(st, false);
  forget_thread(st, t);
}

void acq_prepare(BoardContext& ctx) {
  if (!ctx.acq) ctx.acq = std::make_unique<AcqState>(ctx);
  AcqState& st = *ctx.acq;
  st.last_status.store(kOk);
  ctx.flags = 0;
  // Locks are made once per context: a retrieval call of another thread may
  // still be inside one when the context is reopened.
  if (!st.scan_lock) st.scan_lock = vplat::create_semaphore(1, 1);
  if (!st.stop_lock) st.stop_lock = vplat::create_semaphore(1, 1);
  acq_ring_reset(st, false);
  st.requested_ring_size = kDefaultRingSize;
}

void acq_free_storage(BoardContext& ctx) {
  if (!ctx.acq) return;
  AcqState& st = *ctx.acq;
  acq_force_end(ctx, st.board);
  if (current_thread(st)) return;  // a stuck body still writes there
  st.transfer_storage.reset();
  st.ring_unshared();
  st.ring.free();
}

void acq_await_end(AcqState& st, uint32_t timeout_ms) {
  if (std::shared_ptr<vplat::Thread> t = current_thread(st)) t->join(timeout_ms);
}

Status acq_abort_request(BoardContext& ctx, bool scan_ended) {
  if (!ctx.acq) return send_abort_request(ctx, scan_ended);
  vplat::MutexLock lock(ctx.acq->control_mu);
  return send_abort_request(ctx, scan_ended);
}

namespace {
// Scan lock held: the transfer storage, the ring and its two semaphores for
// a start.
Status set_up_ring(AcqState& st, uint32_t frequency) {
  if (st.requested_ring_size == 0) return kBadParameter;
  st.ms_per_sample = ms_per_sample(frequency);
  if (!st.transfer_storage) {
    st.transfer_storage.reset(new (std::nothrow) uint8_t[size_t(kSlotCount) * kSlotBytes]);
    if (!st.transfer_storage) return kAllocFailed;
  }
  st.slots.fill(nullptr);
  // Only the address space: memory comes as samples arrive.
  st.ring_unshared();
  if (!st.ring.set_up(st.requested_ring_size)) return kAllocFailed;
  st.wake_at = 0;
  st.data_ready = vplat::create_semaphore(0, 1);
  st.ring_lock = vplat::create_semaphore(1, 1);
  if (!st.data_ready || !st.ring_lock) return kSemaphoreCreateFailed;
  return kOk;
}
}  // namespace

Status acq_start(BoardContext& ctx, uint16_t board, uint16_t priority, uint32_t frequency,
                 uint64_t scan_bytes, BoardGuard& guard) {
  if (!ctx.acq) acq_prepare(ctx);
  AcqState& st = *ctx.acq;
  if (acq_running(ctx)) {
    acq_force_end(ctx, board);
    if (acq_thread(ctx) != nullptr) return kSemaphoreWaitFailed;  // the old body does not return
  }

  {
    SemaphoreHold scan(st.scan_lock.get(), kLockWaitMs);
    if (!scan) return kSemaphoreWaitFailed;
    st.complete = false;  // an earlier scan's samples go with the new ring
    if (const Status s = set_up_ring(st, frequency); s != kOk) {
      clear_ring(st);
      return s;
    }
  }

  ctx.flags.fetch_and(~kAbortFlag);
  st.last_status.store(kOk);
  st.scan_bytes = scan_bytes;
  st.board = board;
  st.forced = false;
  // The calling scan's guard goes to the thread with no gap in between: a
  // call of another thread must not slip in before the thread starts.
  {
    vplat::MutexLock hold(st.guard_mu);
    st.thread_guard = std::move(guard);
  }
  st.finished = false;
  st.body_active = true;
  AcqState* sp = &st;
  std::shared_ptr<vplat::Thread> t = vplat::start_thread([sp]() -> int32_t {
    const Status s = run_acquisition(*sp);
    if (!sp->forced) sp->last_status.store(s);
    sp->finished = true;
    sp->data_ready->release();  // wakes a retrieval call waiting without a limit
    release_thread_guard(*sp);
    sp->body_active = false;
    return to_c(s);
  });
  if (!t) {
    guard = take_thread_guard(st);  // back to the caller, who releases it
    st.finished = true;
    st.body_active = false;
    acq_ring_reset(st, false);
    return kThreadCreateFailed;
  }
  switch (priority) {
    case 2:
      t->set_priority(vplat::Priority::AboveNormal);
      break;
    case 3:
      t->set_priority(vplat::Priority::Highest);
      break;
    default:
      t->set_priority(vplat::Priority::Normal);
      break;
  }
  vplat::MutexLock lock(st.thread_mu);
  st.thread = std::move(t);
  return kOk;
}

Status acq_stop(uint16_t board) {
  BoardContext* ctx = context(board);
  if (ctx == nullptr || !ctx->acq || !ctx->acq->stop_lock) return kInternalBug;
  AcqState& st = *ctx->acq;
  SemaphoreHold stopping(st.stop_lock.get(), kLockWaitMs);
  if (!stopping) return kSemaphoreWaitFailed;
  // StopScan holds no board guard: a reopen may replace the objects meanwhile.
  const Endpoints eps = ctx->endpoints();
  if (profile::kStopScanSetsStopRequest) ctx->flags.fetch_or(kStopFlag);
  // A thread that ended before the request, and was not yet noticed, gives
  // its end as the result too.
  std::shared_ptr<vplat::Thread> t = current_thread(st);
  // Read before the request: the thread has taken the scan's last byte, so
  // the board has nothing to end (the thread may still be cancelling its
  // other reads).
  const bool scan_ended = st.complete.load();
  // A thread that had ended on its own before the request failed by itself:
  // a time-out then is a fault, not the board going quiet after the abort.
  const bool ended_before = st.finished.load();
  Status result = acq_abort_request(*ctx, scan_ended);
  // A board the request did not reach streams on, and its thread cannot end
  // by itself: waiting would only run out the bound (half an hour at 1 Hz).
  // Its end is forced at once, and the request's failure is the result.
  const bool told = result == kOk;

  if (t) {
    const uint32_t bound = told ? static_cast<uint32_t>(st.ms_per_sample.load()) *
                                          transfer_size_of(eps.bulk_in.get()) +
                                      14000
                                : 0;
    const bool ended = t->join(bound);
    if (!ended) {
      const bool forced = force_end_thread(st, t);
      if (forced) {
        acq_ring_reset(st, false);
        forget_thread(st, t);
      }
      if (told || !forced) result = kSemaphoreWaitFailed;
    } else {
      const int32_t code = t->exit_code();
      if (code == to_c(kTimeout) && !ended_before) {
        result = kOk;
        st.last_status.store(kOk);
      } else {
        result = static_cast<Status>(code);  // the thread's own status (or the forced end's code)
      }
      forget_thread(st, t);
      // Nobody can read a stopped scan's samples any more: their memory goes
      // back now, not at the next start.
      if (!st.complete) acq_ring_reset(st, false);
    }
  }
  if (profile::kStopScanSetsStopRequest) ctx->flags.fetch_and(~kStopFlag);
  if (eps.bulk_in) {
    {
      vplat::MutexLock lock(st.control_mu);
      if (endpoint_halted(eps.control.get(), 1) == 1) eps.bulk_in->reset_pipe();
    }
    eps.bulk_in->abort_pipe();
  }
  return result;
}

Status wait_step(BoardContext& ctx, Status* escape) {
  vplat::pump_one_message();
  if (vplat::key_query(vplat::Key::F10)) {
    (void)acq_abort_request(ctx);  // the break is the result, whatever the board answers
    return kF10Break;
  }
  if (vplat::key_query(vplat::Key::Escape)) *escape = kEscape;
  return kOk;
}

}  // namespace drv
