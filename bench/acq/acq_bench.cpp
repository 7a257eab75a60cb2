// Acquisition figures against simulated boards (unpaced unless said):
//  1. background throughput, drained with Ainscan_buff from another thread,
//     every sample checked, next to the kit's raw rate with 64 queued reads;
//  2. a blocking Ainscan of 2^20 samples next to the same raw rate;
//  3. a paced background scan at 250000 samples/s for 10 s: CPU time of this
//     process per second of acquisition (the boards run in a vantrel-sim
//     daemon, so the figure is the library's alone);
//  4. peak resident growth during that scan next to ring + 128 KiB + 2 MiB.
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <vantrel/platform/platform.h>
#include <vantrel/sim.h>
#include <vantrel/usbkit.h>

namespace {

using S = int16_t;
using U = uint16_t;
using Clock = std::chrono::steady_clock;
using ScanFn = S (*)(U, U, U, U, const U*, uint32_t, const uint32_t*, U, void*, U, U, U);
using BuffFn = S (*)(U*, uint32_t*, U*, int32_t, U, U);
using StopFn = S (*)(U, U, U);
constexpr U kBt = 300;
constexpr U kScanBg = 0x0010 | 0x2000;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void put16(uint8_t* b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v & 0xFF);
}

bool vendor(usbkit::ControlEndpoint& c, uint8_t request, uint8_t* data, int32_t len) {
  c.target = usbkit::ControlEndpoint::Target::Device;
  c.req_type = usbkit::ControlEndpoint::ReqType::Vendor;
  c.direction = usbkit::ControlEndpoint::Direction::ToDevice;
  c.req_code = request;
  c.value = c.index = 0;
  c.set_timeout(4000);
  return c.transfer(data, len);
}

// The kit alone: a background scan command, then 64 queued 2048-byte reads
// kept queued until `bytes` arrived. MB/s.
double raw_rate(uint64_t bytes) {
  auto dev = usbkit::create_device(vsim::interface_guid_of(vsim::Profile::Tavix));
  if (!dev->is_open()) return 0;
  usbkit::Endpoint& in = *dev->bulk_in();
  usbkit::ControlEndpoint& ctl = *dev->control();
  uint8_t block[60] = {};
  put16(block, 0, 12);
  put16(block, 10, 2);
  put16(block, 44, 0x7FFF);
  put16(block, 46, 0xFFFF);
  put16(block, 50, 50000);
  put16(block, 52, kScanBg);
  if (!vendor(ctl, 0xB0, block, 60)) return 0;
  std::vector<uint8_t> storage(64 * 2048);
  std::vector<usbkit::Transfer*> slots(64);
  for (int i = 0; i < 64; ++i) slots[i] = in.begin_read(storage.data() + i * 2048, 2048);
  uint64_t got = 0;
  const auto t0 = Clock::now();
  for (int d = 0; got < bytes; d = (d + 1) % 64) {
    if (!in.wait(slots[d], 5000)) break;
    int32_t len = 2048;
    if (!in.finish(slots[d], len)) break;
    got += uint32_t(len);
    slots[d] = in.begin_read(storage.data() + d * 2048, 2048);
  }
  const double s = seconds_since(t0);
  vendor(ctl, 0xB1, nullptr, 0);
  in.abort_pipe();
  for (auto* t : slots) {
    int32_t len = 0;
    if (t != nullptr && in.wait(t, 1000)) in.finish(t, len);
  }
  return double(got) / 1e6 / s;
}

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

void ramp_and_constant(vsim::Control& sim, int id, uint32_t hz) {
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

struct Lib {
  void* h = nullptr;
  explicit Lib(const std::string& path) : h(dlopen(path.c_str(), RTLD_NOW)) {}
  ~Lib() {
    if (h) dlclose(h);
  }
  template <class F>
  F fn(const char* n) { return reinterpret_cast<F>(dlsym(h, n)); }
};

struct Drained {
  double seconds = 0;
  uint64_t samples = 0, bad = 0;
  S status = 0;
};

// Background scan of `scans` x 2 channels, drained by another thread.
Drained background(Lib& lib, uint32_t scans, uint32_t hz) {
  Drained r;
  const U gains[16] = {};
  const auto t0 = Clock::now();
  r.status = lib.fn<ScanFn>("Ainscan")(0, 0, 2, 2, gains, scans, &hz, kScanBg, nullptr, 1, kBt, 0);
  if (r.status != 0) return r;
  std::thread drain([&] {
    Checker chk;
    chk.constant_code = U(std::lround(1.0 / 20.0 * 65536.0));
    std::vector<U> buf(16384);
    auto read = lib.fn<BuffFn>("Ainscan_buff");
    while (chk.seen < uint64_t(scans) * 2) {
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(buf.size(), uint64_t(scans) * 2 - chk.seen));
      U ended = 0;
      const S s = read(buf.data(), &n, &ended, 0, kBt, 0);
      chk.take(buf.data(), n);
      if (s != 0 || ended) {
        r.status = s;
        break;
      }
    }
    r.samples = chk.seen;
    r.bad = chk.bad;
  });
  drain.join();
  r.seconds = seconds_since(t0);
  lib.fn<StopFn>("StopScan")(0, kBt, 0);
  return r;
}

