// Shared state of all processes that load this library, and the state each
// process keeps for itself. Internal to DllUsb/core.
//
// Lock order of the driver. A thread that holds a lock takes only locks
// further down its line, never one above it:
//
//   attach_mutex, then resync_mutex           (a call's entry, before any guard)
//   creation_lock                             (only to make a board semaphore)
//   board semaphore: the board guard          (one board per thread at a time)
//     station take: library lock (a dead owner's clean-up, released again),
//                   then the station semaphore (nothing under it)
//     library lock                            (between processes)
//       station_mutex, revisions_mutex        (process caches)
//     stop_lock, then scan_lock, then ring_lock   (one board's acquisition)
//       control_mu, then endpoints_mu
//   thread_mu, events' lock                   (innermost: nothing under them)
//
// The library lock and the station semaphores are named, shared with the
// other processes; a dead holder of either is recovered by whoever waits
// next. The board semaphores serialise this process's threads only. Nothing
// waits for the board guard while holding the library lock, and nothing
// talks to a board under it. The acquisition thread holds its board's guard
// from its start on (handed over by the scan call); of the locks above it
// takes only ring_lock, control_mu and endpoints_mu.
//
// clang checks the annotations (VTL_GUARDED_BY, VTL_REQUIRES, ...) of these
// locks and what they guard; the order itself is kept by hand.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core.h"
#include <vantrel/driver/shared_tables.h>

namespace drv {

// The shared tables' layout (vantrel status reads it too).
using vtl::shared::BoardSlot;
using vtl::shared::ProcessKey;
using vtl::shared::SharedState;
static_assert(kMaxBoards == vtl::shared::kMaxBoards &&
              kProcessEntries == vtl::shared::kProcessEntries);
// Values of BoardSlot::in_unread.
constexpr uint8_t kAbortAnswerUnread = 1;
constexpr uint8_t kStreamLeft = 2;
// The abort went to a board whose scan had sent its last byte: an answer,
// if it gives one, comes at once.
constexpr uint8_t kIdleAbortUnread = 3;

// Fields read outside the library lock go through atomic_ref; every process
// maps the same bytes, and lock-free atomics are address-free.
template <class T>
inline std::atomic_ref<T> shared_ref(T& field) {
  return std::atomic_ref<T>(field);
}

// One object per board, made on first use and kept until the library
// detaches: owned here, read by any thread without a lock through the
// published pointer. Whoever installs or destroys a board's object
// serialises with the other writers of that board.
template <class T>
class BoardTable {
 public:
  T* get(uint16_t board) const { return published_[board].load(std::memory_order_acquire); }
  T* install(uint16_t board, std::unique_ptr<T> made) {
    owned_[board] = std::move(made);
    published_[board].store(owned_[board].get(), std::memory_order_release);
    return owned_[board].get();
  }
  // No thread may use the object any more.
  void destroy(uint16_t board) {
    published_[board].store(nullptr);
    owned_[board].reset();
  }

 private:
  std::array<std::unique_ptr<T>, kMaxBoards> owned_;
  std::array<std::atomic<T*>, kMaxBoards> published_{};
};

struct Local {
  ProcessKey key = 0;
  int32_t pid = 0;
  uint64_t forks = 0;                  // vplat::fork_generation() at attach
  std::atomic<int32_t> generation{0};  // shared generation last synchronised with

  std::unique_ptr<vplat::Semaphore> creation_lock;
  BoardTable<vplat::Semaphore> board_sem;  // installed under creation_lock

  // Station semaphores are cached per board; shared_ptr because a clean-up
  // for a dead owner may release one while its board's context closes.
  vplat::Mutex station_mutex;
  std::array<std::shared_ptr<vplat::Semaphore>, kMaxBoards> station_sem
      VTL_GUARDED_BY(station_mutex);

  BoardTable<BoardContext> contexts;  // installed under the board guard
  // Local generation at which each context was opened: a context older than
  // the local generation is reopened at its board's next guard acquire.
  std::array<std::atomic<int32_t>, kMaxBoards> context_generation{};

  // Entry handles this process put in the tables and has not closed, per
  // board. Another process's enumeration empties the entries without
  // closing them (they are valid only here): this record is how they get
  // closed. Changed under the library lock.
  std::array<int64_t, kMaxBoards> own_entries = [] {
    std::array<int64_t, kMaxBoards> none;
    none.fill(usbkit::kInvalidHandle);
    return none;
  }();

