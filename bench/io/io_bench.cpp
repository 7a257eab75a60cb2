// Cost of the raw-code conversion every scan sample goes through, and of one
// single conversion round trip (Ainf) against an in-process simulated board:
// the unit of the trigger wait's polling and of a calibration step (x100).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <vantrel/sim.h>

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

void BM_AinfRoundTrip(benchmark::State& state) {
  const std::string ns = "iobench-" + std::to_string(getpid());
  setenv("VANTREL_NAMESPACE", ns.c_str(), 1);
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

BENCHMARK_MAIN();
