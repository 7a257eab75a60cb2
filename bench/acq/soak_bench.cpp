// Soak: one background scan at the highest paced aggregate rate (2 channels
// at 125000 scans/s on tavix, boards in a vantrel-sim daemon) for 10 minutes
// by default, every sample checked, drained from a second thread. Each second
// it samples this process's resident memory and open descriptors, and ends
// by saying whether both stayed flat.
// The ring is sized for the whole scan but holds memory only for what waits
// in it, so the resident memory itself must stay flat; the samples waiting
// are printed beside it. `--seconds=3600` is the hour-long soak.
// Not run by ctest. `soak_bench --seconds=N [lib_dir [vantrel-sim]]`.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <vantrel/platform/platform.h>

#include "acq_support.h"

namespace {

using namespace acqb;

int open_descriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n - 1;  // the listing's own descriptor
}

struct Sample {
  double t;
  long rss_kib;
  long waiting_kib;  // samples in the ring, not yet taken
  int fds;
  uint64_t samples;
};

}  // namespace

int main(int argc, char** argv) {
  std::string lib_dir = VANTREL_LIB_DIR, sim_exe = VANTREL_SIM_EXE;
  int seconds = 600, positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--seconds=", 0) == 0)
      seconds = std::max(5, std::atoi(a.c_str() + 10));
    else if (a.rfind("--", 0) == 0) {
      std::printf("usage: soak_bench [--seconds=600] [lib_dir [vantrel-sim]]\n");
      return 2;
    } else if (positional++ == 0)
      lib_dir = a;
    else
      sim_exe = a;
  }
  const std::string ns = "soak" + std::to_string(getpid());
  setenv("VANTREL_NAMESPACE", ns.c_str(), 1);
  if (std::system((sim_exe + " start --board tavix >/dev/null").c_str()) != 0) {
    std::printf("cannot start %s\n", sim_exe.c_str());
    return 1;
  }
  int rc = 1;
  {
    auto ctl = vsim::connect_daemon();
    const uint32_t hz = 125000;
    if (ctl && !ctl->list().empty()) ramp_and_constant(*ctl, ctl->list().front().id, hz);
    Lib lib(lib_dir + "/libtavix.so");
    const uint32_t scans = static_cast<uint32_t>((uint64_t(hz) * seconds + 511) / 512 * 512);
    const uint64_t total = uint64_t(scans) * 2;
    const U gains[16] = {};
    uint32_t freq = hz;
    std::vector<Sample> samples;
    const int fds0 = open_descriptors();
    const long rss0 = rss_kib("VmRSS:");
    const auto t0 = Clock::now();
    const S st =
        lib.h ? lib.x.Ainscan(0, 0, 2, 2, gains, scans, &freq, kScanBg, nullptr, 1, kBt, 0) : S(-1);
    if (st != 0) {
      std::printf("background start failed: status %d\n", st);
    } else {
      std::atomic<uint64_t> seen{0};
      std::atomic<bool> done{false};
      Checker chk;
      chk.constant_code = U(std::lround(1.0 / 20.0 * 65536.0));
      S end_status = 0;
      std::thread drain([&] {
        std::vector<U> buf(16384);
        auto read = lib.x.Ainscan_buff;
        while (chk.seen < total) {
          uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(buf.size(), total - chk.seen));
          U ended = 0;
          const S s = read(buf.data(), &n, &ended, 0, kBt, 0);
          chk.take(buf.data(), n);
          seen = chk.seen;
          if (s != 0 || ended) {
            end_status = s;
            break;
          }
        }
        done = true;
      });
      std::printf("soak: tavix, 2 channels at %u scans/s, %d s, %llu samples\n", hz, seconds,
                  (unsigned long long)total);
      auto next = t0;
      while (!done) {
        next += std::chrono::seconds(1);
        std::this_thread::sleep_until(next);
        Sample s;
        s.t = std::chrono::duration<double>(Clock::now() - t0).count();
        s.rss_kib = rss_kib("VmRSS:") - rss0;
        s.samples = seen;
        uint32_t avail = 0;
        U ended = 0;
        s.waiting_kib = lib.x.Test_buff(&avail, &ended, 0, kBt, 0) == 0 ? long(avail / 512) : 0;
        s.fds = open_descriptors();
        samples.push_back(s);
        if (samples.size() % 10 == 0)
          std::printf("  %5.0f s  %12llu samples  rss %+ld KiB (%ld KiB waiting)  fds %d\n", s.t,
                      (unsigned long long)s.samples, s.rss_kib, s.waiting_kib, s.fds);
      }
      drain.join();
      lib.x.StopScan(0, kBt, 0);
      // Flat: after a 10 s settling time, resident memory stays within 4 MiB of
      // its first reading and the descriptors do not change.
      long lo = 0, hi = 0, peak = 0;
      int fd_lo = fds0, fd_hi = fds0;
      bool first = true;
      for (const Sample& s : samples) {
        if (s.t < 10) continue;
        if (first) lo = hi = s.rss_kib, fd_lo = fd_hi = s.fds, first = false;
        lo = std::min(lo, s.rss_kib), hi = std::max(hi, s.rss_kib);
        fd_lo = std::min(fd_lo, s.fds), fd_hi = std::max(fd_hi, s.fds);
      }
      for (const Sample& s : samples) peak = std::max(peak, s.rss_kib);
      const bool exact = chk.bad == 0 && chk.seen == total && end_status == 0;
      const bool mem_flat = hi - lo <= 4096, fds_flat = fd_lo == fd_hi;
      std::printf("samples: %llu of %llu, %llu wrong, status %d: %s\n",
                  (unsigned long long)chk.seen, (unsigned long long)total,
                  (unsigned long long)chk.bad, end_status, exact ? "all right" : "NOT all right");
      std::printf(
          "resident growth: %ld..%ld KiB after 10 s, peak %ld KiB, with %llu MiB of samples "
          "passed through the ring\n",
          lo, hi, peak, (unsigned long long)(total * 2 >> 20));
      std::printf("descriptors: %d..%d after 10 s (%d before the scan)\n", fd_lo, fd_hi, fds0);
      std::printf("  goal every sample, in order, status 0    %s\n", exact ? "MET" : "NOT MET");
      std::printf("  goal resident memory flat (4 MiB)         %s\n", mem_flat ? "MET" : "NOT MET");
      std::printf("  goal descriptors flat                     %s\n", fds_flat ? "MET" : "NOT MET");
      rc = exact && mem_flat && fds_flat ? 0 : 1;
    }
  }
  if (std::system((sim_exe + " stop >/dev/null").c_str()) != 0)
    std::fprintf(stderr, "soak_bench: the simulator did not stop\n");
  std::error_code ec;
  std::filesystem::remove_all(vplat::runtime_dir(), ec);
  return rc;
}
