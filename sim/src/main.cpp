// vantrel-sim: simulated boards for development without hardware.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "control_text.h"
#include "daemon.h"

namespace {

using namespace vsim;
using ctl::parse_board_arg;

// Exit status for a command line that cannot be understood; start, stop and status return 1 when
// the command itself fails.
constexpr int kExitUsage = 2;

// The runtime folder; a refused one ends the program with its reason.
std::string runtime() {
  std::string why;
  std::string rt = daemon::runtime_dir_of({}, &why);
  if (rt.empty()) {
    std::fprintf(stderr, "vantrel-sim: %s\n", why.c_str());
    std::exit(1);
  }
  return rt;
}

// Prints nothing and returns 1 when the request fails, so callers can hand the result on as their
// exit status.
int print_list(const std::string& rt) {
  std::string out;
  if (daemon::request(rt, {"list"}, &out) != 0) return 1;
  std::fputs(out.c_str(), stdout);
  return 0;
}

// Returns 0 when no daemon answers. atoi() also gives 0 for a reply that does not begin with a
// number, so such a reply counts as not running too.
int running_pid(const std::string& rt) {
  std::string out;
  if (daemon::request(rt, {"ping"}, &out) != 0) return 0;
  return std::atoi(out.c_str());
}

// Detaches the daemon with two forks and waits for its one-line outcome on a pipe, so the command
// returns only once the daemon is up or has failed.
int start(const std::vector<BoardSpec>& boards, const vsim::Options& opts) {
  std::string rt = runtime();
  if (int pid = running_pid(rt)) {
    std::fprintf(stderr, "vantrel-sim: already running (pid %d) in %s; nothing changed\n", pid,
                 rt.c_str());
    return 1;
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return 1;
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(p[0]);
    ::setsid();
    // The session leader exits here. The grandchild leads no session, so it cannot pick up a
    // controlling terminal, and the waitpid() below returns at once instead of waiting for the
    // daemon's whole life.
    if (::fork() != 0) ::_exit(0);
    // Without this the daemon would keep the caller's streams open, and a script capturing the
    // output of start would wait for an end of file until the daemon ended.
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    if (::chdir("/") != 0) ::_exit(1);
    ::_exit(daemon::run(opts, boards, p[1]));
  }
  ::close(p[1]);
  // The parent's write end had to be closed first: as long as it was open, read() below could not
  // see end of file when the daemon dies without a word.
  int st;
  ::waitpid(child, &st, 0);
  std::string line;
  char buf[256];
  pollfd pf{p[0], POLLIN, 0};
  // The 15 s limit applies to each wait for data, not to the whole start. The loop ends at a
  // newline, at end of file, on an error or when that wait runs out.
  while (line.find('\n') == std::string::npos && ::poll(&pf, 1, 15000) > 0) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  // Anything but exactly "ok\n" is a failure. An empty line means the daemon ended or stayed
  // silent; other text is its own reason and is printed as it came.
  if (line != "ok\n") {
    std::fprintf(stderr, "vantrel-sim: %s",
                 line.empty() ? "the daemon did not start\n" : line.c_str());
    return 1;
  }
  return print_list(rt);
}

// A zombie counts as gone: it has finished running and only waits for its parent to collect it,
// which may take arbitrarily long.
bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(stat, s)) return true;
  // The line reads "PID (NAME) STATE ...", and the name may itself hold spaces and parentheses, so
  // the last ')' is the one that counts. In "42 (a) b) Z 1" it is at index 8 and the state letter
  // at 10.
  size_t close_paren = s.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < s.size() &&
         s[close_paren + 2] == 'Z';
}

// Returns only when the process has ended, not when the request is accepted, so that a start right
// after it does not meet the old daemon.
int stop() {
  std::string rt = runtime();
  std::string out;
  if (daemon::request(rt, {"shutdown"}, &out) != 0) {
    std::fprintf(stderr, "vantrel-sim: not running in %s\n", rt.c_str());
    return 1;
  }
  int pid = std::atoi(out.c_str());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // A reply without a usable pid leaves nothing to wait for and counts as stopped.
    if (pid <= 0 || process_gone(pid)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "vantrel-sim: pid %d did not end within 10 s\n", pid);
  return 1;
}

// Exits with 1 when no daemon answers, so scripts can test for it.
int status() {
  std::string rt = runtime();
  int pid = running_pid(rt);
  if (pid == 0) {
    std::printf("not running in %s\n", rt.c_str());
    return 1;
  }
  std::printf("running (pid %d) in %s\n", pid, rt.c_str());
  return print_list(rt);
}

int control(const std::vector<std::string>& words) {
  std::string out;
  const std::string rt = runtime();
  int st = daemon::request(rt, words, &out);
  // A negative result means the daemon was not reached. Zero or more is the daemon's own answer:
  // its text goes to stdout on 0 and to stderr otherwise, and the number becomes the exit status.
  if (st < 0) {
    std::fprintf(stderr, "vantrel-sim: not running in %s (start it with 'vantrel-sim start')\n",
                 rt.c_str());
    return 1;
  }
  std::fputs(out.c_str(), st == 0 ? stdout : stderr);
  return st;
}

