// Acquisition engine internals shared by the scan calls, the retrieval calls
// and the output scans (DllUsb/acq). Nothing here is exported.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "../core/acq_hooks.h"
#include "../core/core.h"
#include "ring.h"

namespace drv {

constexpr int kSlotCount = 64;
constexpr int32_t kSlotBytes = 2048;
constexpr uint32_t kDefaultRingSize = 65535;
constexpr int32_t kForcedExitCode = 260;
// The kit reports a transfer size of 0 when it cannot ask the device; no
// chunked transfer can be cut from that.
constexpr Status kNoTransferSize = kIoctlFailed;

// Per board and process; owned by the board context.
struct AcqState {
  explicit AcqState(BoardContext& owner) : ctx(owner) {}
  ~AcqState();
  AcqState(const AcqState&) = delete;
  AcqState& operator=(const AcqState&) = delete;

  BoardContext& ctx;
  uint16_t board = 0;

  // `thread` changes under thread_mu: the running check runs from several
  // threads (retrieval calls, the guard's resynchronisation, starts).
  vplat::Mutex thread_mu;
  std::shared_ptr<vplat::Thread> thread VTL_GUARDED_BY(thread_mu);

  std::unique_ptr<vplat::Semaphore> scan_lock;   // ring set-up, reset, retrieval calls
  std::unique_ptr<vplat::Semaphore> stop_lock;   // StopScan
  std::unique_ptr<vplat::Semaphore> ring_lock;   // positions and count
  std::unique_ptr<vplat::Semaphore> data_ready;  // never above 1: a flag, not a count

  SampleRing ring VTL_GUARDED_BY(ring_lock);
  uint32_t requested_ring_size = kDefaultRingSize;
  // Ring count at which the retrieval call waiting for data wants the
  // data-ready signal; 0: after every delivery. A call that needs 32 KiB is
  // then woken once, not per transfer.
  uint32_t wake_at VTL_GUARDED_BY(ring_lock) = 0;
  // The ring's set-up, reset and release: no acquisition thread runs, and
  // they make the ring lock anew or drop it, so they cannot take it.
  void ring_unshared() VTL_ASSERT_CAPABILITY(ring_lock) {}

  std::atomic<uint16_t> next_channel{0};
  std::atomic<uint16_t> saved_mode{0};
  std::atomic<int32_t> ms_per_sample{1};
  std::atomic<Status> last_status{kOk};
  // Set by the body after its last delivery, so that a retrieval call
  // waiting without a limit ends with it.
  std::atomic<bool> finished{true};
  // Cleared as the body's very last step: until then the thread counts as
  // running whatever its exit code says (a forced end records 260 early).
  std::atomic<bool> body_active{false};
  // Bytes of samples the board sends for the running scan; the transfer
  // that brings the last of them ends the scan, short or not.
  uint64_t scan_bytes = 0;
  // The thread ended with every byte of its scan: what the ring still holds
  // is handed out after the end, not dropped.
  std::atomic<bool> complete{false};
  // Set by a forced end: the returning body then keeps the last status.
  std::atomic<bool> forced{false};
  // The board guard the thread holds, moved to it by its starting call;
  // released once, by the returning body or a forced end.
  vplat::Mutex guard_mu;
  BoardGuard thread_guard VTL_GUARDED_BY(guard_mu);

  // 64 x 2048 bytes of queued reads, allocated at the first start and kept.
  std::unique_ptr<uint8_t[]> transfer_storage;
  std::array<usbkit::Transfer*, kSlotCount> slots{};

  // The control endpoint object keeps setup fields per transfer: StopScan
  // and the acquisition thread may meet on it.
  vplat::Mutex control_mu;
};

// Milliseconds per sample: the time-out factor of every scan transfer.
inline int32_t ms_per_sample(uint32_t frequency) {
  return frequency < 1000 ? static_cast<int32_t>(1000 / (frequency == 0 ? 1 : frequency)) : 1;
}

// Start of a background acquisition (scan command already sent, guard held
// by the caller, requested ring size set) of `scan_bytes` bytes of samples.
// On success the thread holds `guard`, moved from the caller.
Status acq_start(BoardContext& ctx, uint16_t board, uint16_t priority, uint32_t frequency,
                 uint64_t scan_bytes, BoardGuard& guard);
// Whether the ring still holds samples of a scan whose thread ended
// complete; scan lock held.
bool acq_samples_left(AcqState& st);
// Ring reset; `have_scan_lock` when the caller holds the scan lock.
void acq_ring_reset(AcqState& st, bool have_scan_lock);
// Running check for a caller that already holds the scan lock.
bool acq_running_locked(BoardContext& ctx);
// The abort request, serialised against the acquisition thread's own use
// of the control endpoint.
Status acq_abort_request(BoardContext& ctx, bool scan_ended = false);
// After `finished` was seen: waits (bounded) for the body's last steps, so
// that the running check that follows sees the thread ended.
void acq_await_end(AcqState& st, uint32_t timeout_ms);
// StopScan's work.
Status acq_stop(uint16_t board);
// Wait step between blocks of a blocking scan: one message, F10 (kF10Break,
// abort request sent), Escape (`*escape` = kEscape, result kOk).
Status wait_step(BoardContext& ctx, Status* escape);

// Transfer size of an endpoint as the kit reports it (0 when absent).
uint32_t transfer_size_of(const usbkit::Endpoint* ep);

}  // namespace drv
