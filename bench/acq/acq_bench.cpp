// Acquisition figures against simulated boards (unpaced unless said), each
// printed with its goal and whether it is met:
//  1. background throughput, drained with Ainscan_buff from another thread,
//     every sample checked, next to the kit's raw rate with 64 queued reads;
//  2. a blocking Ainscan of 4 Mi samples next to the same raw rate;
//  3. a paced background scan at 250000 samples/s: CPU time of this process
//     next to the raw kit's for the same scan, in alternating 5 s rounds, and
//     the vantrel-sim daemon's CPU beside each;
//  4. peak resident growth during a first 10 s scan into the largest ring
//     (4 GiB of address space) next to the most samples waiting + the ring's
//     1 MiB margin + 128 KiB of transfers + 2 MiB;
//  5. Ainfscan_buff and Multifscan_buff next to Ainscan_buff of the same scan;
//  6. the daemon's CPU while idle with the library connected;
//  7. StopScan's p99 on every profile: while scanning, while a retrieval
//     call waits, after the scan's end;
//  8. 1, 2, 4 and 8 boards of a mix streaming at once from one daemon, each
//     drained by the kit, next to each board alone, judged on the rounds in
//     which the host took less than 5 % of this machine's CPU time (steal);
//     the board model's unpaced scan next to the bare transport's test
//     counter.
// 1, 2, 3, 5 and 8 run in rounds, each beside its own reference; median ratio.
// Not run by ctest; about a minute. `acq_bench --help` gives the options.
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <vantrel/platform/platform.h>
#include <vantrel/sim.h>
#include <vantrel/usbkit.h>

#include "acq_support.h"
#include "backend.h"

namespace {

using namespace acqb;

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

double cpu_seconds();
long minor_faults();

// The kit alone on one board: a background scan command (unless the board
// streams its test counter), then 64 queued 2048-byte reads kept queued
// until `bytes` arrived or `seconds` passed since the first one.
struct KitScan {
  vsim::Profile profile = vsim::Profile::Tavix;
  int index = 0;  // device of the profile's interface
  uint32_t hz = 50000;
  uint64_t bytes = ~uint64_t{0};
  double seconds = 1e9;
  bool command = true;  // false: the board streams its counter (raw stream)
};
struct KitResult {
  uint64_t bytes = 0;
  double seconds = 0, cpu = 0;  // cpu: the process's, from the command to the last byte
  bool ok = false;
  double mbs() const { return ok && seconds > 0 ? double(bytes) / 1e6 / seconds : 0; }
};

KitResult kit_scan(const KitScan& k) {
  KitResult res;
  auto dev = usbkit::create_device(vsim::interface_guid_of(k.profile));
  if (k.index != 0 && !dev->open(k.index)) return res;
  if (!dev->is_open()) return res;
  usbkit::Endpoint& in = *dev->bulk_in();
  usbkit::ControlEndpoint& ctl = *dev->control();
  uint8_t block[60] = {};
  put16(block, 0, 12);
  put16(block, 10, 2);
  put16(block, 44, 0x7FFF);
  put16(block, 46, 0xFFFF);
  put16(block, 48, uint16_t(k.hz >> 16));
  put16(block, 50, uint16_t(k.hz & 0xFFFF));
  put16(block, 52, kScanBg);
  const double cpu0 = cpu_seconds();
  if (k.command && !vendor(ctl, 0xB0, block, 60)) return res;
  std::vector<uint8_t> storage(64 * 2048);
  std::vector<usbkit::Transfer*> slots(64);
  for (int i = 0; i < 64; ++i) slots[i] = in.begin_read(storage.data() + i * 2048, 2048);
  uint64_t got = 0;
  const auto t0 = Clock::now();
  int d = 0;
  bool failed = false;
  for (; got < k.bytes && (got == 0 || seconds_since(t0) < k.seconds); d = (d + 1) % 64) {
    if (!in.wait(slots[d], 5000)) break;
    int32_t len = 2048;
    const bool ok = in.finish(slots[d], len);
    slots[d] = nullptr;
    failed = !ok;
    if (!ok) break;
    got += uint32_t(len);
    slots[d] = in.begin_read(storage.data() + d * 2048, 2048);
  }
  res.seconds = seconds_since(t0);
  res.bytes = got;
  res.cpu = cpu_seconds() - cpu0;
  bool ended = !k.command;
  if (k.command) {
    // The abort request comes back as an empty transfer; it is read here, or
    // the board's next user would take it for the end of its own data.
    vendor(ctl, 0xB1, nullptr, 0);
    // Reads that were full before the request are queued again, so one is
    // always there to take it.
    for (int n = 0; n < 1024 && !ended; ++n, d = (d + 1) % 64) {
      if (slots[d] == nullptr || !in.wait(slots[d], 2000)) break;
      int32_t len = 0;
      ended = !in.finish(slots[d], len) || len < 2048;
      slots[d] = ended ? nullptr : in.begin_read(storage.data() + d * 2048, 2048);
    }
  }
  in.abort_pipe();
  for (auto* t : slots) {
    int32_t len = 0;
    if (t != nullptr) in.finish(t, len);
  }
  res.ok = ended && !failed;
  return res;
}

// The kit alone on the first tavix board until `bytes` arrived. MB/s; `*cpu`
// the process's CPU seconds from the command to the last byte.
double raw_rate(uint64_t bytes, uint32_t hz = 50000, double* cpu = nullptr) {
  KitScan k;
  k.bytes = bytes;
  k.hz = hz;
  const KitResult r = kit_scan(k);
  if (cpu != nullptr) *cpu = r.cpu;
  return r.mbs();
}

struct Drained {
  double seconds = 0;
  uint64_t samples = 0, bad = 0;
  S status = 0;
  double start_cpu = 0, drain_cpu = 0, stop_cpu = 0;  // of the calling and draining threads
  double check_cpu = 0;  // of the draining thread checking samples: the bench's, not the library's
  uint64_t most_waiting = 0;  // bytes, when watched
};

enum class Reader { Codes, Ainf, Multif };

// Background scan of `scans` x 2 channels, drained by another thread with
// raw codes (every sample checked) or converted values (the constant channel
// checked against its value).
// A ring of `row` samples a scan (2 x row x scans bytes); `watch` asks
// Test_buff after every read how much waits.
Drained background(Lib& lib, uint32_t scans, uint32_t hz, Reader reader = Reader::Codes, U row = 2,
                   bool watch = false) {
  Drained r;
  const U gains[16] = {};
  const auto t0 = Clock::now();
  const double c0 = thread_cpu_seconds();
  r.status = lib.x.Ainscan(0, 0, row, 2, gains, scans, &hz, kScanBg, nullptr, 1, kBt, 0);
  r.start_cpu = thread_cpu_seconds() - c0;
  if (r.status != 0) return r;
  std::thread drain([&] {
    const double d0 = thread_cpu_seconds();
    Checker chk;
    chk.constant_code = U(std::lround(1.0 / 20.0 * 65536.0));
    const float constant_value = float(chk.constant_code) * (20.0f * 1.52587890625e-05f);
    std::vector<U> buf(16384);
    std::vector<float> values(buf.size());
    const uint64_t total = uint64_t(scans) * 2;
    while (chk.seen < total) {
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(buf.size(), total - chk.seen));
      U ended = 0;
      S s = 0;
      if (reader == Reader::Codes) {
        s = lib.x.Ainscan_buff(buf.data(), &n, &ended, 0, kBt, 0);
        const double k0 = thread_cpu_seconds();
        chk.take(buf.data(), n);
        r.check_cpu += thread_cpu_seconds() - k0;
      } else {
        auto read = reader == Reader::Ainf ? lib.x.Ainfscan_buff : lib.x.Multifscan_buff;
        s = read(0, 2, gains, values.data(), &n, &hz, &ended, 0, kBt, 0);
        const double k0 = thread_cpu_seconds();
        for (uint32_t i = (chk.seen + 1) % 2; i < n; i += 2) chk.bad += values[i] != constant_value;
        r.check_cpu += thread_cpu_seconds() - k0;
        chk.seen += n;
      }
      if (s != 0 || ended) {
        r.status = s;
        break;
      }
      uint32_t avail = 0;
      if (watch && lib.x.Test_buff(&avail, &ended, 0, kBt, 0) == 0)
        r.most_waiting = std::max<uint64_t>(r.most_waiting, 2ull * avail);
    }
    r.samples = chk.seen;
    r.bad = chk.bad;
    r.drain_cpu = thread_cpu_seconds() - d0;
  });
  drain.join();
  r.seconds = seconds_since(t0);
  const double s0 = thread_cpu_seconds();
  lib.x.StopScan(0, kBt, 0);
  r.stop_cpu = thread_cpu_seconds() - s0;
  return r;
}

