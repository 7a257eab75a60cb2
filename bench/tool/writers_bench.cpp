// How fast each scan writer takes rows, against the fastest stream a board
// gives: 16 channels, unpaced (as fast as the host reads), measured through
// the tool into /dev/null. Each writer writes 2 M scans of 16 channels to a
// file in $TMPDIR; the goal is a ratio above 1 for raw and HDF5 on one core.
// Not run by ctest; about 20 s. Usage: writers_bench [SCANS]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "formats.h"
#include "parts.h"
#include "writers.h"

namespace {

constexpr int kChannels = 16;
constexpr uint64_t kBatch = 1024 / kChannels * 64;  // scans per rows() call, as the loop hands them

std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// Scans per second a writer takes.
double writer_rate(tool::ScanWriter& w, uint64_t scans, bool codes) {
  std::vector<float> volts(kBatch * kChannels);
  std::vector<uint16_t> raw(kBatch * kChannels);
  for (size_t i = 0; i < volts.size(); ++i) {
    volts[i] = static_cast<float>(std::sin(double(i) * 0.01) * 4.0);
    raw[i] = static_cast<uint16_t>(i * 37);
  }
  tool::ScanHeader h{"tavix", 0, 0, kChannels, "0-15", "0", 15625, true, 0, false};
  if (!w.begin(h)) return 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (uint64_t done = 0; done < scans; done += kBatch) {
    tool::ScanRows r{
        done, kBatch, kChannels, codes ? nullptr : volts.data(), codes ? raw.data() : nullptr,
        0,    15625};
    if (!w.rows(r)) return 0;
  }
  if (!w.end()) return 0;
  return double(scans) /
         std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void stop_sim(const std::string& sim) {
  if (std::system((sim + " stop >/dev/null").c_str()) != 0)
    std::fprintf(stderr, "writers_bench: the simulator did not stop\n");
}

// Scans per second of the tool's stream from an unpaced board into /dev/null.
double stream_rate(const std::string& bin, uint64_t scans) {
  const std::string sim = bin + "/vantrel-sim";
  setenv("VANTREL_NAMESPACE", ("writers-bench-" + std::to_string(getpid())).c_str(), 1);
  if (std::system((sim + " start --board tavix >/dev/null").c_str()) != 0) return 0;
  if (std::system((sim + " ctl unpaced 0 on >/dev/null").c_str()) != 0) {
    stop_sim(sim);
    return 0;
  }
  const auto t0 = std::chrono::steady_clock::now();
  const std::string cmd = bin +
                          "/vantrel scan -q --background --format raw --channels 0-15 "
                          "--rate 15625 --scans " +
                          std::to_string(scans) + " -o /dev/null";
  const int rc = std::system(cmd.c_str());
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop_sim(sim);
  return rc == 0 ? double(scans) / s : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t scans = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
  const std::string dir = temp_dir();
  const std::string bin = VANTREL_BIN_DIR;
  const double board = stream_rate(bin, scans / 4);
  std::printf("unpaced stream through the tool: %.0f scans/s (%.1f Msamples/s)\n", board,
              board * kChannels / 1e6);
  struct Case {
    const char* name;
    bool codes;
    std::function<std::unique_ptr<tool::ScanWriter>(int fd, const std::string&)> make;
  } cases[] = {
      {"csv", false,
       [](int fd, const std::string&) -> std::unique_ptr<tool::ScanWriter> {
         return std::make_unique<tool::CsvWriter>(fd, false);
       }},
      {"raw", true,
       [](int fd, const std::string& p) -> std::unique_ptr<tool::ScanWriter> {
         return std::make_unique<tool::RawWriter>(fd, p + ".json");
       }},
      {"hdf5", false,
       [](int fd, const std::string& p) -> std::unique_ptr<tool::ScanWriter> {
         auto w = std::make_unique<tool::Hdf5Writer>(fd, p);
         std::string why;
         if (!w->open(&why)) std::fprintf(stderr, "%s\n", why.c_str());
         return w;
       }},
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/writers_bench." + c.name;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    auto w = c.make(fd, path);
    const double rate = writer_rate(*w, scans, c.codes);
    w.reset();
    ::close(fd);
    std::printf("%-5s %10.0f scans/s (%6.1f Msamples/s), %5.2f x the unpaced stream\n", c.name,
                rate, rate * kChannels / 1e6, board > 0 ? rate / board : 0.0);
    ::unlink(path.c_str());
    ::unlink((path + ".json").c_str());
  }
  // The same writers behind --split SIZE, parts of 16 MiB (a new file about
  // every 0.3 s of raw codes): the cost of sizing rows and opening parts.
  for (const auto& c : cases) {
    const std::string path = dir + "/writers_bench_split." + c.name;
    const auto make = c.make;
    tool::SplitWriter w(path, {0, uint64_t(16) << 20}, 15625, [&](const std::string& part) {
      return std::make_unique<tool::OpenAtFirstRows>(
          part, [&, part](int fd, std::string*) { return make(fd, part); });
    });
    const double rate = writer_rate(w, scans, c.codes);
    const uint64_t parts = w.part_count();
    std::printf("%-5s split by 16 MiB: %10.0f scans/s, %5.2f x the unpaced stream, %llu parts\n",
                c.name, rate, board > 0 ? rate / board : 0.0,
                static_cast<unsigned long long>(parts));
    for (uint64_t n = 1; n <= parts; ++n) {
      ::unlink(tool::part_name(path, n).c_str());
      ::unlink((tool::part_name(path, n) + ".json").c_str());
    }
  }
  return 0;
}
