// Semaphores are a count word and a futex: no lock is held at any moment,
// so a process killed anywhere in a wait or a release cannot wedge the
// others (a process-shared condition variable can be left hanging by a
// waiter that dies). A named semaphore of maximum 1 keeps, instead of its
// count, the key of the process that took it: a count lost with a killed
// holder can then be given back.
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <new>

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "posix_internal.h"
#include "vantrel/platform/platform.h"

namespace vplat {
namespace {

// All accesses are sequentially consistent: a waiter announces itself and
// then reads the count, a releaser writes the count and then reads the
// waiters; weaker orders would let both miss each other and lose the wake.
struct SemCell {
  std::atomic<int32_t> count;
  std::atomic<uint32_t> waiters;  // may overcount after a waiter died: only costs a wake
  int32_t maximum;
};
static_assert(std::atomic<int32_t>::is_always_lock_free && sizeof(std::atomic<int32_t>) == 4);

long futex_call(int32_t* word, int op, int32_t val, const timespec* abs) {
  return syscall(SYS_futex, word, op, val, abs, nullptr, FUTEX_BITSET_MATCH_ANY);
}

// Takes a count, or leaves in *seen the value a futex wait expects.
bool try_take(SemCell& c, int32_t* seen) {
  int32_t n = c.count.load();
  while (n > 0) {
    if (c.count.compare_exchange_weak(n, n - 1)) return true;
  }
  *seen = 0;
  return false;
}
int32_t* futex_word(SemCell& c) { return reinterpret_cast<int32_t*>(&c.count); }

// Named, maximum 1: the holder's key (0 while free) is the count. The take
// and the record are one compare-and-swap, so a holder can never die taken
// but unrecorded. The futex waits on the half that holds the pid, which
// differs between free (0) and every taken value.
struct HeldCell {
  std::atomic<uint64_t> holder;
  std::atomic<uint32_t> waiters;
};
static_assert(std::atomic<uint64_t>::is_always_lock_free && sizeof(std::atomic<uint64_t>) == 8);
// Taken by nobody in particular (created with count 0, or the own key is
// unknown): never given back as a dead holder's. Its pid half is not 0.
constexpr uint64_t kNoHolder = ~uint64_t{0};

int32_t* futex_word(HeldCell& c) {
  return reinterpret_cast<int32_t*>(&c.holder) +
         (std::endian::native == std::endian::little ? 0 : 1);
}

bool try_take(HeldCell& c, int32_t* seen) {
  uint64_t key = current_process_key();
  if (key == 0) key = kNoHolder;
  uint64_t cur = 0;
  if (c.holder.compare_exchange_strong(cur, key)) return true;
  *seen = static_cast<int32_t>(static_cast<uint32_t>(pid_of_key(cur)));
  return false;
}

template <class Cell>
WaitResult cell_wait(Cell& c, uint32_t timeout_ms, bool shared) {
  int32_t seen = 0;
  if (try_take(c, &seen)) return WaitResult::Signaled;
  if (timeout_ms == 0) return WaitResult::Timeout;
  timespec deadline = vplat_impl::monotonic_deadline(timeout_ms);
  const timespec* abs = timeout_ms == kInfinite ? nullptr : &deadline;
  // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time.
  int op = FUTEX_WAIT_BITSET | (shared ? 0 : FUTEX_PRIVATE_FLAG);
  c.waiters.fetch_add(1);
  WaitResult result = WaitResult::Failed;
  for (;;) {
    if (try_take(c, &seen)) {
      result = WaitResult::Signaled;
      break;
    }
    if (futex_call(futex_word(c), op, seen, abs) == 0) continue;
    int e = errno;
    if (e == EAGAIN || e == EINTR) continue;
    if (e == ETIMEDOUT) {
      result = try_take(c, &seen) ? WaitResult::Signaled : WaitResult::Timeout;
      break;
    }
    break;
  }
  c.waiters.fetch_sub(1);
  return result;
}

template <class Cell>
void wake(Cell& c, int32_t n, bool shared) {
  if (c.waiters.load() != 0)
    futex_call(futex_word(c), FUTEX_WAKE | (shared ? 0 : FUTEX_PRIVATE_FLAG), n, nullptr);
}

bool cell_release(SemCell& c, int32_t n, int32_t* previous, bool shared) {
  if (n <= 0) return false;
  int32_t cur = c.count.load();
  do {
    if (cur < 0 || cur > c.maximum || n > c.maximum - cur) return false;
  } while (!c.count.compare_exchange_weak(cur, cur + n));
  if (previous) *previous = cur;
  wake(c, n, shared);
  return true;
}

// Like any semaphore's, a release need not come from the holder.
bool cell_release(HeldCell& c, int32_t n, int32_t* previous) {
  if (n != 1) return false;
  uint64_t cur = c.holder.load();
  do {
    if (cur == 0) return false;
  } while (!c.holder.compare_exchange_weak(cur, 0));
  if (previous) *previous = 0;
  wake(c, 1, true);
  return true;
}

// The compare-and-swap frees only the dead holder's count: one taken since
// by a live process carries another key.
bool release_if_dead(HeldCell& c) {
  uint64_t cur = c.holder.load();
  if (cur == 0 || cur == kNoHolder || process_alive(cur)) return false;
  if (!c.holder.compare_exchange_strong(cur, 0)) return false;
  wake(c, 1, true);
  return true;
}

bool counts_valid(int32_t initial, int32_t maximum) {
  return maximum > 0 && initial >= 0 && initial <= maximum;
}

class LocalSemaphore final : public Semaphore {
 public:
  LocalSemaphore(int32_t initial, int32_t maximum) {
    cell_.count.store(initial);
    cell_.waiters.store(0);
    cell_.maximum = maximum;
  }
  WaitResult wait(uint32_t timeout_ms) override { return cell_wait(cell_, timeout_ms, false); }
  bool release(int32_t count, int32_t* previous) override {
    return cell_release(cell_, count, previous, false);
  }

