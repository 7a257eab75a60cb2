// Board guard: board type, resynchronisation after another process's
// enumeration, per-process board semaphore, station claim between processes,
// opening the board on first use.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "acq_hooks.h"
#include "state.h"

namespace drv {

std::shared_ptr<vplat::Semaphore> station_semaphore(uint16_t board) {
  Local& L = *local();
  vplat::MutexLock g(L.station_mutex);
  auto& cached = L.station_sem[board];
  if (!cached) {
    const std::string name =
        std::string(profile::kLibraryLockName) + "_STATION_" + std::to_string(board);
    cached = std::shared_ptr<vplat::Semaphore>(vplat::create_named_semaphore(name, 1, 1));
  }
  return cached;
}

namespace {
// The claim step takes microseconds: a wait this long means its holder may
// have died inside it.
constexpr uint32_t kClaimCheckMs = 50;

// The station semaphore's 4000 ms wait, giving back the count of a process
// that was killed while holding it: otherwise every later claim on the
// board, in every process, would wait and fail until all its users ended.
vplat::WaitResult claim_wait(vplat::Semaphore& sem) {
  const uint32_t start = vplat::tick_ms();
  for (;;) {
    const uint32_t waited = vplat::tick_ms() - start;
    if (waited >= kSemaphoreWaitMs) return vplat::WaitResult::Timeout;
    const vplat::WaitResult r = sem.wait(std::min(kClaimCheckMs, kSemaphoreWaitMs - waited));
    if (r != vplat::WaitResult::Timeout) return r;
    sem.release_if_holder_dead();
  }
}

// An acquisition thread that resynchronises in its own guard acquire must
// not wait for itself.
bool is_calling_thread(BoardContext& ctx) {
  vplat::Thread* t = acq_thread(ctx);
  return t != nullptr && t->id() == vplat::current_thread_id();
}

bool stoppable(BoardContext* ctx) {
  return ctx != nullptr && acq_running(*ctx) && !is_calling_thread(*ctx);
}
}  // namespace

void stop_acquisitions() {
  Local& L = *local();
  std::vector<vplat::Thread*> threads;
  for (uint16_t b = 0; b < kMaxBoards; ++b) {
    BoardContext* ctx = L.contexts.get(b);
    if (!stoppable(ctx)) continue;
    ctx->flags.fetch_or(kAbortFlag);
    if (vplat::Thread* t = acq_thread(*ctx)) threads.push_back(t);
  }
  if (!threads.empty() && vplat::join_all(threads, kThreadStopMs)) return;
  for (int b = 0; b < kMaxBoards; ++b) {
    BoardContext* ctx = L.contexts.get(static_cast<uint16_t>(b));
    if (stoppable(ctx)) acq_force_end(*ctx, static_cast<uint16_t>(b));
  }
}

namespace {
// Another process enumerated: stop this process's acquisitions and take part
// in the new tables. The contexts themselves are reopened by each board's
// next acquire, under that board's semaphore, so no thread of this process
// loses its endpoints in the middle of a call on another board.
Status resynchronise() {
  Local& L = *local();
  vplat::MutexLock g(L.resync_mutex);
  SharedState& sh = *L.shared;
  if (L.generation.load() == shared_ref(sh.generation).load()) return kOk;
  stop_acquisitions();
  LibraryLock lock;
  if (lock.status() != kOk) return lock.status();
  if (L.generation.load() != sh.generation) {
    register_process();
    L.generation.store(sh.generation);
  }
  return kOk;
}

}  // namespace

vplat::Semaphore* board_semaphore(uint16_t board, Status* status) {
  Local& L = *local();
  vplat::Semaphore* sem = L.board_sem.get(board);
  if (sem != nullptr) return sem;
  SemaphoreHold creating(L.creation_lock.get(), kSemaphoreWaitMs);
  if (!creating) {
    *status = kNotInitialised;
    return nullptr;
  }
  sem = L.board_sem.get(board);
  if (sem == nullptr) {
    std::unique_ptr<vplat::Semaphore> made = vplat::create_semaphore(1, 1);
    if (!made) {
      *status = kSemaphoreCreateFailed;
      return nullptr;
    }
    sem = L.board_sem.install(board, std::move(made));
  }
  return sem;
}

Status BoardGuard::acquire(uint16_t board_type, uint16_t board) {
  release();
  if (const Status attached = ensure_attached(); attached != kOk) return attached;
  if (board_type != profile::kBoardType) return kWrongBoardType;
  Local& L = *local();
  if (L.generation.load() != shared_ref(L.shared->generation).load()) {
    const Status s = resynchronise();
    if (s != kOk) return s;
  }
  if (board >= board_count()) return kBadBoardNumber;

  Status s = kOk;
  vplat::Semaphore* sem = board_semaphore(board, &s);
  if (sem == nullptr) return s;
  if (sem->wait(kSemaphoreWaitMs) != vplat::WaitResult::Signaled) return kSemaphoreWaitFailed;
  board_ = board;
  held_ = true;

  s = claim_.take(board);
  if (s != kOk) {
    release();
    return s;
  }
  BoardContext* ctx = context(board);
  if (ctx != nullptr && ctx->open() && L.context_generation[board].load() == L.generation.load())
    return kOk;
  if (open_context(board) != kOk) {
    release();
    return kNotInitialised;
  }
  return kOk;
}

void BoardGuard::release() {
  if (!std::exchange(held_, false)) return;
  claim_.drop();  // a no-op once the library is detached
  if (attach_status() != kOk) return;
  if (vplat::Semaphore* sem = local()->board_sem.get(board_)) sem->release(1);
}

Status StationClaim::take(uint16_t board) { return take_as(board, process_lock_type()); }

Status StationClaim::take_as(uint16_t board, uint32_t lock_type) {
  drop();
  board_ = board;
  bool claimed = false;
  const Status s = station_take_as(board, lock_type, &claimed);
  claimed_ = s == kOk && claimed;
  return s;
}

void StationClaim::drop() {
  if (std::exchange(claimed_, false)) station_drop(board_);
}

Status station_take(uint16_t board, bool* claimed) {
  return station_take_as(board, process_lock_type(), claimed);
}

Status station_take_as(uint16_t board, uint32_t lock_type, bool* claimed) {
  if (claimed != nullptr) *claimed = false;
  if (attach_status() != kOk) return attach_status();
  if (board >= kMaxBoards) return kBadBoardNumber;
  Local& L = *local();
  BoardSlot& s = slot(board);
  for (;;) {
    const ProcessKey owner = shared_ref(s.owner).load();
    if (owner == L.key) return kOk;
    if (owner == 0) break;
    if (vplat::process_alive(owner)) {
      if ((shared_ref(s.owner_lock_type).load() & 1u) != 0) break;
      return kStationLocked;
    }
    // Retries while a live process holds the library lock, 4000 ms a round:
    // a lock wait that fails only means another round.
    (void)forget_process(owner);
  }
  auto sem = station_semaphore(board);
  if (!sem) return kSemaphoreCreateFailed;
  SemaphoreHold station(sem.get(), claim_wait);
  if (!station) return kSemaphoreWaitFailed;
  vplat::pause_point("station-claim");
  const ProcessKey owner = shared_ref(s.owner).load();
  if (owner != 0 && owner != L.key) return kStationLocked;
  shared_ref(s.owner_lock_type).store(lock_type);
  shared_ref(s.owner).store(L.key);
  station.release();
  if (claimed != nullptr) *claimed = owner == 0;
  return kOk;
}

void station_drop(uint16_t board) {
  if (attach_status() != kOk || board >= kMaxBoards) return;
  BoardSlot& s = slot(board);
  // Only the owner's own claim is dropped.
  if ((shared_ref(s.owner_lock_type).load() & 1u) == 0) return;
  if (shared_ref(s.owner).load() != local()->key) return;
  shared_ref(s.owner_lock_type).store(0);
  shared_ref(s.owner).store(0);
}

}  // namespace drv
