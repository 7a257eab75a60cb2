// Cost of the raw-code conversion every scan sample goes through, and of one
// single conversion round trip (Ainf) against an in-process simulated board:
// the unit of the trigger wait's polling and of a calibration step (x100).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <vantrel/platform/platform.h>
#include <vantrel/sim.h>
#include <vantrel/usbkit_wire.h>

#include "io/io.h"
#include "state.h"

namespace {

void BM_CodeToValue(benchmark::State& state) {
  drv::load_config_defaults();
  std::vector<uint8_t> table(16 * 84, 0);
  if (state.range(0) != 0) {
    const int16_t on = 1;
    const float slope = 2.0f, offset = -1.0f;
    for (size_t ch = 0; ch < 16; ++ch) {
      std::memcpy(&table[ch * 84], &on, 2);
      std::memcpy(&table[ch * 84 + 8], &slope, 4);
      std::memcpy(&table[ch * 84 + 12], &offset, 4);
    }
    drv::set_sensor_table(table.data());
  }
  uint16_t code = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(drv::io::code_to_value(code, code & 3u, code & 15u, 0));
    ++code;
  }
  drv::set_sensor_table(nullptr);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CodeToValue)->Arg(0)->Arg(1)->ArgNames({"sensor_table"});

// The retrieval calls' block conversion of the same codes: a table per
// call, one vectorised loop.
void BM_CodesToValues(benchmark::State& state) {
  drv::load_config_defaults();
  std::vector<uint16_t> codes(16384);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint16_t>(i * 7919u);
  std::vector<float> values(codes.size());
  drv::io::ScalePosition positions[2] = {{0, 0}, {1, 3}};
  for (auto _ : state) {
    drv::io::codes_to_values(codes.data(), values.data(), static_cast<uint32_t>(codes.size()),
                             positions, 2, 0, 0);
    benchmark::DoNotOptimize(values.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(codes.size()));
}
BENCHMARK(BM_CodesToValues);

void BM_AinfRoundTrip(benchmark::State& state) {
  auto sim = vsim::Simulator::start();
  vsim::BoardSpec spec;
  spec.profile = vsim::Profile::Tavix;
  if (!sim || sim->add_board(spec) < 0) {
    state.SkipWithError("simulator");
    return;
  }
  void* lib = dlopen(VANTREL_LIB_DIR "/libtavix.so", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    state.SkipWithError("libtavix.so");
    return;
  }
  auto reset = reinterpret_cast<VTL_DRIVER_FN(Reset_carte)>(dlsym(lib, "Reset_carte"));
  auto ainf = reinterpret_cast<VTL_DRIVER_FN(Ainf)>(dlsym(lib, "Ainf"));
  reset(1, 0, 300, 0);
  float v = 0;
  for (auto _ : state) {
    if (ainf(&v, 0, 0, 0, 0, 300, 0) != 0) {
      state.SkipWithError("Ainf failed");
      break;
    }
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
  dlclose(lib);
}
BENCHMARK(BM_AinfRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const std::string ns = "iobench-" + std::to_string(getpid());
  setenv("VANTREL_NAMESPACE", ns.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The namespace's runtime folder (boards, shared state) goes with the run.
  std::error_code ec;
  std::filesystem::remove_all(vplat::runtime_dir(), ec);
  std::filesystem::remove_all(usbkit::wire::runtime_dir(), ec);
  return 0;
}
