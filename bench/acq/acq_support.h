// What the acquisition benchmarks share: the drivers' scan calls, a
// checkable pair of signals, and readings of this process's resources.
#pragma once

#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include <vantrel/driver.h>
#include <vantrel/sim.h>

namespace acqb {

using S = int16_t;
using U = uint16_t;
using Clock = std::chrono::steady_clock;
constexpr U kBt = 300;
constexpr U kScanBg = vtl::mode::kModeScan | vtl::mode::kModeBackground;

// Channel 0 is a ramp of 4 codes per scan, channel 1 a constant: every
// sample can be checked without knowing when the scan started.
struct Checker {
  uint64_t bad = 0, seen = 0;
  int32_t prev = 0;
  bool first = true;
  U constant_code = 0;
  void take(const U* v, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i, ++seen) {
      if (seen % 2 == 1) {
        bad += v[i] != constant_code;
        continue;
      }
      const int32_t c = static_cast<int16_t>(v[i]);
      if (!first) {
        const int32_t d = c - prev;
        bad += !((d >= 3 && d <= 5) || d < -50000);
      }
      first = false;
      prev = c;
    }
  }
};

inline void ramp_and_constant(vsim::Control& sim, int id, uint32_t hz) {
  vsim::Signal ramp;
  ramp.kind = vsim::Signal::Kind::Ramp;
  ramp.amplitude = 9.0;
  ramp.frequency = 4.0 * hz / (18.0 / 20.0 * 65536.0);
  sim.set_signal(id, 0, ramp);
  vsim::Signal c;
  c.kind = vsim::Signal::Kind::Constant;
  c.offset = 1.0;
  sim.set_signal(id, 1, c);
}

inline vtl_driver_proc dl_resolve(void* lib, const char* symbol) {
  return reinterpret_cast<vtl_driver_proc>(dlsym(lib, symbol));
}

struct Lib {
  void* h = nullptr;
  vtl_driver_exports x{};  // the library's exports, by the interface table
  explicit Lib(const std::string& path) : h(dlopen(path.c_str(), RTLD_NOW)) {
    if (h) vtl_driver_bind(&x, dl_resolve, h);
  }
  ~Lib() {
    if (h) dlclose(h);
  }
};

inline long rss_kib(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

inline double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}  // namespace acqb
