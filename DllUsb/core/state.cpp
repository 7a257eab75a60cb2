// Shared tables: library lock, attach and detach, process entries, clean-up
// of processes that died without detaching.
#include "state.h"

#include <cstring>
#include <mutex>
#include <utility>

#include "acq_hooks.h"

namespace drv {

namespace {
std::atomic<Local*> g_local{nullptr};
std::atomic<Status> g_attach_status{kHandleProblem};  // until attach has run

void clear_slot_entries(BoardSlot& s) {
  for (int e = 0; e < kProcessEntries; ++e) {
    s.entry_handle[e] = usbkit::kInvalidHandle;
    s.entry_key[e] = 0;
  }
}

int entry_index_of(ProcessKey key) {
  const BoardSlot& s0 = shared()->slots[0];
  for (int e = 0; e < kProcessEntries; ++e)
    if (s0.entry_key[e] == key) return e;
  return -1;
}
}  // namespace

Local* local() { return g_local.load(std::memory_order_acquire); }
SharedState* shared() {
  Local* L = local();
  return L != nullptr ? L->shared : nullptr;
}
Status attach_status() { return g_attach_status; }

int32_t board_count() {
  SharedState* sh = shared();
  return sh != nullptr ? shared_ref(sh->board_count).load() : 0;
}

// ---------------------------------------------------------------- library lock
// Who holds the lock: the semaphore's own record, made in the same step as
// the take, so that a holder stopped before it wrote lock_holder is still
// seen; lock_holder for a count taken without a record.
namespace {
ProcessKey library_lock_holder(const Local& L) {
  const ProcessKey recorded = L.library_lock->holder();
  return recorded != 0 ? recorded : shared_ref(L.shared->lock_holder).load();
}
}  // namespace

// These three are the lock itself: the analysis takes their word.
Status library_lock_take() VTL_NO_THREAD_SAFETY_ANALYSIS {
  Local& L = *local();
  SharedState& sh = *L.shared;
  vplat::WaitResult r = L.library_lock->wait(kSemaphoreWaitMs);
  while (r != vplat::WaitResult::Signaled) {
    if (r == vplat::WaitResult::Failed) return kSemaphoreWaitFailed;
    const ProcessKey holder = library_lock_holder(L);
    if (holder != 0 && vplat::process_alive(holder)) return kSemaphoreWaitFailed;
    // Nobody alive holds it: the holder died inside. Give its count back
    // (only that dead holder's, when the semaphore recorded one; otherwise
    // once, a second release being refused by the maximum of 1) and wait again.
    const bool freed = L.library_lock->holder() == 0 ? L.library_lock->release(1)
                                                     : L.library_lock->release_if_holder_dead();
    if (freed) shared_ref(sh.lock_holder).store(0);  // not: a live one took it since
    r = L.library_lock->wait(kSemaphoreWaitMs);
  }
  shared_ref(sh.lock_holder).store(L.key);
  vplat::pause_point("library-lock");
  return kOk;
}

// A caller that must not wait while a live process holds the lock.
Status library_lock_try() VTL_NO_THREAD_SAFETY_ANALYSIS {
  Local& L = *local();
  if (L.library_lock->wait(0) == vplat::WaitResult::Signaled) {
    shared_ref(L.shared->lock_holder).store(L.key);
    return kOk;
  }
  const ProcessKey holder = library_lock_holder(L);
  if (holder != 0 && vplat::process_alive(holder)) return kSemaphoreWaitFailed;
  return library_lock_take();
}

void library_lock_release() VTL_NO_THREAD_SAFETY_ANALYSIS {
  Local& L = *local();
  shared_ref(L.shared->lock_holder).store(0);
  L.library_lock->release(1);
}

// ---------------------------------------------------------------- entries
usbkit::Handle handle_from_entry(ProcessKey key, int64_t handle, const char* path) {
  if (handle == usbkit::kInvalidHandle || key == 0) return usbkit::kInvalidHandle;
  if (key == local()->key) return usbkit::duplicate_handle(handle);
  usbkit::Handle h = usbkit::duplicate_from_process(key, handle, path);
  // The kernel may refuse pidfd_getfd (Yama), and a socket cannot be copied
  // from another process under Windows: the same device by its path.
  if (h == usbkit::kInvalidHandle && vplat::process_alive(key)) h = usbkit::open_device_path(path);
  return h;
}

void keep_own_entry(uint16_t board, int64_t handle) {
  Local& L = *local();
  const int64_t old = std::exchange(L.own_entries[board], handle);
  if (old == usbkit::kInvalidHandle || old == handle) return;
  BoardSlot& s = L.shared->slots[board];
  for (int e = 0; e < kProcessEntries; ++e) {
    if (s.entry_key[e] != L.key || s.entry_handle[e] != old) continue;
    s.entry_handle[e] = usbkit::kInvalidHandle;
    s.entry_key[e] = 0;
  }
  usbkit::close_handle(old);
}

void close_replaced_entries() {
  Local& L = *local();
  SharedState& sh = *L.shared;
  for (int b = 0; b < kMaxBoards; ++b) {
    const int64_t h = L.own_entries[b];
    if (h == usbkit::kInvalidHandle) continue;
    BoardSlot& s = sh.slots[b];
    bool held = false;
    for (int e = 0; e < kProcessEntries; ++e) {
      if (s.entry_key[e] != L.key || s.entry_handle[e] != h) continue;
      // Past the board count nobody reads the entry: it goes too.
      if (b < sh.board_count) {
        held = true;
      } else {
        s.entry_handle[e] = usbkit::kInvalidHandle;
        s.entry_key[e] = 0;
      }
    }
    if (held) continue;
    usbkit::close_handle(h);
    L.own_entries[b] = usbkit::kInvalidHandle;
  }
}

void register_process() {
  Local& L = *local();
  SharedState& sh = *L.shared;
  // What another process's enumeration took out of the tables is closed
  // before this process registers anew.
  close_replaced_entries();
  const int32_t count = sh.board_count;
  if (count <= 0) return;
  if (entry_index_of(L.key) >= 0) return;

  BoardSlot& s0 = sh.slots[0];
  int free_index = -1;
  for (int e = 0; e < kProcessEntries && free_index < 0; ++e) {
    if (s0.entry_key[e] == 0) {
      free_index = e;
    } else if (!vplat::process_alive(s0.entry_key[e])) {
      release_entries(s0.entry_key[e], false);
      free_index = e;
    }
  }
  if (free_index < 0) return;  // ten live processes: this one only borrows

  int source = -1;
  for (int e = 0; e < kProcessEntries && source < 0; ++e)
    if (s0.entry_handle[e] != usbkit::kInvalidHandle) source = e;
  if (source < 0) return;

  for (int b = 0; b < count; ++b) {
    BoardSlot& s = sh.slots[b];
    const usbkit::Handle h = handle_from_entry(s.entry_key[source], s.entry_handle[source], s.path);
    if (h == usbkit::kInvalidHandle) break;
    s.entry_handle[free_index] = h;
    s.entry_key[free_index] = L.key;
    keep_own_entry(static_cast<uint16_t>(b), h);
  }
}

void release_entries(ProcessKey key, bool close_handles) {
  SharedState& sh = *local()->shared;
  const int e = entry_index_of(key);
  for (int b = 0; e >= 0 && b < sh.board_count; ++b) {
    BoardSlot& s = sh.slots[b];
    s.entry_handle[e] = usbkit::kInvalidHandle;
    s.entry_key[e] = 0;
  }
  // Only ever asked for this process's own entries, which its record
  // closes, the ones other enumerations replaced included.
  if (close_handles) close_replaced_entries();
}

void release_boards(ProcessKey key) {
  Local& L = *local();
  SharedState& sh = *L.shared;
  std::vector<std::shared_ptr<vplat::Semaphore>> sems;
  for (int b = 0; b < kMaxBoards; ++b) {
    BoardSlot& s = sh.slots[b];
    if (shared_ref(s.owner).load() != key) continue;
    if (auto sem = station_semaphore(static_cast<uint16_t>(b))) sems.push_back(std::move(sem));
    // A process that died owning the board may have left a scan streaming
    // into the pipe.
    if (key != L.key) shared_ref(s.in_unread).store(kStreamLeft);
    shared_ref(s.owner).store(0);
  }
  {
    vplat::MutexLock g(L.station_mutex);
    for (const auto& sem : L.station_sem)
      if (sem) sems.push_back(sem);
  }
  // A death inside the claim step leaves the station semaphore taken, also
  // of a board the process had not yet recorded as its own. Only a dead
  // holder's count is given back: a blind release would let a second
  // process into a live process's claim step.
  for (const auto& sem : sems)
    if (sem->holder() == key) sem->release_if_holder_dead();
}

Status forget_process(ProcessKey key) {
  LibraryLock lock;
  if (lock.status() != kOk) return lock.status();
  release_boards(key);
  release_entries(key, false);
  return kOk;
}

Status init_tables() {
  SharedState& sh = *local()->shared;
  sh.board_count = 0;
  for (auto& s : sh.slots) {
    shared_ref(s.owner).store(0);
    clear_slot_entries(s);
  }
  return enumerate_locked();
}

// ---------------------------------------------------------------- attach, detach
namespace {
Status attach_local(Local& L) {
  L.forks = vplat::fork_generation();
  L.key = vplat::current_process_key();
  L.pid = vplat::current_pid();
  if (L.key == 0 || L.pid == 0) return kHandleProblem;
  L.creation_lock = vplat::create_semaphore(1, 1);
  if (!L.creation_lock) return kSemaphoreCreateFailed;
  return kOk;
}

Status attach_objects(Local& L) {
  L.section = vplat::attach_shared_section(profile::kLibraryBaseName, sizeof(SharedState));
  if (!L.section || L.section->size() < sizeof(SharedState)) return kHandleProblem;
  L.shared = static_cast<SharedState*>(L.section->data());

  bool existed = false;
  L.library_lock = vplat::create_named_semaphore(profile::kLibraryLockName, 1, 1, &existed);
  if (!L.library_lock) return kSemaphoreCreateFailed;
  // A lock left taken by users that are all gone becomes free. Freshness of
  // the section (no other live user) is the kernel's word, not a counter
  // that killed processes never decremented.
  if (existed && L.section->fresh()) L.library_lock->release(1);
  return kOk;
}

// `again`: a later call retries an attach that failed; it does not wait
// while a live process holds the lock.
Status attach_shared(Local& L, bool again) {
  if (!L.library_lock) {
    const Status s = attach_objects(L);
    if (s != kOk) return s;
  }
  SharedState& sh = *L.shared;
  LibraryLock lock(again ? LibraryLock::Wait::NotWhileLiveHolder : LibraryLock::Wait::Bounded);
  if (lock.status() != kOk) return lock.status();
  Status s = kOk;
  if (!L.shared_attached) sh.attach_count += 1;  // a retry after a failed enumeration
  L.shared_attached = true;
  if (sh.lock_name[0] == 0)
    std::strncpy(sh.lock_name, profile::kLibraryLockName, sizeof sh.lock_name - 1);
  // A first enumeration that failed (a board that cannot be opened) leaves
  // the tables uninitialised, so the retry of the next call, or the next
  // process, enumerates again rather than settling on no board.
  if (sh.initialised == 0) {
    s = init_tables();
    if (s == kOk) sh.initialised = 1;
  }
  register_process();
  L.generation.store(shared_ref(sh.generation).load());
  return s;
}

Status attach_process() {
  auto* L = new (std::nothrow) Local;
  if (L == nullptr) return g_attach_status = kAllocFailed;
  g_local.store(L, std::memory_order_release);
  Status s = attach_local(*L);
  if (s == kOk) {
    L->local_attached = true;
    s = attach_shared(*L, false);
  }
  g_attach_status.store(s);
  // The boards' revisions are read now that others may take the lock.
  if (s == kOk) read_pending_revisions();
  return s;
}

// ---------------------------------------------------------------- fork
// A forked child is a new process: the parent's attach state is not its
// own. Its key and pid are the parent's, so the guard would let the child
// in as the board's owner; its semaphores and mutexes may be held by
// threads that are not in the child; its connections were closed as the
// child started (vplat::ForkHold). It is left untouched (a clean-up would
// release the parent's entries and claims), and the child attaches as a
// process of its own.
vplat::Mutex g_renew_mu;
// Kept reachable, never used again.
std::vector<Local*>* g_inherited VTL_GUARDED_BY(g_renew_mu) = nullptr;

bool inherited(const Local& L) {
  return L.forks != vplat::fork_generation() || L.pid != vplat::current_pid();
}

void lock_renewal() VTL_ACQUIRE(g_renew_mu) { g_renew_mu.lock(); }
void unlock_renewal() VTL_RELEASE(g_renew_mu) { g_renew_mu.unlock(); }
[[maybe_unused]] const int g_fork_handlers =
    vplat::at_fork(lock_renewal, unlock_renewal, unlock_renewal);

// True when the attach state was the parent's and is now dropped.
bool drop_inherited() VTL_REQUIRES(g_renew_mu) {
  Local* L = local();
  if (L == nullptr || !inherited(*L)) return false;
  if (g_inherited == nullptr) g_inherited = new std::vector<Local*>;
  g_inherited->push_back(L);
  g_local.store(nullptr);
  g_attach_status.store(kHandleProblem);
  return true;
}
}  // namespace

void renew_if_forked() {
  Local* L = local();
  if (L == nullptr || !inherited(*L)) return;
  vplat::MutexLock g(g_renew_mu);
  if (drop_inherited()) (void)attach_process();
}

Status process_attach() {
  load_config_defaults();
  if (local() != nullptr) return g_attach_status;
  return attach_process();
}

Status ensure_attached() {
  renew_if_forked();
  const Status s = g_attach_status.load();
  Local* Lp = local();
  if (s == kOk || Lp == nullptr || !Lp->local_attached) return s;
  Local& L = *Lp;
  vplat::MutexLock hold(L.attach_mutex);
  if (g_attach_status.load() != kOk) {
    g_attach_status.store(attach_shared(L, true));
    if (g_attach_status.load() == kOk) read_pending_revisions();
  }
  return g_attach_status.load();
}

void process_detach() {
  {
    // A child that never called the library has nothing of its own to end.
    vplat::MutexLock g(g_renew_mu);
    drop_inherited();
  }
  Local* Lp = local();
  if (Lp == nullptr) return;
  Local& L = *Lp;
  // A thread still scanning would use the contexts freed below.
  stop_acquisitions();
  for (uint16_t b = 0; b < kMaxBoards; ++b)
    if (BoardContext* ctx = L.contexts.get(b)) acq_free_storage(*ctx);
  for (uint16_t b = 0; b < kMaxBoards; ++b) L.board_sem.destroy(b);
  for (int b = 0; b < kMaxBoards; ++b) close_context(static_cast<uint16_t>(b), true);

  if (L.shared_attached) {
    // Without the lock too (a live holder that never lets go): this
    // process's entries and claims go either way.
    LibraryLock lock;
    release_entries(L.key, true);
    release_boards(L.key);
    L.shared->attach_count -= 1;
  }
  {
    vplat::MutexLock g(L.station_mutex);
    for (auto& st : L.station_sem) st.reset();
  }
  g_local.store(nullptr);
  g_attach_status.store(kHandleProblem);
  delete Lp;
}

}  // namespace drv