// The machine's floor for a paced stream: a sender that sleeps for each
// period (4 ms, a 250 kS/s transfer), sends 2068 bytes to a peer blocked in
// recv and takes what the peer sent back, next to that peer, which sends 24
// bytes per transfer as a kit's read request. Thread CPU per period, us.
struct WakeFloor {
  double sender_us = 0, receiver_us = 0;
};
WakeFloor wake_floor(int periods) {
  WakeFloor f;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return f;
  double rx_cpu = 0;
  std::thread rx([&] {
    std::vector<char> b(32768);
    const double c0 = thread_cpu_seconds();
    for (long got = 0; got < long(periods) * 2068;) {
      const ssize_t r = ::recv(sv[1], b.data(), b.size(), 0);
      if (r <= 0) break;
      got += r;
      if (::send(sv[1], b.data(), 24, MSG_NOSIGNAL) <= 0) break;
    }
    rx_cpu = thread_cpu_seconds() - c0;
  });
  std::vector<char> d(2068, 1), req(4096);
  const double c0 = thread_cpu_seconds();
  for (int i = 0; i < periods; ++i) {
    ::poll(nullptr, 0, 4);
    if (::send(sv[0], d.data(), d.size(), MSG_NOSIGNAL) <= 0) break;
    (void)::recv(sv[0], req.data(), req.size(), MSG_DONTWAIT);
  }
  const double tx_cpu = thread_cpu_seconds() - c0;
  rx.join();
  ::close(sv[0]);
  ::close(sv[1]);
  f.sender_us = 1e6 * tx_cpu / periods;
  f.receiver_us = 1e6 * rx_cpu / periods;
  return f;
}

