// Semaphores. Unnamed ones and named ones of a larger maximum are the
// kernel's own. A named semaphore of maximum 1 must record its holder in the
// same step as the take (a killed holder's count is given back once it is
// dead), which a kernel semaphore cannot: its state is one word in a named
// page-file section, taken by compare-and-swap, with a named event to wake
// the waiters. The section lives as long as a process has it open.
#include <atomic>
#include <new>

#include "win32_internal.h"

namespace vplat {
namespace {

class KernelSemaphore final : public Semaphore {
 public:
  explicit KernelSemaphore(HANDLE h) : h_(h) {}
  ~KernelSemaphore() override { CloseHandle(h_); }
  WaitResult wait(uint32_t timeout_ms) override {
    switch (WaitForSingleObject(h_, timeout_ms == kInfinite ? INFINITE : timeout_ms)) {
      case WAIT_OBJECT_0:
        return WaitResult::Signaled;
      case WAIT_TIMEOUT:
        return WaitResult::Timeout;
      default:
        return WaitResult::Failed;
    }
  }
  bool release(int32_t count, int32_t* previous) override {
    LONG prev = 0;
    if (count <= 0 || !ReleaseSemaphore(h_, count, &prev)) return false;
    if (previous) *previous = prev;
    return true;
  }

 private:
  HANDLE h_;
};

// Free, or the key of the holder; kNobody: taken, but not by a process.
constexpr uint64_t kFree = 0;
constexpr uint64_t kNobody = ~uint64_t{0};

struct SharedWord {
  std::atomic<uint64_t> holder;
  std::atomic<uint32_t> ready;  // set by the creator once `holder` is right
};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

class HolderSemaphore final : public Semaphore {
 public:
  HolderSemaphore(HANDLE map, SharedWord* word, HANDLE wake)
      : map_(map), word_(word), wake_(wake) {}
  ~HolderSemaphore() override {
    UnmapViewOfFile(word_);
    CloseHandle(map_);
    CloseHandle(wake_);
  }

  WaitResult wait(uint32_t timeout_ms) override {
    const uint64_t me = current_process_key();
    const int64_t deadline = vplat_impl::monotonic_ns() + int64_t{timeout_ms} * 1000000;
    for (;;) {
      uint64_t expect = kFree;
      if (word_->holder.compare_exchange_strong(expect, me)) return WaitResult::Signaled;
      // Rounded up: a wait never ends before its time-out.
      int64_t left_ms = (deadline - vplat_impl::monotonic_ns() + 999999) / 1000000;
      if (timeout_ms != kInfinite && left_ms <= 0) return WaitResult::Timeout;
      // The event only hints: a release between the test and the wait is
      // seen at the next round at the latest.
      DWORD step = timeout_ms == kInfinite || left_ms > 20 ? 20 : static_cast<DWORD>(left_ms);
      if (WaitForSingleObject(wake_, step) == WAIT_FAILED) return WaitResult::Failed;
    }
  }

  bool release(int32_t count, int32_t* previous) override {
    if (count != 1) return false;
    uint64_t cur = word_->holder.load();
    do {
      if (cur == kFree) return false;  // would pass the maximum
    } while (!word_->holder.compare_exchange_weak(cur, kFree));
    if (previous) *previous = 0;
    SetEvent(wake_);
    return true;
  }

  uint64_t holder() const override {
    uint64_t h = word_->holder.load();
    return h == kNobody ? 0 : h;
  }

  bool release_if_holder_dead() override {
    uint64_t cur = word_->holder.load();
    if (cur == kFree || cur == kNobody || process_alive(cur)) return false;
    if (!word_->holder.compare_exchange_strong(cur, kFree)) return false;
    SetEvent(wake_);
    return true;
  }

