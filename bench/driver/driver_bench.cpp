// Cost of the driver's call frame: an uncontended board guard, and one
// Get_last_error round trip next to the kit's raw round trip of the same
// bytes (60-byte vendor request, 4-byte bulk read) on the same board.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <vantrel/sim.h>
#include <vantrel/usbkit.h>

#include "driver.h"

extern "C" int16_t Get_last_error(uint16_t*, uint16_t, uint16_t, uint16_t, uint16_t);

namespace {

struct Bench {
  std::unique_ptr<vsim::Simulator> sim;
  Bench() {
    const std::string ns = "drvbench" + std::to_string(getpid());
    setenv("VANTREL_NAMESPACE", ns.c_str(), 1);
    sim = vsim::Simulator::start();
    if (!sim || sim->add_board({}) < 0 || drv::process_attach() != 0) {
      std::fprintf(stderr, "set-up failed (simulator or attach)\n");
      std::exit(1);
    }
  }
  ~Bench() { drv::process_detach(); }
};
Bench* g_bench = nullptr;

void BM_GuardAcquireRelease(benchmark::State& state) {
  if (drv::guard_acquire(profile::kBoardType, 0) != 0) state.SkipWithError("guard");
  drv::guard_release(profile::kBoardType, 0);
  for (auto _ : state) {
    const drv::Status s = drv::guard_acquire(profile::kBoardType, 0);
    benchmark::DoNotOptimize(s);
    drv::guard_release(profile::kBoardType, 0);
  }
}
BENCHMARK(BM_GuardAcquireRelease);

void BM_GetLastError(benchmark::State& state) {
  uint16_t value = 0;
  for (auto _ : state) {
    if (Get_last_error(&value, 0, 0, profile::kBoardType, 0) != 0) {
      state.SkipWithError("Get_last_error");
      break;
    }
  }
}
BENCHMARK(BM_GetLastError)->UseRealTime();

void BM_KitRawRoundTrip(benchmark::State& state) {
  auto dev = usbkit::create_device(profile::kDeviceGuid);
  if (!dev->is_open() || dev->control() == nullptr || dev->bulk_in() == nullptr) {
    state.SkipWithError("device");
    return;
  }
  usbkit::ControlEndpoint& c = *dev->control();
  usbkit::Endpoint& in = *dev->bulk_in();
  c.target = usbkit::ControlEndpoint::Target::Device;
  c.req_type = usbkit::ControlEndpoint::ReqType::Vendor;
  c.direction = usbkit::ControlEndpoint::Direction::ToDevice;
  c.req_code = 0xB0;
  c.set_timeout(4060);
  in.set_timeout(4004);
  drv::CommandBlock block(37);
  uint8_t reply[4];
  for (auto _ : state) {
    int32_t n = 60;
    auto bytes = block.bytes();
    int32_t r = 4;
    if (!c.transfer(bytes.data(), n) || !in.transfer(reply, r) || r != 4) {
      state.SkipWithError("transfer");
      break;
    }
  }
}
BENCHMARK(BM_KitRawRoundTrip)->UseRealTime();

// Keeps each benchmark's time per iteration for the ratio printed at the end.
class Reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  Bench bench;
  g_bench = &bench;
  benchmark::Initialize(&argc, argv);
  Reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const double lib = rep.ns["BM_GetLastError/real_time"];
  const double raw = rep.ns["BM_KitRawRoundTrip/real_time"];
  if (lib > 0 && raw > 0)
    std::printf("Get_last_error / raw kit round trip: %.3f (library adds %.1f %%; goal < 10 %%)\n",
                lib / raw, (lib / raw - 1.0) * 100.0);
  benchmark::Shutdown();
  return 0;
}
