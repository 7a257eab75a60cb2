/*
 * Reads the monotonic clock as a single nanosecond count, for deadlines and for timing intervals,
 * and sleeps for whole milliseconds.
 */
#include <cerrno>

#include <time.h>

#include "posix_internal.h"
#include "vantrel/platform/platform.h"

namespace vplat_impl {

int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

timespec monotonic_deadline(uint32_t ms) {
  // Widened before multiplying: in 32 bits any ms above 4294 would wrap.
  int64_t t = monotonic_ns() + static_cast<int64_t>(ms) * 1000000;
  return timespec{static_cast<time_t>(t / 1000000000), static_cast<long>(t % 1000000000)};
}

}  // namespace vplat_impl

namespace vplat {

bool perf_counter(int64_t* value) {
  if (value == nullptr) return false;
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;
  *value = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  return true;
}

// Fixed, because perf_counter counts in nanoseconds; the two must change together.
bool perf_frequency(int64_t* per_second) {
  if (per_second == nullptr) return false;
  *per_second = 1000000000;
  return true;
}

void sleep_ms(uint32_t ms) {
  // 1500 ms becomes 1 s and 500000000 ns, as tv_nsec must stay below a full second.
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  // A signal leaves the unslept time in left, so the retry doesn't start the whole wait again.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace vplat
