// The performance counter, and the 1 ms timer period for the process's
// lifetime: Sleep and the waits keep to the millisecond only with it.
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

// Sleep and the waits keep to the millisecond only with a 1 ms period.
struct TimerPeriod {
  bool set = timeBeginPeriod(1) == TIMERR_NOERROR;
  ~TimerPeriod() {
    if (set) timeEndPeriod(1);
  }
} g_period;

}  // namespace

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
