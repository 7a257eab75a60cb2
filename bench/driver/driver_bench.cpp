// Cost of the driver's call frame: an uncontended board guard, and one
// Get_last_error round trip next to the kit's raw round trip of the same
// bytes (60-byte vendor request, 4-byte bulk read) on the same board.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <chrono>
#include <vector>
#include <memory>
#include <string>

#include <vantrel/platform/platform.h>
#include <vantrel/platform/trace.h>
#include <vantrel/sim.h>
#include <vantrel/usbkit_wire.h>
#include <vantrel/usbkit.h>

#include "core.h"  // with the exports' declarations (vantrel/driver.h)

namespace {

struct Bench {
  std::unique_ptr<vsim::Simulator> sim;
  Bench() {
    const std::string ns = "drvbench" + std::to_string(getpid());
    setenv("VANTREL_NAMESPACE", ns.c_str(), 1);
    sim = vsim::Simulator::start();
    if (!sim || sim->add_board({}) < 0 || drv::process_attach() != drv::kOk) {
      std::fprintf(stderr, "set-up failed (simulator or attach)\n");
      std::exit(1);
    }
  }
  ~Bench() { drv::process_detach(); }
};
Bench* g_bench = nullptr;

void BM_GuardAcquireRelease(benchmark::State& state) {
  if (drv::BoardGuard first; first.acquire(profile::kBoardType, 0) != drv::kOk)
    state.SkipWithError("guard");
  for (auto _ : state) {
    drv::BoardGuard guard;
    const drv::Status s = guard.acquire(profile::kBoardType, 0);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_GuardAcquireRelease);

// The trace frame every export opens, with the trace off (VANTREL_DEBUG
// unset): what each call pays for the trace it does not write.
void BM_ExportTraceOff(benchmark::State& state) {
  vplat::set_trace_level(0);
  uint16_t board = 0, type = profile::kBoardType;
  uint16_t* value = &board;
  for (auto _ : state) {
    benchmark::DoNotOptimize(value);
    VTL_TRACE_EXPORT(value, type, board);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ExportTraceOff);

// The same bytes through the kit alone: command block 37, 4-byte reply.
class RawRoundTrip {
 public:
  RawRoundTrip() : dev_(usbkit::create_device(profile::kDeviceGuid)) {
    if (!dev_->is_open() || dev_->control() == nullptr || dev_->bulk_in() == nullptr) return;
    usbkit::ControlEndpoint& c = *dev_->control();
    c.target = usbkit::ControlEndpoint::Target::Device;
    c.req_type = usbkit::ControlEndpoint::ReqType::Vendor;
    c.direction = usbkit::ControlEndpoint::Direction::ToDevice;
    c.req_code = 0xB0;
    c.set_timeout(4060);
    dev_->bulk_in()->set_timeout(4004);
    ok_ = true;
  }
  bool ok() const { return ok_; }
  bool once() {
    auto bytes = block_.bytes();
    int32_t n = 60, r = 4;
    return dev_->control()->transfer(bytes.data(), n) && dev_->bulk_in()->transfer(reply_, r) &&
           r == 4;
  }

 private:
  std::unique_ptr<usbkit::Device> dev_;
  drv::CommandBlock block_{37};
  uint8_t reply_[4] = {};
  bool ok_ = false;
};

bool library_once() {
  uint16_t value = 0;
  return Get_last_error(&value, 0, 0, profile::kBoardType, 0) == 0;
}

void BM_GetLastError(benchmark::State& state) {
  for (auto _ : state) {
    if (!library_once()) {
      state.SkipWithError("Get_last_error");
      break;
    }
  }
}
BENCHMARK(BM_GetLastError)->UseRealTime();

void BM_KitRawRoundTrip(benchmark::State& state) {
  RawRoundTrip raw;
  if (!raw.ok()) {
    state.SkipWithError("device");
    return;
  }
  for (auto _ : state) {
    if (!raw.once()) {
      state.SkipWithError("transfer");
      break;
    }
  }
}
BENCHMARK(BM_KitRawRoundTrip)->UseRealTime();

// The ratio from alternating rounds, so that a busy machine weighs on both
// sides alike; medians of the rounds.
template <class F>
double round_us(F&& once, int n) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i)
    if (!once()) return -1;
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
         n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void print_ratio() {
  RawRoundTrip raw;
  if (!raw.ok()) return;
  std::vector<double> lib_us, raw_us;
  for (int round = 0; round < 31; ++round) {
    lib_us.push_back(round_us(library_once, 200));
    raw_us.push_back(round_us([&] { return raw.once(); }, 200));
  }
  const double lib = median(lib_us), kit = median(raw_us);
  std::printf("round trip, median of 31 alternating rounds: Get_last_error %.2f us, kit %.2f us\n",
              lib, kit);
  std::printf("ratio %.3f: the library adds %.1f %% (goal < 10 %%)\n", lib / kit,
              (lib / kit - 1.0) * 100.0);
  // The trace frame with the trace off, against the same round trip.
  vplat::set_trace_level(0);
  uint16_t board = 0;
  uint16_t* value = &board;
  const int n = 10000000;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    benchmark::DoNotOptimize(value);
    VTL_TRACE_EXPORT(value, board);
    benchmark::ClobberMemory();
  }
  const double trace_ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / n;
  std::printf("trace off: %.2f ns per export, %.4f %% of the round trip (goal < 0.1 %%): %s\n",
              trace_ns, trace_ns / (lib * 1000.0) * 100.0,
              trace_ns / (lib * 1000.0) < 0.001 ? "MET" : "NOT MET");
  // The fault injection's test at each send, receive and mapping, off
  // (VANTREL_FAULT unset): a round trip makes a handful; eight are counted.
  const auto f0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(vplat::fault_now(vplat::FaultCall::Send));
  const double fault_ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - f0).count() / n;
  std::printf(
      "fault checks off: %.2f ns each, 8 of them %.4f %% of the round trip (goal < 0.1 %%): %s\n",
      fault_ns, 8 * fault_ns / (lib * 1000.0) * 100.0,
      8 * fault_ns / (lib * 1000.0) < 0.001 ? "MET" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
  {
    Bench bench;
    g_bench = &bench;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    print_ratio();
    benchmark::Shutdown();
    g_bench = nullptr;
  }
  // The namespace's runtime folder (boards, shared state) goes with the run.
  std::error_code ec;
  std::filesystem::remove_all(vplat::runtime_dir(), ec);
  std::filesystem::remove_all(usbkit::wire::runtime_dir(), ec);
  return 0;
}
