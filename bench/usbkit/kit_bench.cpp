// Baselines of the transport that the driver is measured against: one
// command round trip, and the unpaced rate of 64 queued 2048-byte reads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <vantrel/sim.h>
#include <vantrel/usbkit.h>
#include <vantrel/usbkit_wire.h>

#include "backend.h"

namespace {

struct Board {
  std::unique_ptr<vsim::Simulator> sim;
  int id = -1;
  std::unique_ptr<usbkit::Device> dev;
  std::unique_ptr<usbkit::Endpoint> in;
  std::unique_ptr<usbkit::ControlEndpoint> ctl;

  bool open() {
    sim = vsim::Simulator::start();
    if (!sim) return false;
    id = sim->add_board(vsim::BoardSpec{});
    dev = usbkit::create_device(vsim::interface_guid_of(vsim::Profile::Tavix));
    if (id < 0 || !dev->is_open()) return false;
    in = usbkit::make_bulk_endpoint(dev->handle(), dev->endpoints()[1]);
    ctl = usbkit::make_control_endpoint(dev->handle(), dev->endpoints()[0]);
    if (!in || !ctl) return false;
    in->set_timeout(4004);
    ctl->set_timeout(4060);
    ctl->req_code = 0xB0;
    return true;
  }
};

// Command 37 (last error of the board): a 60-byte command block on the
// control endpoint, then its 4-byte reply from bulk IN.
void BM_CommandRoundTrip(benchmark::State& state) {
  Board b;
  if (!b.open()) {
    state.SkipWithError("no simulated board");
    return;
  }
  uint8_t block[60] = {0, 37};
  uint8_t reply[4];
  for (auto _ : state) {
    int32_t n = 60;
    if (!b.ctl->transfer(block, n) || n != 60) {
      state.SkipWithError("command failed");
      break;
    }
    n = 4;
    if (!b.in->transfer(reply, n) || n != 4) {
      state.SkipWithError("reply failed");
      break;
    }
  }
}
// The Time column is one round trip.
BENCHMARK(BM_CommandRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// 64 reads of 2048 bytes kept queued, each requeued as soon as it is taken.
void run_queued_reads(benchmark::State& state, Board& b) {
  constexpr int kSlots = 64, kSize = 2048;
  std::vector<uint8_t> storage(kSlots * kSize);
  std::vector<usbkit::Transfer*> slot(kSlots);
  for (int i = 0; i < kSlots; ++i) slot[i] = b.in->begin_read(&storage[i * kSize], kSize);
  int d = 0;
  const uint64_t calls0 = usbkit::backend::sim_transfer_calls();
  for (auto _ : state) {
    int32_t n = 0;
    if (!b.in->wait(slot[d], 4000) || !b.in->finish(slot[d], n) || n != kSize) {
      state.SkipWithError("queued read failed");
      slot[d] = nullptr;
      break;
    }
    slot[d] = b.in->begin_read(&storage[d * kSize], kSize);
    d = (d + 1) % kSlots;
  }
  const uint64_t calls = usbkit::backend::sim_transfer_calls() - calls0;
  b.in->abort_pipe();
  for (auto* t : slot) {
    int32_t n;
    if (t != nullptr) b.in->finish(t, n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
  // System calls of the kit's backend (submits and reaps) per transfer.
  state.counters["calls_per_transfer"] =
      static_cast<double>(calls) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["transfers_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The transport alone: the board streams a counter as fast as the host reads.
void BM_QueuedReads(benchmark::State& state) {
  Board b;
  if (!b.open() || !b.sim->set_raw_stream(b.id, true)) {
    state.SkipWithError("no simulated board");
    return;
  }
  run_queued_reads(state, b);
}
BENCHMARK(BM_QueuedReads)->UseRealTime()->MinTime(1.0);

// The same through the board model: an unpaced background scan (command 12,
// mode bits 0x2000 and 0x0010) of two channels, long enough never to end here.
void BM_QueuedReadsOfAnUnpacedScan(benchmark::State& state) {
  Board b;
  if (!b.open() || !b.sim->set_unpaced(b.id, true)) {
    state.SkipWithError("no simulated board");
    return;
  }
  const uint32_t scans = 0x7FFFFFFF, rate = 10000;
  uint8_t block[60] = {0, 12};
  auto put = [&](size_t off, uint16_t v) {
    block[off] = static_cast<uint8_t>(v >> 8);
    block[off + 1] = static_cast<uint8_t>(v & 0xFF);
  };
  put(10, 2);
  put(44, static_cast<uint16_t>(scans >> 16));
  put(46, static_cast<uint16_t>(scans));
  put(48, static_cast<uint16_t>(rate >> 16));
  put(50, static_cast<uint16_t>(rate));
  put(52, 0x2000 | 0x0010);
  int32_t n = 60;
  if (!b.ctl->transfer(block, n)) {
    state.SkipWithError("scan command failed");
    return;
  }
  run_queued_reads(state, b);
}
BENCHMARK(BM_QueuedReadsOfAnUnpacedScan)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  std::string ns = "bench-usbkit-" + std::to_string(::getpid());
  ::setenv("VANTREL_NAMESPACE", ns.c_str(), 1);
  std::string rt = usbkit::wire::runtime_dir();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(rt, ec);
  return 0;
}