  vplat::Mutex resync_mutex;
  // A failed attach of the shared part is retried by later calls.
  bool local_attached = false;
  vplat::Mutex attach_mutex;
  // Boards an enumeration found whose firmware revision is still to be
  // read, with a handle of this process's own for each; read once the
  // library lock is released.
  vplat::Mutex revisions_mutex;
  std::vector<std::pair<uint16_t, usbkit::Handle>> pending_revisions
      VTL_GUARDED_BY(revisions_mutex);
  std::unique_ptr<vplat::SharedSection> section;
  std::unique_ptr<vplat::Semaphore> library_lock;
  SharedState* shared = nullptr;
  bool shared_attached = false;  // attach count was incremented
};

void load_config_defaults();
void set_process_lock_type(uint32_t type);

// Null before attach or when attach could not get that far.
Local* local();
SharedState* shared();
inline BoardSlot& slot(uint16_t board) { return shared()->slots[board]; }

// The library lock as the lock analysis knows it: the named semaphore
// Local::library_lock, shared by every process.
struct VTL_CAPABILITY("library lock") LibraryLockRole {};
inline LibraryLockRole library_lock_role;

// Library lock (kOk or kSemaphoreWaitFailed); a dead holder costs the next
// taker one 4000 ms wait.
Status library_lock_take() VTL_TRY_ACQUIRE(0, library_lock_role);
// kSemaphoreWaitFailed at once while a live process holds it; otherwise as
// library_lock_take.
Status library_lock_try() VTL_TRY_ACQUIRE(0, library_lock_role);
void library_lock_release() VTL_RELEASE(library_lock_role);

// The library lock for a scope: status() is the take's (kOk when held); it is
// released when the holder goes, or by release().
class VTL_SCOPED_CAPABILITY LibraryLock {
 public:
  enum class Wait { Bounded, NotWhileLiveHolder };  // library_lock_take, _try
  explicit LibraryLock(Wait how = Wait::Bounded) VTL_ACQUIRE(library_lock_role)
      : status_(how == Wait::Bounded ? library_lock_take() : library_lock_try()),
        held_(status_ == kOk) {}
  ~LibraryLock() VTL_RELEASE() { release(); }
  LibraryLock(const LibraryLock&) = delete;
  LibraryLock& operator=(const LibraryLock&) = delete;
  Status status() const { return status_; }
  void release() VTL_RELEASE() {
    if (std::exchange(held_, false)) library_lock_release();
  }

 private:
  Status status_;
  bool held_;
};

// Lock held by the caller for these.
void register_process() VTL_REQUIRES(library_lock_role);
void release_entries(ProcessKey key, bool close_handles) VTL_REQUIRES(library_lock_role);
void release_boards(ProcessKey key) VTL_REQUIRES(library_lock_role);
// Records `handle` as this process's entry handle of `board`, closing the
// one it replaces.
void keep_own_entry(uint16_t board, int64_t handle) VTL_REQUIRES(library_lock_role);
// Closes this process's entry handles that the tables no longer hold.
void close_replaced_entries() VTL_REQUIRES(library_lock_role);
Status init_tables() VTL_REQUIRES(library_lock_role);
// Takes the library lock itself.
Status forget_process(ProcessKey key);

// A handle valid in this process for entry (key, handle) of a slot:
// local duplicate, duplicate from the live process, or the device reopened
// by its path when the kernel refuses the duplication.
usbkit::Handle handle_from_entry(ProcessKey key, int64_t handle, const char* path);

std::shared_ptr<vplat::Semaphore> station_semaphore(uint16_t board);
// The process's board semaphore, created on first use; null with *status.
vplat::Semaphore* board_semaphore(uint16_t board, Status* status);
// Station take with the lock type given instead of the process's.
Status station_take_as(uint16_t board, uint32_t lock_type, bool* claimed);

// Abort flag, joint wait of 5000 ms, forced end of what still runs.
void stop_acquisitions();
Status enumerate_locked() VTL_REQUIRES(library_lock_role);
// Without the library lock: reads the revisions the last enumerations of
// this process left to read (boards nobody owns).
void read_pending_revisions();

// Work of Get_devices and GetInfo_Reseau (under the guard, board open).
Status devices_info(BoardContext& ctx, uint16_t board, int16_t* count, char* path, int16_t* id);
Status link_info(BoardContext& ctx, int16_t* links, int16_t* speed, float* rate);

constexpr uint32_t kSemaphoreWaitMs = 4000;
constexpr uint32_t kThreadStopMs = 5000;
constexpr uint32_t kTransferSize = 2048;

}  // namespace drv