// CPU nanoseconds of another process, summed over its threads from the
// scheduler's own count (clock ticks are too coarse for seconds-long
// figures); 0 when it cannot be read.
double process_cpu_ns(int pid) {
  if (pid <= 0) return 0;
  double sum = 0;
  std::error_code ec;
  for (const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "schedstat");
    double ns = 0;
    if (f >> ns) sum += ns;
  }
  return sum;
}

int daemon_pid() {
  std::ifstream f(vplat::runtime_dir() + "/sim.lock");
  int pid = 0;
  f >> pid;
  return pid;
}

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t at = static_cast<size_t>(std::ceil(p * double(v.size()))) - 1;
  return v[std::min(at, v.size() - 1)];
}

// StopScan's time on a paced background scan of 2 channels at 5000 Hz
// (an empty transfer is the board's reply to the abort request), in
// three states: while it streams, while another thread waits in
// Ainscan_buff, and after the scan has ended and its data were taken. ms.
struct StopTimes {
  std::vector<double> ms[3];
  S status[3] = {};
};

StopTimes stop_times(Lib& lib, U bt, int rounds) {
  StopTimes r;
  const U gains[16] = {};
  uint32_t hz = 5000;  // within every profile's aggregate rate
  auto timed_stop = [&](int state) {
    const auto t0 = Clock::now();
    const S s = lib.x.StopScan(0, bt, 0);
    r.ms[state].push_back(1e3 * seconds_since(t0));
    if (s != 0 && r.status[state] == 0) r.status[state] = s;
  };
  for (int i = 0; i < rounds; ++i) {
    for (int state = 0; state < 3; ++state) {
      const uint32_t scans = state == 2 ? 1024 : 1u << 20;
      S s = lib.x.Ainscan(0, 0, 2, 2, gains, scans, &hz, kScanBg, nullptr, 1, bt, 0);
      if (s != 0) {
        r.status[state] = s;
        continue;
      }
      if (state == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        timed_stop(state);
      } else if (state == 1) {
        std::vector<U> buf(1u << 20);
        std::thread reader([&] {
          uint32_t n = static_cast<uint32_t>(buf.size());
          U ended = 0;
          lib.x.Ainscan_buff(buf.data(), &n, &ended, 0, bt, 0);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        timed_stop(state);
        reader.join();
      } else {
        std::vector<U> buf(4096);
        for (int k = 0; k < 100; ++k) {
          uint32_t n = static_cast<uint32_t>(buf.size());
          U ended = 0;
          if (lib.x.Ainscan_buff(buf.data(), &n, &ended, 1000, bt, 0) != 0 || ended) break;
        }
        timed_stop(state);
      }
    }
  }
  return r;
}

// Boards streaming at once, each drained by its own thread through the kit
// for `seconds`: the sum of their rates, MB/s (0 when one failed).
double concurrent_rate(const std::vector<KitScan>& boards, double seconds) {
  std::vector<KitResult> res(boards.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < boards.size(); ++i)
    threads.emplace_back([&, i] {
      KitScan k = boards[i];
      k.seconds = seconds;
      res[i] = kit_scan(k);
    });
  for (auto& t : threads) t.join();
  double sum = 0;
  for (const KitResult& r : res) {
    if (r.mbs() <= 0) return 0;
    sum += r.mbs();
  }
  return sum;
}

// The host's share of this VM's CPU time (steal) since `from`, in percent:
// time a virtual CPU wanted to run and the host ran something else. High
// figures make a scaling ratio a measure of the host, not of this code.
struct CpuTimes {
  unsigned long long steal = 0, total = 0;
};
CpuTimes cpu_times() {
  std::ifstream f("/proc/stat");
  std::string cpu;
  CpuTimes t;
  f >> cpu;
  for (int i = 0; i < 8; ++i) {
    unsigned long long v = 0;
    f >> v;
    t.total += v;
    if (i == 7) t.steal = v;
  }
  return t;
}
double steal_percent(const CpuTimes& from) {
  const CpuTimes now = cpu_times();
  const unsigned long long total = now.total - from.total;
  return total > 0 ? 100.0 * double(now.steal - from.steal) / double(total) : 0;
}

int run_system(const std::string& cmd) { return std::system(cmd.c_str()); }

struct Options {
  std::string lib_dir = VANTREL_LIB_DIR;
  std::string sim_exe = VANTREL_SIM_EXE;
  std::string parts = "12345678";
  int rounds = 5;
  double idle_seconds = 10;  // 60 for the project's goal
  int stop_rounds = 20;
  bool attach = false;  // use the daemon of the current namespace, leave it running
};

bool wanted(const Options& o, char part) { return o.parts.find(part) != std::string::npos; }

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  f >> a >> b >> c;
  char t[64];
  std::snprintf(t, sizeof t, "%.2f %.2f %.2f", a, b, c);
  return t;
}

struct Verdict {
  std::string line;
};
std::vector<Verdict> verdicts;

void verdict_as(const char* goal, const char* word, const std::string& why) {
  char t[256];
  std::snprintf(t, sizeof t, "  goal %-40s %-11s %s", goal, word, why.c_str());
  verdicts.push_back({t});
}

void verdict(const char* goal, bool met, const std::string& why) {
  verdict_as(goal, met ? "MET" : "NOT MET", why);
}

std::string fmt(const char* f, double a, double b) {
  char t[128];
  std::snprintf(t, sizeof t, f, a, b);
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int usage() {
  std::printf(
      "usage: acq_bench [--parts=12345678] [--rounds=5] [--idle=10] [--stops=20] [--attach] "
      "[lib_dir [vantrel-sim]]\n"
      "  --parts   which figures to take: 1 background, 2 blocking, 3 paced CPU (library,\n"
      "            raw kit, daemon), 4 memory, 5 converting retrieval, 6 idle daemon, 7 StopScan,\n"
      "            8 N boards on one daemon and the board model against the bare transport\n"
      "  --rounds  rounds of raw, 1, 2, 3, 5 and 8 side by side; goals on the median\n"
      "  --idle    seconds of the idle daemon's measurement (60 for the goal's own)\n"
      "  --stops   StopScan timings per profile and state\n"
      "  --attach  3/4/6 use the vantrel-sim daemon already serving VANTREL_NAMESPACE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is taken
  Options o;
  std::vector<std::string> leftovers;  // runtime folders of this run's namespaces
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--parts=", 0) == 0)
      o.parts = a.substr(8);
    else if (a.rfind("--rounds=", 0) == 0)
      o.rounds = std::max(1, std::atoi(a.c_str() + 9));
    else if (a == "--attach")
      o.attach = true;
    else if (a.rfind("--stops=", 0) == 0)
      o.stop_rounds = std::max(1, std::atoi(a.c_str() + 8));
    else if (a.rfind("--idle=", 0) == 0)
      o.idle_seconds = std::max(1.0, std::atof(a.c_str() + 7));
    else if (a.rfind("--", 0) == 0)
      return usage();
    else if (positional++ == 0)
      o.lib_dir = a;
    else
      o.sim_exe = a;
  }
  const std::string lib_path = o.lib_dir + "/libtavix.so";
  std::printf("acquisition bench, tavix, %u cores, load average %s\n",
              std::thread::hardware_concurrency(), load_average().c_str());

  // ---- 3 and 4 first, while the heap is fresh: memory freed by the larger
  // scans of 1 and 2 would hide the growth. Paced, boards in a daemon.
  if (wanted(o, '3') || wanted(o, '4') || wanted(o, '6')) {
    if (!o.attach) {
      const std::string ns = "acqd" + std::to_string(getpid());
      setenv("VANTREL_NAMESPACE", ns.c_str(), 1);
      if (run_system(o.sim_exe + " start --board tavix >/dev/null") != 0) {
        std::printf("3./4. skipped: %s start failed\n", o.sim_exe.c_str());
        return 1;
      }
    }
    {
      auto ctl = vsim::connect_daemon();
      const int id = ctl && !ctl->list().empty() ? ctl->list().front().id : -1;
      if (id >= 0) ramp_and_constant(*ctl, id, 125000);
      Lib lib(lib_path);
      // 250000 samples/s, rounded up to whole transfers: the board holds a
      // partial last transfer of a background scan. The first library scan
      // (10 s) also gives the memory figure; the CPU rounds that follow
      // alternate library and raw kit (5 s each), so that a change of the
      // machine's state between them does not show as a ratio.
      const uint32_t hz = 125000;
      auto scans_for = [&](double seconds) { return (uint32_t(hz * seconds) + 511) / 512 * 512; };
      const int dpid = daemon_pid();
      struct Paced {
        double cpu = 0, daemon = 0, seconds = 0;
        long faults = 0;
        Drained d;
      };
      auto library_scan = [&](uint32_t scans, U row = 2, bool watch = false) {
        Paced p;
        const double cpu0 = cpu_seconds(), dcpu0 = process_cpu_ns(dpid);
        const long faults0 = minor_faults();
        p.d = background(lib, scans, hz, Reader::Codes, row, watch);
        p.faults = minor_faults() - faults0;
        // The bench's own checking of every sample is not the library's work.
        p.cpu = cpu_seconds() - cpu0 - p.d.check_cpu;
        p.daemon = (process_cpu_ns(dpid) - dcpu0) / 1e9;
        p.seconds = p.d.seconds;
        return p;
      };
      auto raw_scan = [&](uint32_t scans, double* calls) {
        Paced p;
        const double dcpu0 = process_cpu_ns(dpid);
        const uint64_t calls0 = usbkit::backend::sim_transfer_calls();
        const long faults0 = minor_faults();
        const double mbs = raw_rate(uint64_t(scans) * 4, hz, &p.cpu);
        p.faults = minor_faults() - faults0;
        *calls =
            double(usbkit::backend::sim_transfer_calls() - calls0) / (double(scans) * 4 / 2048);
        p.daemon = (process_cpu_ns(dpid) - dcpu0) / 1e9;
        p.seconds = mbs > 0 ? double(scans) * 4 / 1e6 / mbs : 0;
        return p;
      };
      const uint32_t scans = scans_for(10);
      const long rss0 = rss_kib("VmRSS:");
      std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak from here
      // The largest ring the driver accepts: 32-bit byte count.
      const U big_row = static_cast<U>(0xFFFFFFFFull / (2ull * scans));
      const Paced first = library_scan(scans, big_row, /*watch=*/true);
      const long peak = rss_kib("VmHWM:");
      const double ring_mib = 2.0 * big_row * scans / 1048576, passed_kib = 2.0 * 2 * scans / 1024;
      if (wanted(o, '3')) {
        const Drained& d = first.d;
        const uint64_t missing = uint64_t(scans) * 2 - d.samples;
        std::printf(
            "3. paced 250000 samples/s for %.1f s: CPU %.3f s = %.2f %% of a core (drain "
            "thread %.3f s, start and stop %.3f s; the bench's checking, %.3f s, left out; "
            "%ld page faults, the ring's pages touched first); %llu samples, %llu wrong, %llu "
            "missing, status %d; daemon %.3f s; load average %s\n",
            d.seconds, first.cpu, 100 * first.cpu / d.seconds, d.drain_cpu - d.check_cpu,
            d.start_cpu + d.stop_cpu, d.check_cpu, first.faults, (unsigned long long)d.samples,
            (unsigned long long)d.bad, (unsigned long long)missing, d.status, first.daemon,
            load_average().c_str());
        bool exact = d.bad == 0 && missing == 0 && d.status == 0;
        std::vector<double> lib_ratio, daemon_ratio;
        double calls = 0, last_daemon = 0, last_lib = 0, last_raw = 0;
        const uint32_t round_scans = scans_for(5);
        for (int round = 1; round <= o.rounds; ++round) {
          const Paced l = library_scan(round_scans);
          const Paced r = raw_scan(round_scans, &calls);
          exact = exact && l.d.bad == 0 && l.d.status == 0 &&
                  l.d.samples == uint64_t(round_scans) * 2 && r.seconds > 0;
          const double ls = l.cpu / l.seconds, rs = r.seconds > 0 ? r.cpu / r.seconds : 0;
          lib_ratio.push_back(rs > 0 ? ls / rs : 0);
          last_daemon = l.daemon;
          last_lib = l.cpu;
          last_raw = r.cpu;
          daemon_ratio.push_back(l.cpu > 0 ? l.daemon / l.cpu : 0);
          // Where the library's share goes: its acquisition thread does
          // what the raw kit's loop does, the retrieval thread is woken once
          // per call, the calling thread starts and stops the scan.
          const double retrieval = l.d.drain_cpu - l.d.check_cpu,
                       start_stop = l.d.start_cpu + l.d.stop_cpu,
                       acquisition = l.cpu - retrieval - start_stop;
          std::printf(
              "   round %d, %.1f s each: library %.3f s (%ld page faults; acquisition thread "
              "%.3f s = %.2f x raw, retrieval thread %.3f s, start and stop %.3f s), raw kit "
              "%.3f s (%.2f system calls per transfer, %ld page faults) = %.2f x; daemon %.3f s "
              "beside the library (%.2f x its CPU), %.3f s beside the raw kit\n",
              round, l.seconds, l.cpu, l.faults, acquisition, r.cpu > 0 ? acquisition / r.cpu : 0,
              retrieval, start_stop, r.cpu, calls, r.faults, lib_ratio.back(), l.daemon,
              daemon_ratio.back(), r.daemon);
        }
        const double lr = median(lib_ratio), dr = median(daemon_ratio);
        const double transfers = double(round_scans) * 4 / 2048;
        const WakeFloor floor = wake_floor(500);
        std::printf(
            "   per transfer: daemon %.1f us, library %.1f us, raw kit %.1f us (last round); this "
            "machine's floor for one timer wake-up and one send per transfer: sender %.1f us, "
            "receiver %.1f us\n",
            1e6 * last_daemon / transfers, 1e6 * last_lib / transfers, 1e6 * last_raw / transfers,
            floor.sender_us, floor.receiver_us);
        verdict("3. paced library CPU <= 1.1 x raw kit", lr > 0 && lr <= 1.1 && exact,
                fmt("%.2f x raw (median of %.0f rounds)", lr, double(lib_ratio.size())) +
                    (exact ? "" : ", samples lost or wrong"));
        verdict("3. paced daemon CPU <= library CPU", dpid > 0 && dr > 0 && dr <= 1.0,
                fmt("daemon %.2f x the library's (median of %.0f rounds)", dr,
                    double(daemon_ratio.size())));
      }
      if (wanted(o, '4')) {
        const double waiting_kib = double(first.d.most_waiting) / 1024;
        const double bound = waiting_kib + 1024 + 128 + 2048;
        std::printf(
            "4. peak RSS growth %ld KiB over a ring of %.0f MiB that %.0f KiB of samples passed "
            "through; bound: most waiting %.0f + margin 1024 + transfers 128 + 2048 KiB = %.0f "
            "KiB\n",
            peak - rss0, ring_mib, passed_kib, waiting_kib, bound);
        verdict("4. peak RSS <= waiting + 1 MiB + 128 KiB + 2 MiB", double(peak - rss0) <= bound,
                fmt("%.0f of %.0f KiB", double(peak - rss0), bound));
      }
      if (wanted(o, '6')) {
        // The library keeps its connections to the board: a host is there,
        // nothing is due.
        const double i0 = process_cpu_ns(dpid);
        std::this_thread::sleep_for(std::chrono::duration<double>(o.idle_seconds));
        const double idle = (process_cpu_ns(dpid) - i0) / 1e9;
        const double idle_share = 100 * idle / o.idle_seconds;
        std::printf("6. idle daemon, host connected, %.0f s: CPU %.4f s = %.4f %% of a core\n",
                    o.idle_seconds, idle, idle_share);
        verdict("6. idle daemon CPU <= 0.1 %", dpid > 0 && idle_share <= 0.1,
                fmt("%.3f %%", idle_share, 0));
      }
    }
    if (!o.attach) {
      run_system(o.sim_exe + " stop >/dev/null");
      leftovers.push_back(vplat::runtime_dir());
    }
  }

  // ---- 1 and 2: in-process simulator, unpaced
  if (wanted(o, '1') || wanted(o, '2') || wanted(o, '5') || wanted(o, '7')) {
    const std::string ns = "acqb" + std::to_string(getpid());
    setenv("VANTREL_NAMESPACE", ns.c_str(), 1);
    auto sim = vsim::Simulator::start();
    if (!sim) {
      std::printf("cannot start the in-process simulator\n");
      return 1;
    }
    vsim::BoardSpec spec;
    const int id = sim->add_board(spec);
    sim->set_unpaced(id, true);
    ramp_and_constant(*sim, id, 125000);
    leftovers.push_back(sim->runtime_dir());
    Lib lib(lib_path);
    if (lib.h == nullptr) {
      std::printf("cannot load %s\n", lib_path.c_str());
      return 1;
    }
    // The three figures are taken side by side in each round and compared
    // within it, so that a change of machine load between them does not show
    // as a ratio; the goals are judged on the median round.
    std::vector<double> bg_ratio, bl_ratio, ainf_ratio, multif_ratio;
    bool bg_exact = true, bl_exact = true, conv_exact = true;
    for (int round = 1; round <= o.rounds && (wanted(o, '1') || wanted(o, '2') || wanted(o, '5'));
         ++round) {
      const double raw = raw_rate(32ull << 20);
      std::printf("round %d: raw kit, 64 queued 2048-byte reads: %.1f MB/s\n", round, raw);
      if (raw <= 0) {
        std::printf("  the kit's queued reads failed\n");
        return 1;
      }
      if (wanted(o, '1')) {
        const uint32_t scans = 8u << 20;  // 2 x 8 Mi samples, 32 MiB
        const Drained d = background(lib, scans, 125000);
        const double bg = double(d.samples) * 2 / 1e6 / d.seconds;
        const uint64_t missing = uint64_t(scans) * 2 - d.samples;
        std::printf(
            "  1. background + Ainscan_buff: %.1f MB/s = %.2f x raw; %llu samples, %llu "
            "wrong, %llu missing, status %d\n",
            bg, bg / raw, (unsigned long long)d.samples, (unsigned long long)d.bad,
            (unsigned long long)missing, d.status);
        bg_ratio.push_back(bg / raw);
        bg_exact = bg_exact && d.bad == 0 && missing == 0 && d.status == 0;
      }
      if (wanted(o, '5')) {
        // Converting retrieval next to raw codes of the same scan, in the
        // same round; CPU of the draining thread per MB of samples.
        const uint32_t scans = 4u << 20;  // 2 x 4 Mi samples, 16 MiB
        const Drained codes = background(lib, scans, 125000, Reader::Codes);
        const double mb = double(scans) * 4 / 1e6;
        const double codes_rate = double(codes.samples) * 2 / 1e6 / codes.seconds;
        std::printf("  5. Ainscan_buff %.1f MB/s, drain %.2f ms/MB", codes_rate,
                    1e3 * codes.drain_cpu / mb);
        conv_exact = conv_exact && codes.bad == 0 && codes.samples == uint64_t(scans) * 2 &&
                     codes.status == 0;
        for (const Reader rd : {Reader::Ainf, Reader::Multif}) {
          if ((rd == Reader::Ainf ? lib.x.Ainfscan_buff : lib.x.Multifscan_buff) == nullptr)
            continue;
          const Drained d = background(lib, scans, 125000, rd);
          const double rate = double(d.samples) * 2 / 1e6 / d.seconds;
          std::printf("; %s %.1f MB/s = %.2f x, drain %.2f ms/MB",
                      rd == Reader::Ainf ? "Ainfscan_buff" : "Multifscan_buff", rate,
                      rate / codes_rate, 1e3 * d.drain_cpu / mb);
          (rd == Reader::Ainf ? ainf_ratio : multif_ratio).push_back(rate / codes_rate);
          conv_exact =
              conv_exact && d.bad == 0 && d.samples == uint64_t(scans) * 2 && d.status == 0;
        }
        std::printf("\n");
      }
      if (wanted(o, '2')) {
        const uint32_t bscans = 1u << 21;  // 2 x 2 Mi samples, 8 MiB
        std::vector<U> m(size_t(bscans) * 2);
        const U gains[16] = {};
        uint32_t hz = 125000;
        // The first command after a StopScan clears the IN pipe once (5 ms
        // after a complete scan): a latency of its own, kept out of the rate.
        U code = 0;
        const auto c0 = Clock::now();
        const S first = lib.x.Ain(&code, 0, 0, 0, 0, kBt, 0);
        const double first_ms = 1e3 * seconds_since(c0);
        const auto t0 = Clock::now();
        const S s = lib.x.Ainscan(0, 0, 2, 2, gains, bscans, &hz, vtl::mode::kModeScan, m.data(), 1,
                                  kBt, 0);
        const double secs = seconds_since(t0);
        Checker chk;
        chk.constant_code = U(std::lround(1.0 / 20.0 * 65536.0));
        chk.take(m.data(), uint32_t(m.size()));
        const double bl = double(m.size()) * 2 / 1e6 / secs;
        std::printf(
            "  2. blocking Ainscan of %zu samples: %.1f MB/s = %.2f x raw; %llu wrong, "
            "status %d (the Ain before it, the first command of the round: %.1f ms, status %d)\n",
            m.size(), bl, bl / raw, (unsigned long long)chk.bad, s, first_ms, first);
        bl_ratio.push_back(bl / raw);
        bl_exact = bl_exact && chk.bad == 0 && s == 0;
      }
    }
    if (!bg_ratio.empty()) {
      const double r = median(bg_ratio);
      std::printf("1. background throughput, median of %zu rounds: %.2f x raw\n", bg_ratio.size(),
                  r);
      verdict("1. background >= 0.95 x raw, no loss", r >= 0.95 && bg_exact,
              fmt("%.2f x raw", r, 0) + (bg_exact ? "" : ", samples lost or wrong"));
    }
    if (!bl_ratio.empty()) {
      const double r = median(bl_ratio);
      std::printf("2. blocking Ainscan throughput, median of %zu rounds: %.2f x raw\n",
                  bl_ratio.size(), r);
      verdict("2. blocking Ainscan >= 0.95 x raw", r >= 0.95 && bl_exact,
              fmt("%.2f x raw", r, 0) + (bl_exact ? "" : ", samples wrong"));
    }
    if (wanted(o, '5')) {
      for (const auto* v : {&ainf_ratio, &multif_ratio}) {
        if (v->empty()) continue;
        const bool ainf = v == &ainf_ratio;
        const double r = median(*v);
        std::printf("5. %s throughput, median of %zu rounds: %.2f x Ainscan_buff\n",
                    ainf ? "Ainfscan_buff" : "Multifscan_buff", v->size(), r);
        verdict(ainf ? "5. Ainfscan_buff >= 0.95 x raw codes"
                     : "5. Multifscan_buff >= 0.95 x raw codes",
                r >= 0.95 && conv_exact,
                fmt("%.2f x raw codes", r, 0) + (conv_exact ? "" : ", samples lost or wrong"));
      }
    }
    if (wanted(o, '7')) {
      sim->set_unpaced(id, false);
      // The board already added is the first profile's.
      const std::vector<vsim::Profile> profiles = vsim::all_profiles();
      const char* states[] = {"scanning", "waiting in retrieval", "after the end"};
      double worst = 0;
      bool all_ok = true;
      for (size_t p = 0; p < profiles.size(); ++p) {
        const char* name = vsim::profile_name(profiles[p]);
        if (p > 0) {
          vsim::BoardSpec b;
          b.profile = profiles[p];
          if (sim->add_board(b) < 0) {
            std::printf("7. %s: cannot add a board\n", name);
            all_ok = false;
            continue;
          }
        }
        Lib plib(o.lib_dir + "/lib" + name + ".so");
        if (plib.h == nullptr || plib.x.StopScan == nullptr) {
          std::printf("7. %s: cannot load its library\n", name);
          all_ok = false;
          continue;
        }
        const StopTimes t = stop_times(plib, vsim::board_type_of(profiles[p]), o.stop_rounds);
        for (int st = 0; st < 3; ++st) {
          const double p99 = percentile(t.ms[st], 0.99);
          worst = std::max(worst, p99);
          std::printf("7. StopScan %s, %s: p99 %.1f ms, median %.1f ms of %zu, status %d\n", name,
                      states[st], p99, median(t.ms[st].empty() ? std::vector<double>{0} : t.ms[st]),
                      t.ms[st].size(), t.status[st]);
          all_ok = all_ok && !t.ms[st].empty() && p99 <= 100;
        }
      }
      verdict("7. StopScan p99 <= 100 ms, all profiles/states", all_ok,
              fmt("worst p99 %.1f ms", worst, 0));
    }
  }

  // ---- 8: N boards of a mix on one daemon, unpaced, each drained by its own
  // thread through the kit; the board model next to the bare transport.
  if (wanted(o, '8')) {
    const double window = 1.0;  // seconds each figure streams
    const vsim::Profile mix[] = {vsim::Profile::Tavix, vsim::Profile::Korvel, vsim::Profile::Lundra,
                                 vsim::Profile::Pimsa};
    const char* names[] = {"tavix", "korvel", "lundra", "pimsa"};
    // Two daemons: eight boards (two of each profile), and one tavix board
    // alone, the reference of a single board.
    const std::string many = "acqn" + std::to_string(getpid()),
                      one = "acqo" + std::to_string(getpid());
    bool started = true;
    for (const auto& [ns, boards] :
         {std::pair{many, std::string("--board tavix:2 --board korvel:2 --board lundra:2 "
                                      "--board pimsa:2")},
          std::pair{one, std::string("--board tavix")}}) {
      setenv("VANTREL_NAMESPACE", ns.c_str(), 1);
      if (run_system(o.sim_exe + " start " + boards + " >/dev/null") != 0) {
        std::printf("8. skipped: %s start failed\n", o.sim_exe.c_str());
        started = false;
        break;
      }
      leftovers.push_back(vplat::runtime_dir());
      auto ctl = vsim::connect_daemon();
      for (const vsim::BoardInfo& b : ctl ? ctl->list() : std::vector<vsim::BoardInfo>{}) {
        ctl->set_unpaced(b.id, true);
        ramp_and_constant(*ctl, b.id, 5000);
      }
    }
    // The i-th board of the mix: tavix 0, korvel 0, lundra 0, pimsa 0,
    // tavix 1, ... 5000 scans/s is within every profile's rate.
    std::vector<KitScan> order;
    for (int i = 0; i < 8; ++i) {
      KitScan k;
      k.profile = mix[i % 4];
      k.index = i / 4;
      k.hz = 5000;
      order.push_back(k);
    }
    const int counts[] = {1, 2, 4, 8};
    // A round in which the host ran something else on our virtual CPUs
    // (steal) measures the host: N boards are judged on the rounds below
    // this share, and the median of all rounds is printed beside it.
    constexpr double kQuietSteal = 5.0;
    std::vector<double> ratio[4], quiet[4];
    for (int round = 1; round <= o.rounds && started; ++round) {
      setenv("VANTREL_NAMESPACE", one.c_str(), 1);
      const double alone = concurrent_rate({order[0]}, window);
      setenv("VANTREL_NAMESPACE", many.c_str(), 1);
      double single[4];
      for (int p = 0; p < 4; ++p) single[p] = concurrent_rate({order[p]}, window);
      std::printf("round %d: tavix alone on its own daemon %.1f MB/s; one board alone of eight:",
                  round, alone);
      for (int p = 0; p < 4; ++p) std::printf(" %s %.1f", names[p], single[p]);
      std::printf(" MB/s\n  1 board = %.2f x", alone > 0 ? single[0] / alone : 0);
      ratio[0].push_back(alone > 0 ? single[0] / alone : 0);
      quiet[0].push_back(ratio[0].back());
      for (int k = 1; k < 4; ++k) {
        const int n = counts[k];
        double expected = 0;
        for (int i = 0; i < n; ++i) expected += single[i % 4];
        const CpuTimes t0 = cpu_times();
        const double got = concurrent_rate({order.begin(), order.begin() + n}, window);
        const double r = expected > 0 ? got / expected : 0;
        const double steal = steal_percent(t0);
        std::printf("; %d boards %.1f MB/s = %.2f x (host steal %.0f %%)", n, got, r, steal);
        ratio[k].push_back(r);
        if (steal < kQuietSteal) quiet[k].push_back(r);
      }
      std::printf(" (the sum of each board alone)\n");
    }
    if (started) {
      const unsigned cores = std::thread::hardware_concurrency();
      for (int k = 0; k < 4; ++k) {
        const int n = counts[k];
        const double all = median(ratio[k]);
        char goal[64];
        std::snprintf(goal, sizeof goal, "8. %d board%s on one daemon >= 0.9 x N x one", n,
                      n == 1 ? "" : "s");
        if (cores < unsigned(n) + 2) {
          std::printf("8. %d boards: %.2f x, not judged: %u cores, fewer than N + 2\n", n, all,
                      cores);
          continue;
        }
        const std::string over_all =
            fmt("%.2f x over all %.0f rounds", all, double(ratio[k].size()));
        if (quiet[k].empty()) {
          verdict_as(goal, "NOT JUDGED", "host steal >= 5 % in every round; " + over_all);
          continue;
        }
        const double r = median(quiet[k]);
        verdict(goal, r >= 0.9,
                fmt("%.2f x (median of %.0f rounds with host steal < 5 %%); ", r,
                    double(quiet[k].size())) +
                    over_all);
      }
    }
    for (const std::string& ns : {many, one}) {
      setenv("VANTREL_NAMESPACE", ns.c_str(), 1);
      run_system(o.sim_exe + " stop >/dev/null 2>&1");
    }

    // The board model against the transport alone, one board in-process:
    // its test counter as fast as the host reads, then an unpaced scan.
    const std::string ns = "acqt" + std::to_string(getpid());
    setenv("VANTREL_NAMESPACE", ns.c_str(), 1);
    if (auto sim = vsim::Simulator::start()) {
      leftovers.push_back(sim->runtime_dir());
      const int id = sim->add_board(vsim::BoardSpec{});
      sim->set_unpaced(id, true);
      ramp_and_constant(*sim, id, 5000);
      std::vector<double> model_ratio;
      for (int round = 1; round <= o.rounds; ++round) {
        KitScan k = order[0];
        k.seconds = window;
        k.command = false;
        sim->set_raw_stream(id, true);
        const double bare = kit_scan(k).mbs();
        sim->set_raw_stream(id, false);
        k.command = true;
        const double model = kit_scan(k).mbs();
        std::printf("round %d: bare transport %.1f MB/s, board model %.1f MB/s = %.2f x\n", round,
                    bare, model, bare > 0 ? model / bare : 0);
        model_ratio.push_back(bare > 0 ? model / bare : 0);
      }
      const double r = median(model_ratio);
      verdict("8. board model >= 0.5 x bare transport", r >= 0.5, fmt("%.2f x", r, 0));
    } else {
      std::printf("8. cannot start the in-process simulator\n");
    }
  }

  for (const std::string& dir : leftovers) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::printf("summary (load average %s):\n", load_average().c_str());
  for (const Verdict& v : verdicts) std::printf("%s\n", v.line.c_str());
  return 0;
}
