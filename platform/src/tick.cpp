// The 32-bit millisecond tick over the system's monotonic clock.
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "internal.h"

namespace vplat {
namespace {

// Added to the monotonic milliseconds. VANTREL_TICK_START (decimal) makes the
// tick read that value when the library loads, so that a test process can
// put the wrap a few hundred milliseconds ahead.
std::atomic<uint32_t> g_tick_offset{0};

uint32_t monotonic_ms32() { return static_cast<uint32_t>(vplat_impl::monotonic_ns() / 1000000); }

struct TickStart {
  TickStart() {
    const char* v = std::getenv("VANTREL_TICK_START");
    if (v == nullptr || *v == '\0') return;
    char* end = nullptr;
    errno = 0;
    unsigned long long start = std::strtoull(v, &end, 0);
    if (errno == 0 && *end == '\0' && start <= 0xFFFFFFFFull)
      set_tick_origin(static_cast<uint32_t>(start));
  }
} g_tick_start;

}  // namespace

void set_tick_origin(uint32_t value) { g_tick_offset.store(value - monotonic_ms32()); }

uint32_t tick_ms() { return monotonic_ms32() + g_tick_offset.load(std::memory_order_relaxed); }

}  // namespace vplat
