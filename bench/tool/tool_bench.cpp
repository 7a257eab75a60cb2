// Peak resident memory of `vantrel scan` for a 10 s and a 100 s scan (board
// clock), blocking and background, 16 channels at 15625 Hz (250000
// samples/s) from an unpaced simulated board, written to /dev/null. The goal:
// the 100 s scan needs no more memory than the 10 s one (within 10 %), since
// the tool streams its rows and bounds what the driver holds.
// Not run by ctest; about 20 s. Usage: tool_bench [SECONDS_SHORT SECONDS_LONG]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Run {
  int exit_code = -1;
  long peak_kib = 0;
  double wall_s = 0;
};

// The tool as a child of its own, so that its peak is its alone.
Run scan(const std::string& args) {
  Run r;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    std::string cmd =
        "exec " + std::string(VANTREL_TOOL_EXE) + " scan " + args + " -o /dev/null 2>/dev/null";
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.peak_kib = ru.ru_maxrss;
  return r;
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// "running (pid N) in DIR": the simulator's runtime folder, removed at the end.
std::string runtime_folder(const std::string& sim) {
  std::string out;
  if (FILE* p = popen((sim + " status").c_str(), "r")) {
    char line[512];
    if (fgets(line, sizeof line, p)) out = line;
    pclose(p);
  }
  auto in = out.find(") in ");
  if (in == std::string::npos) return {};
  out = out.substr(in + 5);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const double short_s = argc > 1 ? std::atof(argv[1]) : 10.0;
  const double long_s = argc > 2 ? std::atof(argv[2]) : 100.0;
  std::string ns = "toolbench" + std::to_string(getpid());
  setenv("VANTREL_NAMESPACE", ns.c_str(), 1);
  const std::string sim = VANTREL_SIM_EXE;
  if (sh(sim + " start --board tavix >/dev/null") != 0 ||
      sh(sim + " ctl unpaced 0 on >/dev/null") != 0) {
    std::fprintf(stderr, "tool_bench: cannot start the simulator\n");
    return 1;
  }
  const std::string folder = runtime_folder(sim);
  std::printf("%-11s %9s %9s %12s\n", "mode", "board s", "wall s", "peak KiB");
  bool met = true;
  for (const char* mode : {"", "--background"}) {
    long peak[2] = {};
    int i = 0;
    for (double secs : {short_s, long_s}) {
      Run r = scan(std::string("--channels 0-15 --rate 15625 --duration ") + std::to_string(secs) +
                   " " + mode);
      if (r.exit_code != 0) {
        std::fprintf(stderr, "tool_bench: vantrel scan exited %d\n", r.exit_code);
        met = false;
      }
      std::printf("%-11s %9.0f %9.2f %12ld\n", mode[0] ? "background" : "blocking", secs, r.wall_s,
                  r.peak_kib);
      peak[i++] = r.peak_kib;
    }
    const bool ok = double(peak[1]) <= double(peak[0]) * 1.10;
    std::printf("  goal: peak of %.0f s within 10 %% of %.0f s: %s (%+.1f %%)\n", long_s, short_s,
                ok ? "met" : "NOT met",
                100.0 * (double(peak[1]) - double(peak[0])) / double(peak[0]));
    met = met && ok;
  }
  sh(sim + " stop >/dev/null");
  if (folder.find(ns) != std::string::npos) sh("rm -rf '" + folder + "'");
  return met ? 0 : 1;
}
