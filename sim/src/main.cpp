// vantrel-sim: simulated boards for development without hardware.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "control_text.h"
#include "daemon.h"

namespace {

using namespace vsim;
using ctl::parse_board_arg;

const char* kUsage =
    "usage: vantrel-sim start [--board PROFILE[:N]]... [--full-speed] [--revision R]\n"
    "       vantrel-sim daemon [--board PROFILE[:N]]... [--full-speed] [--revision R]\n"
    "       vantrel-sim stop\n"
    "       vantrel-sim status\n"
    "       vantrel-sim ctl COMMAND ...   (vantrel-sim ctl --help)\n"
    "Boards appear in the runtime folder of the user (and of VANTREL_NAMESPACE);\n"
    "start returns once they are present, stop ends the daemon and removes its sockets.\n"
    "PROFILE: tavix korvel lundra pimsa.\n";

int usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "vantrel-sim: %s\n", why.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

bool parse_boards(const std::vector<std::string>& a, size_t from, std::vector<BoardSpec>* out,
                  std::string* why) {
  std::vector<std::pair<Profile, int>> asked;
  bool full_speed = false;
  int revision = -1;
  for (size_t i = from; i < a.size(); ++i) {
    Profile p;
    int n;
    if (a[i] == "--board" && i + 1 < a.size() && parse_board_arg(a[i + 1], &p, &n)) {
      asked.emplace_back(p, n);
      ++i;
    } else if (a[i] == "--full-speed") {
      full_speed = true;
    } else if (a[i] == "--revision" && i + 1 < a.size()) {
      char* end = nullptr;
      long r = std::strtol(a[i + 1].c_str(), &end, 10);
      if (*end != '\0' || r < 0 || r > 255) {
        *why = "bad revision '" + a[i + 1] + "'";
        return false;
      }
      revision = static_cast<int>(r);
      ++i;
    } else {
      *why = "bad argument '" + a[i] + "'";
      return false;
    }
  }
  for (auto [p, n] : asked)
    for (int k = 0; k < n; ++k) {
      BoardSpec s;
      s.profile = p;
      s.full_speed = full_speed;
      if (revision >= 0) s.firmware_revision = static_cast<uint8_t>(revision);
      out->push_back(s);
    }
  return true;
}

int print_list(const std::string& rt) {
  std::string out;
  if (daemon::request(rt, {"list"}, &out) != 0) return 1;
  std::fputs(out.c_str(), stdout);
  return 0;
}

int running_pid(const std::string& rt) {
  std::string out;
  if (daemon::request(rt, {"ping"}, &out) != 0) return 0;
  return std::atoi(out.c_str());
}

int start(const std::vector<BoardSpec>& boards) {
  std::string rt = daemon::runtime_dir_of({});
  if (int pid = running_pid(rt)) {
    std::fprintf(stderr, "vantrel-sim: already running (pid %d) in %s; nothing changed\n", pid, rt.c_str());
    return 1;
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return 1;
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(p[0]);
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    if (::chdir("/") != 0) ::_exit(1);
    ::_exit(daemon::run({}, boards, p[1]));
  }
  ::close(p[1]);
  int st;
  ::waitpid(child, &st, 0);
  std::string line;
  char buf[256];
  pollfd pf{p[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&pf, 1, 15000) > 0) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  if (line != "ok\n") {
    std::fprintf(stderr, "vantrel-sim: %s", line.empty() ? "the daemon did not start\n" : line.c_str());
    return 1;
  }
  return print_list(rt);
}

bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(stat, s)) return true;
  size_t close_paren = s.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < s.size() && s[close_paren + 2] == 'Z';
}

int stop() {
  std::string rt = daemon::runtime_dir_of({});
  std::string out;
  if (daemon::request(rt, {"shutdown"}, &out) != 0) {
    std::fprintf(stderr, "vantrel-sim: not running in %s\n", rt.c_str());
    return 1;
  }
  int pid = std::atoi(out.c_str());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pid <= 0 || process_gone(pid)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "vantrel-sim: pid %d did not end within 10 s\n", pid);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return usage("");
  if (a[0] == "--help" || a[0] == "-h" || a[0] == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (a[0] == "start" || a[0] == "daemon") {
    if (a.size() > 1 && (a[1] == "--help" || a[1] == "-h")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::vector<BoardSpec> boards;
    std::string why;
    if (!parse_boards(a, 1, &boards, &why)) return usage(why);
    if (a[0] == "start") return start(boards);
    int st = daemon::run({}, boards, 1);
    return st;
  }
  if (a[0] == "stop") return stop();
  if (a[0] == "status") {
    std::string rt = daemon::runtime_dir_of({});
    int pid = running_pid(rt);
    if (pid == 0) {
      std::printf("not running in %s\n", rt.c_str());
      return 1;
    }
    std::printf("running (pid %d) in %s\n", pid, rt.c_str());
    return print_list(rt);
  }
  if (a[0] == "ctl") {
    std::vector<std::string> rest(a.begin() + 1, a.end());
    if (rest.empty() || rest[0] == "--help" || rest[0] == "-h") {
      std::fputs(ctl::help().c_str(), rest.empty() ? stderr : stdout);
      return rest.empty() ? 2 : 0;
    }
    std::string out;
    int st = daemon::request(daemon::runtime_dir_of({}), rest, &out);
    if (st < 0) {
      std::fprintf(stderr, "vantrel-sim: not running in %s (start it with 'vantrel-sim start')\n",
                   daemon::runtime_dir_of({}).c_str());
      return 1;
    }
    std::fputs(out.c_str(), st == 0 ? stdout : stderr);
    return st;
  }
  return usage("unknown command '" + a[0] + "'");
}