long rss_kib(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int run_system(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : VANTREL_LIB_DIR;
  const std::string simexe = argc > 2 ? argv[2] : VANTREL_SIM_EXE;
  const std::string lib_path = dir + "/libtavix.so";

  // ---- 1 and 2: in-process simulator, unpaced
  {
    const std::string ns = "acqb" + std::to_string(getpid());
    setenv("VANTREL_NAMESPACE", ns.c_str(), 1);
    auto sim = vsim::Simulator::start();
    vsim::BoardSpec spec;
    const int id = sim->add_board(spec);
    sim->set_unpaced(id, true);
    ramp_and_constant(*sim, id, 125000);
    const uint64_t raw_bytes = 64ull << 20;
    const double raw = raw_rate(raw_bytes);
    std::printf("raw kit, 64 queued 2048-byte reads: %.1f MB/s\n", raw);

    Lib lib(lib_path);
    if (lib.h == nullptr) {
      std::printf("cannot load %s\n", lib_path.c_str());
      return 1;
    }
    const uint32_t scans = 16u << 20;  // 2 x 16 Mi samples, 64 MiB
    const Drained d = background(lib, scans, 125000);
    const double bg = double(d.samples) * 2 / 1e6 / d.seconds;
    std::printf("1. background + Ainscan_buff: %.1f MB/s = %.2f x raw; %llu samples, %llu wrong, "
                "%llu missing, status %d\n",
                bg, bg / raw, (unsigned long long)d.samples, (unsigned long long)d.bad,
                (unsigned long long)(uint64_t(scans) * 2 - d.samples), d.status);

    const uint32_t bscans = 1u << 19;  // 2^20 samples
    std::vector<U> m(size_t(bscans) * 2);
    const U gains[16] = {};
    uint32_t hz = 125000;
    const auto t0 = Clock::now();
    const S s = lib.fn<ScanFn>("Ainscan")(0, 0, 2, 2, gains, bscans, &hz, 0x0010, m.data(), 1, kBt, 0);
    const double secs = seconds_since(t0);
    Checker chk;
    chk.constant_code = U(std::lround(1.0 / 20.0 * 65536.0));
    chk.take(m.data(), uint32_t(m.size()));
    const double bl = double(m.size()) * 2 / 1e6 / secs;
    std::printf("2. blocking Ainscan of %zu samples: %.1f MB/s = %.2f x raw; %llu wrong, status %d\n",
                m.size(), bl, bl / raw, (unsigned long long)chk.bad, s);
  }

  // ---- 3 and 4: paced, boards in a daemon
  {
    const std::string ns = "acqd" + std::to_string(getpid());
    setenv("VANTREL_NAMESPACE", ns.c_str(), 1);
    if (run_system(simexe + " start --board tavix") != 0) {
      std::printf("3./4. skipped: %s start failed\n", simexe.c_str());
      return 0;
    }
    {
      auto ctl = vsim::connect_daemon();
      const int id = ctl && !ctl->list().empty() ? ctl->list().front().id : -1;
      if (id >= 0) ramp_and_constant(*ctl, id, 125000);
      Lib lib(lib_path);
      // 250000 samples/s for 10 s, rounded up to whole transfers: the board
      // holds a partial last transfer of a background scan.
      const uint32_t hz = 125000, scans = (hz * 10 + 511) / 512 * 512;
      const long rss0 = rss_kib("VmRSS:");
      std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak from here
      const double cpu0 = cpu_seconds();
      const Drained d = background(lib, scans, hz);
      const double cpu = cpu_seconds() - cpu0;
      const long peak = rss_kib("VmHWM:");
      const double ring_kib = 2.0 * 2 * scans / 1024;
      std::printf("3. paced 250000 samples/s for %.1f s: CPU %.3f s = %.2f %% of a core; %llu "
                  "samples, %llu wrong, %llu missing, status %d\n",
                  d.seconds, cpu, 100 * cpu / d.seconds, (unsigned long long)d.samples,
                  (unsigned long long)d.bad, (unsigned long long)(uint64_t(scans) * 2 - d.samples),
                  d.status);
      std::printf("4. peak RSS growth %ld KiB; bound ring %.0f + 128 + 2048 KiB = %.0f KiB (%s)\n",
                  peak - rss0, ring_kib, ring_kib + 128 + 2048,
                  double(peak - rss0) <= ring_kib + 128 + 2048 ? "within" : "over");
    }
    run_system(simexe + " stop");
  }
  return 0;
}