// PROFILE or PROFILE:N, named in the message when refused.
const CLI::Validator kBoardArg(
    [](std::string& s) {
      // CLI11 takes an empty string as acceptance and any other as the error text. The parsed
      // values are dropped here; run() parses the word again.
      Profile p;
      int n;
      return parse_board_arg(s, &p, &n) ? std::string() : ctl::board_arg_error(s);
    },
    "PROFILE[:N]");

// The control commands: each a subcommand of `ctl` whose words go to the
// daemon as they were typed (the daemon checks values against its boards).
struct CtlCommand {
  const char* name;
  const char* help;
  std::vector<const char*> args;  // positional words, in order
  // run() only tests this against null, to decide whether the parser lets extra words through.
  const char* rest = nullptr;     // further words, if any
};

const std::vector<CtlCommand>& ctl_commands() {
  static const std::vector<CtlCommand> all = {
      {"list", "Boards in enumeration order: id, model, device path, state", {}},
      {"add",
       "Add boards: PROFILE[:N] [--full-speed] [--revision R] [--board-id ID] [--serial S] "
       "(--serial names a single board)",
       {"PROFILE[:N]"},
       "OPTIONS"},
      {"unplug", "Unplug a board", {"ID"}},
      {"replug", "Plug an unplugged board back", {"ID"}},
      {"signal",
       "Signal of an analog channel: constant VOLTS | sine|square|ramp AMPLITUDE HZ [OFFSET] | "
       "noise AMPLITUDE [OFFSET] | loopback OUTPUT",
       {"ID", "CHANNEL", "KIND"},
       "VALUES"},
      {"din", "Digital inputs of a port", {"ID", "PORT", "VALUE"}},
      {"trigger", "The trigger line: high or low", {"ID", "LEVEL"}},
      {"revision", "Firmware revision 0-255", {"ID", "REV"}},
      {"abort-reaction", "Answer to the abort request: zero, short or silence", {"ID", "REACTION"}},
      {"fault",
       "Inject a fault: no-reply short-reply long-reply stall-in stall-out error-status slow "
       "port-drop [--count N] [--status S] [--delay MS]",
       {"ID", "KIND"},
       "OPTIONS"},
      {"clear-faults", "Clear every injected fault", {"ID"}},
      {"unpaced", "Stream scans as fast as the host reads: on or off", {"ID", "ON_OFF"}},
      {"log", "Control requests and bulk OUT data the board received [--clear]", {"ID"}, "OPTIONS"},
      {"clear-log", "Forget the board's log", {"ID"}},
      {"aout", "Last code written to an analog output", {"ID", "CHANNEL"}},
      {"dout", "Last value written to a digital port", {"ID", "PORT"}},
  };
  return all;
}

// Judges only the first word that is not an option, from index `from` on, and returns it if it is
// not in `known`. For "ctl unplug 3" from index 1 that word is "unplug"; the 3 is not looked at.
std::optional<std::string> unknown_word(const std::vector<std::string>& args, size_t from,
                                        const std::vector<std::string>& known) {
  for (size_t i = from; i < args.size(); ++i) {
    if (!args[i].empty() && args[i][0] == '-') continue;
    for (const auto& k : known)
      if (args[i] == k) return std::nullopt;
    return args[i];
  }
  // Nothing but options, or nothing at all: the parser deals with help, version and a missing
  // command.
  return std::nullopt;
}

