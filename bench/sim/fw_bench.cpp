// The firmware model making the samples of an unpaced background scan, with
// no transport: bytes per second of the stream it produces. Inputs: a ramp
// and a constant (acq_bench's two channels), and eight timed inputs of each
// kind the model fills a column at a time.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>

#include "firmware.h"

namespace {

// Takes every byte at once and asks for more: the host of an unpaced scan
// that always has its reads queued.
class SinkBus final : public vsim::Bus {
 public:
  void in_write(const uint8_t*, size_t n, bool, bool) override { bytes += n; }
  size_t in_backlog() const override { return 0; }
  size_t in_demand() const override { return 64 * 2048; }
  void in_flush() override {}
  uint64_t now_us() const override { return 1'000'000; }
  uint64_t bytes = 0;
};

void put16(std::array<uint8_t, 60>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v & 0xFF);
}

void stream(benchmark::State& state, const std::array<vsim::Signal::Kind, 8>& kinds,
            uint16_t channels) {
  SinkBus bus;
  vsim::BoardSpec spec;
  auto fw = vsim::make_firmware(spec, "", bus);
  fw->set_unpaced(true);
  for (int ch = 0; ch < channels; ++ch) {
    vsim::Signal s;
    s.kind = kinds[static_cast<size_t>(ch)];
    s.amplitude = 9.0;
    s.offset = s.kind == vsim::Signal::Kind::Constant ? 1.0 : 0.0;
    s.frequency = 7.6 * (ch + 1);
    fw->set_signal(ch, s);
  }
  // Command 12, background scan of `channels` inputs from 0, 250 kS/s in
  // all, as long as a scan can be.
  const uint32_t hz = 250000u / channels;
  std::array<uint8_t, 60> block{};
  put16(block, 0, 12);
  put16(block, 10, channels);
  put16(block, 44, 0xFFFF);
  put16(block, 46, 0xFFFF);
  put16(block, 48, static_cast<uint16_t>(hz >> 16));
  put16(block, 50, static_cast<uint16_t>(hz & 0xFFFF));
  put16(block, 52, 0x2010);
  fw->control_out(0xB0, 0, 0, block.data(), block.size());
  const uint64_t start = bus.bytes;
  fw->tick();
  if (bus.bytes == start) state.SkipWithError("the scan did not start");
  for (auto _ : state) fw->tick();
  state.SetBytesProcessed(static_cast<int64_t>(bus.bytes - start));
}

using K = vsim::Signal::Kind;
void RampAndConstant(benchmark::State& s) {
  stream(s,
         {K::Ramp, K::Constant, K::Constant, K::Constant, K::Constant, K::Constant, K::Constant,
          K::Constant},
         2);
}
void EightRamps(benchmark::State& s) {
  stream(s, {K::Ramp, K::Ramp, K::Ramp, K::Ramp, K::Ramp, K::Ramp, K::Ramp, K::Ramp}, 8);
}
void EightSquares(benchmark::State& s) {
  stream(s,
         {K::Square, K::Square, K::Square, K::Square, K::Square, K::Square, K::Square, K::Square},
         8);
}
void EightSines(benchmark::State& s) {
  stream(s, {K::Sine, K::Sine, K::Sine, K::Sine, K::Sine, K::Sine, K::Sine, K::Sine}, 8);
}
BENCHMARK(RampAndConstant);
BENCHMARK(EightRamps);
BENCHMARK(EightSquares);
BENCHMARK(EightSines);

}  // namespace

BENCHMARK_MAIN();