 private:
  HANDLE map_;
  SharedWord* word_;
  HANDLE wake_;
};

// Opens (create: or creates) the word and the event of `name`.
std::unique_ptr<Semaphore> attach_holder(std::string_view name, bool create, int32_t initial,
                                         bool* existed) {
  vplat_impl::OwnerOnly mine;
  const std::wstring base = vplat_impl::kernel_name(name, "sem");
  HANDLE map = vplat_impl::open_fault() ? nullptr
               : create ? CreateFileMappingW(INVALID_HANDLE_VALUE, mine.get(), PAGE_READWRITE, 0,
                                             sizeof(SharedWord), base.c_str())
                        : OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, base.c_str());
  if (map == nullptr) return nullptr;
  const bool was_there = !create || GetLastError() == ERROR_ALREADY_EXISTS;
  auto* word = vplat_impl::map_fault() ? nullptr
                                       : static_cast<SharedWord*>(MapViewOfFile(
                                             map, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(SharedWord)));
  HANDLE wake = word != nullptr && !vplat_impl::open_fault()
                    ? CreateEventW(mine.get(), FALSE, FALSE, (base + L".wake").c_str())
                    : nullptr;
  if (wake == nullptr) {
    if (word != nullptr) UnmapViewOfFile(word);
    CloseHandle(map);
    return nullptr;
  }
  if (!was_there) {
    word->holder.store(initial >= 1 ? kFree : kNobody);
    word->ready.store(1);
  } else {
    // The creator sets the word right after it made the section.
    for (int i = 0; word->ready.load() == 0; ++i) {
      if (i == 1000) {
        UnmapViewOfFile(word);
        CloseHandle(map);
        CloseHandle(wake);
        return nullptr;
      }
      Sleep(1);
    }
  }
  if (existed) *existed = was_there;
  try {
    return std::make_unique<HolderSemaphore>(map, word, wake);
  } catch (...) {
    UnmapViewOfFile(word);
    CloseHandle(map);
    CloseHandle(wake);
    return nullptr;
  }
}

std::unique_ptr<Semaphore> wrap(HANDLE h) {
  if (h == nullptr) return nullptr;
  try {
    return std::make_unique<KernelSemaphore>(h);
  } catch (...) {
    CloseHandle(h);
    return nullptr;
  }
}

}  // namespace

std::unique_ptr<Semaphore> create_semaphore(int32_t initial, int32_t maximum) {
  if (maximum <= 0 || initial < 0 || initial > maximum) return nullptr;
  return wrap(CreateSemaphoreW(nullptr, initial, maximum, nullptr));
}

namespace {

// Called under the name's creation lock.
std::unique_ptr<Semaphore> create_named_locked(std::string_view name, int32_t initial,
                                               int32_t maximum, bool* existed) {
  const std::wstring kernel = vplat_impl::kernel_name(name, "ksem");
  if (maximum == 1) {
    if (HANDLE k = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, kernel.c_str())) {
      if (existed) *existed = true;
      return wrap(k);
    }
    return attach_holder(name, true, initial, existed);
  }
  if (auto s = attach_holder(name, false, 0, nullptr)) {
    if (existed) *existed = true;
    return s;
  }
  vplat_impl::OwnerOnly mine;
  HANDLE h = vplat_impl::open_fault()
                 ? nullptr
                 : CreateSemaphoreW(mine.get(), initial, maximum, kernel.c_str());
  if (h != nullptr && existed) *existed = GetLastError() == ERROR_ALREADY_EXISTS;
  return wrap(h);
}

}  // namespace

std::unique_ptr<Semaphore> create_named_semaphore(std::string_view name, int32_t initial,
                                                  int32_t maximum, bool* existed) {
  if (existed) *existed = false;
  if (maximum <= 0 || initial < 0 || initial > maximum) return nullptr;
  // One name is one semaphore, with its creator's counts. The two kinds are
  // different kernel objects: a creator looks for the other kind first,
  // under a lock of the name, or two creators with different maxima would
  // both take "the" semaphore.
  vplat_impl::OwnerOnly mine;
  HANDLE lock =
      vplat_impl::open_fault()
          ? nullptr
          : CreateMutexW(mine.get(), FALSE, vplat_impl::kernel_name(name, "semlock").c_str());
  if (lock == nullptr) return nullptr;
  const DWORD got = WaitForSingleObject(lock, 10000);
  if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) {  // abandoned by a killed creator: ours
    CloseHandle(lock);
    return nullptr;
  }
  auto s = create_named_locked(name, initial, maximum, existed);
  ReleaseMutex(lock);
  CloseHandle(lock);
  return s;
}

std::unique_ptr<Semaphore> open_named_semaphore(std::string_view name) {
  if (auto s = attach_holder(name, false, 0, nullptr)) return s;
  if (vplat_impl::open_fault()) return nullptr;
  return wrap(
      OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, vplat_impl::kernel_name(name, "ksem").c_str()));
}

}  // namespace vplat
