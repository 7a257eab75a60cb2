// A process that uses a tavix board the way applications do, for the
// reliability tests that kill it or run many of it at once.
//
//   rel_worker <role> <lock type> [seconds] [threads]
//
// Roles that run until killed: hold (keeps claiming board 0), background
// (a background scan drained forever), blocking (blocking scans in a loop),
// load (loads and unloads the driver), calls (single calls in a loop).
// Each prints "ready" once it is doing its work.
// check [ms]: what a newcomer does after a kill, once its driver is loaded: a
// single conversion (retried while the board is busy, for at most ms) and a
// short background scan of board 0, every sample checked (the ramp's too);
// prints "ok ms=<time> waits=<4 s claim waits>" or "bad <why>".
// contend: <threads> threads for <seconds> on boards 0 and 1, random calls;
// prints "calls=N bad_status=K wrong=M max_ms=X first_bad=<what>".
// Channel c of board b carries a constant of expected_volts(b, c), channel
// rel::kRampChannel a ramp. The calls role checks what it reads and prints
// "bad <what>" at its first wrong value.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <vantrel/client.h>

#include "rel_signals.h"

namespace {

using Clock = std::chrono::steady_clock;
using vclient::s16;
using vclient::u16;
constexpr u16 kType = 300;
constexpr u16 kModeScan = 0x0010, kModeBackground = 0x2000;

std::unique_ptr<vclient::Driver> load() {
  std::string why;
  auto d = vclient::Driver::load(*vclient::find_profile("tavix"), &why);
  if (!d) {
    std::printf("bad load %s\n", why.c_str());
    std::exit(3);
  }
  return d;
}

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

bool near(float v, float want) { return std::fabs(v - want) < 0.002f; }

// A short background scan of channels 0 to the ramp's of `board`: every
// sample checked, the ramp's against the one before it.
bool scan_checked(const vclient::Exports& x, u16 board, std::string* why) {
  const std::array<u16, 16> gains{};
  uint32_t rate = 20000;
  constexpr uint32_t kScans = 1024;
  constexpr u16 kChannels = rel::kRampChannel + 1;
  s16 s = 0;
  const auto t0 = Clock::now();
  do {
    s = x.Ainfscan(0, 0, kChannels, kChannels, gains.data(), kScans, &rate,
                   kModeScan | kModeBackground, nullptr, 1, kType, board);
  } while (s == 202 && ms_since(t0) < 1000);
  if (s != 0) {
    *why = "Ainfscan " + std::to_string(s);
    return false;
  }
  std::vector<float> got;
  std::vector<float> buf(4096);
  const size_t want = size_t{kScans} * kChannels;
  while (got.size() < want) {
    uint32_t n = static_cast<uint32_t>(std::min(buf.size(), want - got.size()));
    u16 ended = 0;
    s = x.Ainfscan_buff(0, kChannels, gains.data(), buf.data(), &n, &rate, &ended, 5000, kType,
                        board);
    got.insert(got.end(), buf.begin(), buf.begin() + n);
    if (s != 0 || (ended && got.size() < want) || n == 0) break;
  }
  x.StopScan(0, kType, board);
  if (got.size() != want) {
    *why = "scan gave " + std::to_string(got.size()) + " samples, status " + std::to_string(s);
    return false;
  }
  for (size_t i = 0; i < got.size(); ++i) {
    const int ch = static_cast<int>(i % kChannels);
    if (ch != rel::kRampChannel && !near(got[i], rel::expected_volts(board, ch))) {
      *why = "scan sample " + std::to_string(i) + " = " + std::to_string(got[i]);
      return false;
    }
  }
  const auto ramp = [&](size_t scan) { return got[scan * kChannels + rel::kRampChannel]; };
  if (const size_t b = rel::first_ramp_break(ramp, kScans, rate); b != kScans) {
    *why = "ramp at scan " + std::to_string(b) + " = " + std::to_string(ramp(b)) + " after " +
           std::to_string(ramp(b - 1));
    return false;
  }
  return true;
}

int check(double deadline_ms) {
  auto d = load();
  const vclient::Exports& x = d->x();
  const auto t0 = Clock::now();
  float v = 0;
  // Another process's call in progress answers 202, a claim being given back
  // costs the driver's own 4 s wait (206): a newcomer retries until the
  // deadline and counts the waits, which bound the claim whatever the
  // machine's load.
  s16 s = 0;
  int waits = 0;
  do {
    s = x.Ainf(&v, 0, 0, 0, 0, kType, 0);
    waits += s == 206;
  } while ((s == 202 || s == 206) && ms_since(t0) < deadline_ms);
  if (s != 0 || !near(v, rel::expected_volts(0, 0))) {
    std::printf("bad Ainf status %d value %f ms=%.0f waits=%d\n", s, v, ms_since(t0), waits);
    return 1;
  }
  std::string why;
  if (!scan_checked(x, 0, &why)) {
    std::printf("bad %s ms=%.0f waits=%d\n", why.c_str(), ms_since(t0), waits);
    return 1;
  }
  std::printf("ok ms=%.0f waits=%d\n", ms_since(t0), waits);
  return 0;
}

[[noreturn]] void run_forever(const std::string& role, uint8_t lock) {
  if (role == "load") {
    for (bool first = true;; first = false) {
      auto d = load();
      d->x().Set_Verrouillage_Type(lock);
      float v = 0;
      d->x().Ainf(&v, 0, 0, 0, 0, kType, 0);
      if (first) say("ready");
    }
  }
  auto d = load();
  const vclient::Exports& x = d->x();
  x.Set_Verrouillage_Type(lock);
  const std::array<u16, 16> gains{};
  if (role == "background") {
    uint32_t rate = 20000;
    s16 s = 0;
    do {  // a bystander's call in progress answers 202
      s = x.Ainfscan(0, 0, 2, 2, gains.data(), 1u << 24, &rate, kModeScan | kModeBackground,
                     nullptr, 1, kType, 0);
    } while (s == 202);
    if (s != 0) std::printf("bad Ainfscan %d\n", s);
    say("ready");
    std::vector<float> buf(8192);
    for (;;) {
      uint32_t n = static_cast<uint32_t>(buf.size());
      u16 ended = 0;
      x.Ainfscan_buff(0, 2, gains.data(), buf.data(), &n, &rate, &ended, 100, kType, 0);
    }
  }
  std::vector<float> m(2 * 2000);
  for (bool first = true;; first = false) {
    if (role == "hold") {
      uint8_t rev = 0;
      x.Target_rev(&rev, kType, 0);
      if (first) say("ready");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else if (role == "blocking") {
      uint32_t rate = 20000;
      if (first) say("ready");
      x.Ainfscan(0, 0, 2, 2, gains.data(), 2000, &rate, kModeScan, m.data(), 1, kType, 0);
    } else {  // calls
      float v = 0;
      u16 port = 0;
      const s16 a = x.Ainf(&v, 1, 0, 0, 0, kType, 0);
      const s16 dn = x.Din(&port, 0, 0, kType, 0);
      if (first) say("ready");
      // A status may be another process's doing; a value with status 0 is ours.
      if ((a == 0 && !near(v, rel::expected_volts(0, 1))) ||
          (dn == 0 && port != rel::expected_port(0))) {
        std::printf("bad Ainf %d %f Din %d 0x%x\n", a, v, dn, port);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::hours(1));
      }
    }
  }
}

struct Tally {
  std::mutex m;
  uint64_t calls = 0, bad_status = 0, wrong = 0;
  double max_ms = 0;
  std::string first_bad;
  void add(const std::string& what, bool status_ok, bool value_ok, double ms) {
    std::lock_guard<std::mutex> l(m);
    ++calls;
    bad_status += !status_ok;
    wrong += status_ok && !value_ok;
    max_ms = std::max(max_ms, ms);
    if ((!status_ok || !value_ok) && first_bad.empty()) first_bad = what;
  }
};

// Statuses another user of the board may cause: owned by another process
// (202), a 4 s wait lost (206), an acquisition of another process running
// (the board answers its scan) shows as busy or ended transfers.
bool allowed(s16 s) { return s == 0 || s == 202 || s == 206; }

int contend(uint8_t lock, int seconds, int threads) {
  auto d = load();
  const vclient::Exports& x = d->x();
  x.Set_Verrouillage_Type(lock);
  Tally t;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> pool;
  for (int k = 0; k < threads; ++k)
    pool.emplace_back([&, k] {
      std::mt19937 rng(static_cast<unsigned>(getpid() * 31 + k));
      while (Clock::now() < end) {
        const u16 board = static_cast<u16>(rng() % 2);
        const int op = static_cast<int>(rng() % 4);
        const auto t0 = Clock::now();
        if (op < 2) {
          const u16 ch = static_cast<u16>(rng() % 2);
          float v = 0;
          const s16 s = x.Ainf(&v, ch, 0, 0, 0, kType, board);
          t.add("Ainf " + std::to_string(s) + " " + std::to_string(v), allowed(s),
                s != 0 || near(v, rel::expected_volts(board, ch)), ms_since(t0));
        } else if (op == 2) {
          u16 port = 0xEEEE;
          const s16 s = x.Din(&port, 0, 0, kType, board);
          t.add("Din " + std::to_string(s) + " " + std::to_string(port), allowed(s),
                s != 0 || port == rel::expected_port(board), ms_since(t0));
        } else {
          uint8_t rev = 0;
          const s16 s = x.Target_rev(&rev, kType, board);
          t.add("Target_rev " + std::to_string(s), allowed(s), s != 0 || rev == 20, ms_since(t0));
        }
      }
    });
  for (auto& th : pool) th.join();
  std::printf("calls=%llu bad_status=%llu wrong=%llu max_ms=%.0f first_bad=%s\n",
              (unsigned long long)t.calls, (unsigned long long)t.bad_status,
              (unsigned long long)t.wrong, t.max_ms, t.first_bad.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: rel_worker <role> <lock type> [seconds] [threads]\n");
    return 2;
  }
  const std::string role = argv[1];
  const auto lock = static_cast<uint8_t>(std::atoi(argv[2]));
  if (role == "check") return check(argc > 3 ? std::atof(argv[3]) : 5000);
  if (role == "contend")
    return contend(lock, argc > 3 ? std::atoi(argv[3]) : 5, argc > 4 ? std::atoi(argv[4]) : 4);
  run_forever(role, lock);
}
