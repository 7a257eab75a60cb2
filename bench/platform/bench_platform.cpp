// Costs of the calls the board guard makes on every export: an uncontended
// semaphore wait and release, the liveness test, the tick.
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "vantrel/platform/platform.h"

namespace {

// The process id keeps concurrent runs apart. Each benchmark using a named semaphore calls this
// before creating one; repeated calls set the same value again.
void own_namespace() {
  std::string ns = "bench_platform-" + std::to_string(getpid());
  setenv("VANTREL_NAMESPACE", ns.c_str(), 1);
}

void BM_NamedSemaphoreWaitRelease(benchmark::State& state) {
  own_namespace();
  auto s = vplat::create_named_semaphore("SEM_bench", 1, 1);
  if (!s) {
    state.SkipWithError("no semaphore");
    return;
  }
  // The count starts at 1 and each pass takes it and gives it back, so no wait here has to block
  // for its timeout.
  for (auto _ : state) {
    benchmark::DoNotOptimize(s->wait(4000));
    benchmark::DoNotOptimize(s->release());
  }
}
BENCHMARK(BM_NamedSemaphoreWaitRelease);

void BM_UnnamedSemaphoreWaitRelease(benchmark::State& state) {
  auto s = vplat::create_semaphore(1, 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(s->wait(4000));
    benchmark::DoNotOptimize(s->release());
  }
}
BENCHMARK(BM_UnnamedSemaphoreWaitRelease);

void BM_NamedSemaphoreOpenClose(benchmark::State& state) {
  own_namespace();
  // Held across the loop so the name stays in use: each pass opens the existing semaphore, and its
  // temporary handle closes at the end of the statement, inside the timing.
  auto keep = vplat::create_named_semaphore("SEM_bench_open", 1, 1);
  for (auto _ : state)
    benchmark::DoNotOptimize(vplat::create_named_semaphore("SEM_bench_open", 1, 1));
}
BENCHMARK(BM_NamedSemaphoreOpenClose);

void BM_ProcessAlive(benchmark::State& state) {
  // Fetched outside the loop, so only the liveness test is timed, and for a process that is
  // running.
  uint64_t key = vplat::current_process_key();
  for (auto _ : state) benchmark::DoNotOptimize(vplat::process_alive(key));
}
BENCHMARK(BM_ProcessAlive);

void BM_TickMs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vplat::tick_ms());
}
BENCHMARK(BM_TickMs);

}  // namespace

BENCHMARK_MAIN();
