#include <atomic>
#include <cerrno>
#include <cstdlib>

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
  int64_t t = monotonic_ns() + static_cast<int64_t>(ms) * 1000000;
  return timespec{static_cast<time_t>(t / 1000000000), static_cast<long>(t % 1000000000)};
}

}  // namespace vplat_impl

namespace vplat {
namespace {

// Added to the monotonic milliseconds. VANTREL_TICK_START (decimal) makes the
// tick read that value when the library loads, so that a test process can
// put the wrap a few hundred milliseconds ahead.
std::atomic<uint32_t> g_tick_offset{0};

uint32_t monotonic_ms32() { return static_cast<uint32_t>(vplat_impl::monotonic_ns() / 1000000); }

__attribute__((constructor)) void read_tick_start() {
  const char* v = std::getenv("VANTREL_TICK_START");
  if (v == nullptr || *v == '\0') return;
  char* end = nullptr;
  errno = 0;
  unsigned long long start = std::strtoull(v, &end, 0);
  if (errno == 0 && *end == '\0' && start <= 0xFFFFFFFFull)
    set_tick_origin(static_cast<uint32_t>(start));
}

}  // namespace

void set_tick_origin(uint32_t value) { g_tick_offset.store(value - monotonic_ms32()); }

uint32_t tick_ms() { return monotonic_ms32() + g_tick_offset.load(std::memory_order_relaxed); }

bool perf_counter(int64_t* value) {
  if (value == nullptr) return false;
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;
  *value = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  return true;
}

bool perf_frequency(int64_t* per_second) {
  if (per_second == nullptr) return false;
  *per_second = 1000000000;
  return true;
}

void sleep_ms(uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace vplat
