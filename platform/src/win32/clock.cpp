// The performance counter, and the 1 ms timer period for the process's
// lifetime: Sleep and the waits keep to the millisecond only with it.
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "win32_internal.h"

namespace vplat_impl {
namespace {
int64_t counter_frequency() {
  static const int64_t f = [] {
    LARGE_INTEGER v;
    return QueryPerformanceFrequency(&v) && v.QuadPart > 0 ? v.QuadPart : int64_t{1};
  }();
  return f;
}
}  // namespace

int64_t monotonic_ns() {
  LARGE_INTEGER v;
  QueryPerformanceCounter(&v);
  const int64_t f = counter_frequency();
  return v.QuadPart / f * 1000000000 + v.QuadPart % f * 1000000000 / f;
}

}  // namespace vplat_impl

namespace vplat {
namespace {

std::atomic<uint32_t> g_tick_offset{0};

uint32_t monotonic_ms32() { return static_cast<uint32_t>(vplat_impl::monotonic_ns() / 1000000); }

struct TimerPeriod {
  bool set = false;
  TimerPeriod() {
    set = timeBeginPeriod(1) == TIMERR_NOERROR;
    // VANTREL_TICK_START (decimal) makes the tick read that value at load.
    const char* v = std::getenv("VANTREL_TICK_START");
    if (v == nullptr || *v == '\0') return;
    char* end = nullptr;
    errno = 0;
    unsigned long long start = std::strtoull(v, &end, 0);
    if (errno == 0 && *end == '\0' && start <= 0xFFFFFFFFull)
      set_tick_origin(static_cast<uint32_t>(start));
  }
  ~TimerPeriod() {
    if (set) timeEndPeriod(1);
  }
};
TimerPeriod g_period;

}  // namespace

void set_tick_origin(uint32_t value) { g_tick_offset.store(value - monotonic_ms32()); }

uint32_t tick_ms() { return monotonic_ms32() + g_tick_offset.load(std::memory_order_relaxed); }

bool perf_counter(int64_t* value) {
  if (value == nullptr) return false;
  LARGE_INTEGER v;
  if (!QueryPerformanceCounter(&v)) return false;
  *value = v.QuadPart;
  return true;
}

bool perf_frequency(int64_t* per_second) {
  if (per_second == nullptr) return false;
  LARGE_INTEGER v;
  if (!QueryPerformanceFrequency(&v) || v.QuadPart <= 0) return false;
  *per_second = v.QuadPart;
  return true;
}

void sleep_ms(uint32_t ms) { Sleep(ms == kInfinite ? INFINITE : ms); }

}  // namespace vplat