 private:
  SemCell cell_;
};

constexpr uint32_t kSemMagic = 0x564d5332;  // "VMS2": with the holder cell

struct SemImage {
  std::atomic<uint32_t> magic;
  uint32_t reserved;
  SemCell cell;   // maximum above 1
  HeldCell held;  // maximum 1
};

class NamedSemaphore final : public Semaphore {
 public:
  ~NamedSemaphore() override {
    if (image_) munmap(image_, sizeof(SemImage));
  }
  // Null image on failure; `existed` tells whether other holders had it.
  bool open(std::string_view name, int32_t initial, int32_t maximum,
            vplat_impl::NamedFile::Mode mode, bool* existed) {
    bool alone = false;
    if (!file_.attach(name, ".sem", mode, &alone)) return false;
    int fd = file_.fd();
    if (alone) {
      if (vplat_impl::sized(fd, 0) != 0 || vplat_impl::sized(fd, sizeof(SemImage)) != 0)
        return false;
    } else {
      struct stat st {};
      if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(SemImage))) return false;
    }
    void* p =
        vplat_impl::mapped(nullptr, sizeof(SemImage), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return false;
    auto* img = static_cast<SemImage*>(p);
    if (alone) {
      img->cell.maximum = maximum;
      img->cell.count.store(initial);
      img->cell.waiters.store(0);
      img->held.holder.store(initial > 0 ? 0 : kNoHolder);
      img->held.waiters.store(0);
      img->magic.store(kSemMagic);
    } else if (img->magic.load(std::memory_order_acquire) != kSemMagic || img->cell.maximum <= 0) {
      munmap(p, sizeof(SemImage));
      return false;
    }
    file_.done_init();
    image_ = img;
    if (existed) *existed = !alone;
    return true;
  }
  WaitResult wait(uint32_t timeout_ms) override {
    return held() ? cell_wait(image_->held, timeout_ms, true)
                  : cell_wait(image_->cell, timeout_ms, true);
  }
  bool release(int32_t count, int32_t* previous) override {
    return held() ? cell_release(image_->held, count, previous)
                  : cell_release(image_->cell, count, previous, true);
  }
  uint64_t holder() const override {
    if (!held()) return 0;
    const uint64_t key = image_->held.holder.load();
    return key == kNoHolder ? 0 : key;
  }
  bool release_if_holder_dead() override { return held() && release_if_dead(image_->held); }

 private:
  bool held() const { return image_->cell.maximum == 1; }
  vplat_impl::NamedFile file_;
  SemImage* image_ = nullptr;
};

std::unique_ptr<Semaphore> open_named(std::string_view name, int32_t initial, int32_t maximum,
                                      vplat_impl::NamedFile::Mode mode, bool* existed) {
  std::unique_ptr<NamedSemaphore> s(new (std::nothrow) NamedSemaphore);
  if (!s || !s->open(name, initial, maximum, mode, existed)) return nullptr;
  return s;
}

}  // namespace

std::unique_ptr<Semaphore> create_semaphore(int32_t initial, int32_t maximum) {
  if (!counts_valid(initial, maximum)) return nullptr;
  return std::unique_ptr<Semaphore>(new (std::nothrow) LocalSemaphore(initial, maximum));
}

std::unique_ptr<Semaphore> create_named_semaphore(std::string_view name, int32_t initial,
                                                  int32_t maximum, bool* existed) {
  if (!counts_valid(initial, maximum)) return nullptr;
  return open_named(name, initial, maximum, vplat_impl::NamedFile::Mode::CreateOrOpen, existed);
}

std::unique_ptr<Semaphore> open_named_semaphore(std::string_view name) {
  return open_named(name, 0, 1, vplat_impl::NamedFile::Mode::OpenExisting, nullptr);
}

}  // namespace vplat