int run(int argc, char** argv) {
  CLI::App app{
      "vantrel-sim: simulated Vantrel boards that the drivers, the loader, Scilab and the vantrel "
      "tool find as present devices. Boards appear in the runtime folder of the user (and of "
      "VANTREL_NAMESPACE). Simulator ids (ctl list) are stable; the driver numbers the present "
      "boards of each profile from 0 in id order."};
  app.set_version_flag("--version", std::string("vantrel-sim ") + VANTREL_VERSION);
  app.require_subcommand(1);

  // The start and daemon subcommands fill these same variables, which cannot clash because exactly
  // one subcommand is required.
  std::vector<std::string> boards;
  bool full_speed = false;
  // -1 stands for not given, since 0 is a valid revision.
  int revision = -1;
  std::string tcp_dir;
  auto board_options = [&](CLI::App* sub) {
    sub->add_option("--board", boards, "PROFILE[:N]: N boards of " + vsim::profile_choice())
        ->check(kBoardArg);
    sub->add_flag("--full-speed", full_speed, "64-byte bulk packets instead of 512");
    sub->add_option("--revision", revision, "Firmware revision 0-255")->check(CLI::Range(0, 255));
    sub->add_option("--tcp", tcp_dir,
                    "Also serve the boards and the control commands on 127.0.0.1 for Windows "
                    "programs (Wine): port files and the token in DIR, their runtime folder "
                    "(e.g. a Wine prefix's %LOCALAPPDATA%\\vantrel)")
        ->type_name("DIR");
  };
  auto* start_cmd =
      app.add_subcommand("start", "Start the daemon; returns once its boards are present");
  board_options(start_cmd);
  auto* daemon_cmd = app.add_subcommand("daemon", "Run the daemon in the foreground");
  board_options(daemon_cmd);
  auto* stop_cmd = app.add_subcommand("stop", "End the daemon and remove its sockets");
  auto* status_cmd = app.add_subcommand("status", "Whether the daemon runs, and its boards");

  auto* ctl_cmd =
      app.add_subcommand("ctl", "Drive the running daemon's boards (vantrel-sim ctl --help)");
  ctl_cmd->require_subcommand(1);
  // CLI11 keeps references to the strings it fills, so they must stay where they are until parsing
  // is done. A std::map does not move its nodes when others are inserted.
  std::map<const CLI::App*, std::vector<std::string>> words;
  std::vector<std::string> ctl_names;
  for (const CtlCommand& c : ctl_commands()) {
    CLI::App* sub = ctl_cmd->add_subcommand(c.name, c.help);
    ctl_names.push_back(c.name);
    auto& w = words[sub];
    // Sized before any option is bound: growing the vector later would move the strings away from
    // under the options.
    w.resize(c.args.size());
    // A name without leading dashes makes a positional option, filled in the order of the table.
    for (size_t i = 0; i < c.args.size(); ++i)
      sub->add_option(c.args[i], w[i],
                      std::strcmp(c.args[i], "ID") == 0
                          ? "Simulator board id, the first column of 'ctl list'"
                          : "")
          ->required()
          ->type_name("");
    if (c.rest != nullptr) {
      // The rest, options included, is the daemon's to read.
      sub->allow_extras();
    }
  }

  // Looks for a mistyped command before the parser runs, so that the message names the word and,
  // at the top level, lists the commands.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto bad = unknown_word(args, 0, {"start", "daemon", "stop", "status", "ctl"})) {
    std::fprintf(stderr,
                 "vantrel-sim: unknown command %s (commands: start, daemon, stop, status, ctl; "
                 "see vantrel-sim --help)\n",
                 bad->c_str());
    return kExitUsage;
  }
  if (!args.empty() && args[0] == "ctl") {
    if (auto bad = unknown_word(args, 1, ctl_names)) {
      std::fprintf(stderr, "vantrel-sim ctl: unknown command %s (see vantrel-sim ctl --help)\n",
                   bad->c_str());
      return kExitUsage;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help and --version as exceptions with exit code 0; exit() prints their text.
    if (e.get_exit_code() == 0) return app.exit(e);
    std::string where = "vantrel-sim";
    // Follows the subcommands parsed so far, so the message points to the right help: a missing ID
    // after "ctl unplug" is reported as "vantrel-sim ctl unplug".
    for (const CLI::App* sub = &app; sub != nullptr;) {
      auto subs = sub->get_subcommands();
      sub = subs.empty() ? nullptr : subs.front();
      if (sub != nullptr) where += " " + sub->get_name();
    }
    std::fprintf(stderr, "%s: %s (see %s --help)\n", where.c_str(), e.what(), where.c_str());
    return kExitUsage;
  }

  if (*start_cmd || *daemon_cmd) {
    std::vector<BoardSpec> specs;
    for (const auto& b : boards) {
      BoardSpec s;
      // Stays 1 for a plain PROFILE. The result of the parse needs no test, as kBoardArg has
      // already accepted each word.
      int n = 1;
      parse_board_arg(b, &s.profile, &n);
      s.full_speed = full_speed;
      if (revision >= 0) s.firmware_revision = static_cast<uint8_t>(revision);
      // PROFILE:3 becomes three equal specs; the speed and revision options apply to the boards of
      // every --board.
      for (int k = 0; k < n; ++k) specs.push_back(s);
    }
    vsim::Options opts;
    opts.tcp_dir = tcp_dir;
    if (*start_cmd) return start(specs, opts);
    // Standard output takes the place of the pipe that start() passes, so the foreground daemon
    // reports its start there.
    return daemon::run(opts, specs, 1);
  }
  if (*stop_cmd) return stop();
  if (*status_cmd) return status();
  // Runs for one subcommand only, as ctl requires exactly one. The request is its name, the
  // positional words, then the extras in typed order: "fault 0 slow --delay 50" goes out as those
  // five words.
  for (const CLI::App* sub : ctl_cmd->get_subcommands()) {
    std::vector<std::string> request{sub->get_name()};
    for (const auto& w : words[sub]) request.push_back(w);
    for (const auto& extra : sub->remaining()) request.push_back(extra);
    return control(request);
  }
  // Not reached after a successful parse, which has set one of the subcommands above.
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vantrel-sim: %s\n", e.what());
    return 1;
  }
}
