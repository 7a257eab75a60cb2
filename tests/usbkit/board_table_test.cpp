// The board table: which lines bind a device, which are refused and why.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <vantrel/usbkit_boards.h>

namespace {

using usbkit::boards::Table;

// One row of the parser table. In a good row the numbers and the last field are the expected
// binding, with iface -1 for a line that names no interface. In a bad row only the last field is
// compared, as a substring of the problem's message, and the numbers are fillers.
struct LineCase {
  const char* line;
  bool good;
  uint16_t vid, pid;
  int iface;
  const char* profile_or_message;  // the profile, or a part of the message
};

TEST(BoardTable, GoodAndBadLines) {
  const LineCase cases[] = {
      {"04b4:1004 tavix", true, 0x04b4, 0x1004, -1, "tavix"},
      {"  04B4:1004:2\tkorvel   # a comment", true, 0x04b4, 0x1004, 2, "korvel"},
      {"1:2 pimsa", true, 0x0001, 0x0002, -1, "pimsa"},
      {"ffff:ffff:255 lundra", true, 0xffff, 0xffff, 255, "lundra"},
      {"04b4:1004", false, 0, 0, 0, "missing profile"},
      {"04b4 tavix", false, 0, 0, 0, "is not VID:PID"},
      {"zz12:1004 tavix", false, 0, 0, 0, "bad vendor ID 'zz12'"},
      {"04b4:10045 tavix", false, 0, 0, 0, "bad product ID '10045'"},
      {"04b4: tavix", false, 0, 0, 0, "bad product ID ''"},
      {"04b4:1004:256 tavix", false, 0, 0, 0, "bad interface number '256'"},
      {"04b4:1004:x tavix", false, 0, 0, 0, "bad interface number 'x'"},
      {"04b4:1004 tavix.dll", false, 0, 0, 0, "unknown profile 'tavix.dll'"},
      {"04b4:1004 tavix extra", false, 0, 0, 0, "unexpected 'extra'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Table t;
    usbkit::boards::parse(std::string("# header\n\n") + c.line + "\n", "boards.conf", t);
    if (c.good) {
      ASSERT_TRUE(t.problems.empty()) << t.problems[0].text();
      ASSERT_EQ(t.bindings.size(), 1u);
      EXPECT_EQ(t.bindings[0].vid, c.vid);
      EXPECT_EQ(t.bindings[0].pid, c.pid);
      EXPECT_EQ(t.bindings[0].interface, c.iface);
      EXPECT_EQ(t.bindings[0].profile, c.profile_or_message);
      EXPECT_EQ(t.bindings[0].line, 3);
    } else {
      EXPECT_TRUE(t.bindings.empty());
      ASSERT_EQ(t.problems.size(), 1u);
      EXPECT_EQ(t.problems[0].line, 3);
      EXPECT_NE(t.problems[0].text().find("boards.conf:3: "), std::string::npos)
          << t.problems[0].text();
      EXPECT_NE(t.problems[0].message.find(c.profile_or_message), std::string::npos)
          << t.problems[0].message;
    }
  }
}

// Linux only: the user's file in XDG_CONFIG_HOME, a Linux place.
#ifndef _WIN32
// A bad line is skipped; the lines after it still count; a later source
// replaces an earlier binding of the same ID.
TEST(BoardTable, SourcesInOrderLaterWins) {
  namespace fs = std::filesystem;
  const fs::path home = fs::temp_directory_path() / ("vantrel-bt-" + std::to_string(::getpid()));
  fs::create_directories(home / "vantrel");
  std::ofstream(home / "vantrel" / "boards.conf")
      << "f055:012c korvel\nnonsense\n1234:5678 lundra\n";
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  ::setenv("VANTREL_BOARDS", "1234:5678 pimsa;bad line here;abcd:0001:1 tavix", 1);
  const Table t = usbkit::boards::load();
  ::unsetenv("VANTREL_BOARDS");
  ::unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(home);

  const auto* sim = usbkit::boards::find(t, 0xf055, 0x012c);
  ASSERT_NE(sim, nullptr);
  EXPECT_EQ(sim->profile, "korvel");  // the user's file over the built-in default
  const auto* env = usbkit::boards::find(t, 0x1234, 0x5678);
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(env->profile, "pimsa");
  EXPECT_EQ(env->source, "$VANTREL_BOARDS");
  ASSERT_NE(usbkit::boards::find(t, 0xabcd, 0x0001, 1), nullptr);
  EXPECT_EQ(usbkit::boards::find(t, 0xabcd, 0x0001, 0), nullptr);  // bound to interface 1 only
  EXPECT_NE(usbkit::boards::find(t, 0xf055, 0x005b), nullptr);     // built-in pimsa kept
  ASSERT_EQ(t.problems.size(), 2u);
  EXPECT_EQ(t.problems[0].line, 2);
  EXPECT_NE(t.problems[0].source.find("boards.conf"), std::string::npos);
  EXPECT_EQ(t.problems[1].source, "$VANTREL_BOARDS");
  EXPECT_EQ(t.problems[1].line, 2);
}
#endif

// A VID:PID:IFACE line wins over a VID:PID line of the same IDs, in either
// order; another interface keeps the VID:PID line.
TEST(BoardTable, ABindingOfTheInterfaceWinsOverOneOfTheDevice) {
  struct Case {
    const char* text;
    int interface;
    const char* profile;
  };
  for (const Case c : {Case{"04b4:1004 tavix\n04b4:1004:1 korvel", -1, "korvel"},
                       Case{"04b4:1004:1 korvel\n04b4:1004 tavix", -1, "korvel"},
                       Case{"04b4:1004 tavix\n04b4:1004:1 korvel", 1, "korvel"},
                       Case{"04b4:1004:1 korvel\n04b4:1004 tavix", 0, "tavix"}}) {
    SCOPED_TRACE(std::string(c.text) + " interface " + std::to_string(c.interface));
    Table t;
    usbkit::boards::parse(c.text, "x", t);
    const auto* b = usbkit::boards::find(t, 0x04b4, 0x1004, c.interface);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->profile, c.profile);
  }
}

// udev takes '#' only at the start of a line: a comment after a rule makes
// udev ignore the whole rule.
TEST(BoardTable, UdevRulesGiveTheSeatAndTheGroupEachBoundDevice) {
  Table t = usbkit::boards::builtin();
  usbkit::boards::parse("04b4:1004:1 tavix\n04b4:1004:2 korvel\n", "x", t);
  const std::string seat = usbkit::boards::udev_rules(t);
  const std::string group = usbkit::boards::udev_group_rules(t, "daq");
  const std::string match =
      "ACTION==\"add|change\", SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", "
      "ATTR{idVendor}==\"04b4\", ATTR{idProduct}==\"1004\", MODE=\"0660\", ";
  EXPECT_NE(seat.find("# tavix\n" + match + "TAG+=\"uaccess\"\n"), std::string::npos) << seat;
  EXPECT_NE(group.find("# tavix\n" + match + "GROUP=\"daq\"\n"), std::string::npos) << group;
  EXPECT_EQ(seat.find("GROUP"), std::string::npos);
  EXPECT_EQ(group.find("uaccess\""), std::string::npos);
  for (const std::string& rules : {seat, group}) {
    EXPECT_NE(rules.find("ATTR{idProduct}==\"012c\""), std::string::npos);
    // One rule per device, however many interfaces are bound.
    EXPECT_EQ(rules.find("1004"), rules.rfind("1004"));
    std::istringstream lines(rules);
    for (std::string l; std::getline(lines, l);)
      EXPECT_TRUE(l[0] == '#' || l.find('#') == std::string::npos) << l;
  }
}

// Linux only: the user's file of every kind (FIFO, device, link) read in a
// forked child bounded in time and memory.
#ifndef _WIN32
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BT_SANITIZED 1
#endif
#endif

struct Loaded {
  bool ended = false;    // within the time bound
  int signal = 0;        // what ended the child, 0 when it exited
  int exit_code = -1;    // 3: load() threw
  std::string problems;  // one a line
  std::string files;     // the files read, one a line
};

// load() with the user file in `config`, in a child bounded in time (an open
// that blocks for ever is ended) and, where no sanitizer reserves its
// shadow, in memory (a file without end must not take the machine's).
Loaded load_in_child(const std::string& config, int seconds) {
  int p[2];
  if (::pipe(p) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
#ifndef BT_SANITIZED
    const rlimit as{size_t{1} << 30, size_t{1} << 30};
    ::setrlimit(RLIMIT_AS, &as);
#endif
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::unsetenv("VANTREL_BOARDS");
    Table t;
    try {
      t = usbkit::boards::load();
    } catch (...) {
      ::_exit(3);  // never back into the test runner's loop
    }
    std::string out;
    for (const auto& x : t.problems) out += "P " + x.text() + "\n";
    for (const auto& f : t.files) out += "F " + f + "\n";
    out += "M " + std::to_string(t.problems.size()) + "\n";
    for (size_t at = 0; at < out.size();) {
      const ssize_t n = ::write(p[1], out.data() + at, out.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  Loaded r;
  std::string got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    pollfd f{p[0], POLLIN, 0};
    if (left <= 0 || ::poll(&f, 1, static_cast<int>(left)) <= 0) break;
    char b[4096];
    const ssize_t n = ::read(p[0], b, sizeof b);
    if (n <= 0) {
      r.ended = true;
      break;
    }
    got.append(b, static_cast<size_t>(n));
  }
  ::close(p[0]);
  if (!r.ended) ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::istringstream lines(got);
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("P ", 0) == 0) r.problems += l.substr(2) + "\n";
    if (l.rfind("F ", 0) == 0) r.files += l.substr(2) + "\n";
  }
  return r;
}

// The user file is whatever sits at its name: only a regular file of a
// sane size is read; anything else is named, with why, and skipped, at
// once and without taking memory.
TEST(BoardTable, OnlyARegularFileOfBoundedSizeIsRead) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;  // makes boards.conf
    const char* problem;  // a part of the file's problem; null: read, no problem
  };
  const std::string big(usbkit::boards::kMaxFileBytes + 1, '#');
  const Case cases[] = {
      {"a FIFO without a writer", [](const fs::path& f) { ::mkfifo(f.c_str(), 0600); },
       "a FIFO, not a regular file; not read"},
      {"a link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); },
       "a character device, not a regular file; not read"},
      {"a folder", [](const fs::path& f) { fs::create_directory(f); },
       "a folder, not a regular file; not read"},
      {"one byte over the bound", [&](const fs::path& f) { std::ofstream(f) << big; },
       "1048577 bytes, more than the 1 MiB a board table may have; not read"},
      {"a file at the bound, a binding on its last line",
       [&](const fs::path& f) {
         const std::string last = "\n04b4:1004 tavix\n";
         std::ofstream(f) << big.substr(0, big.size() - 1 - last.size()) << last;
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path config =
        fs::temp_directory_path() / ("vantrel-btf-" + std::to_string(::getpid()));
    fs::remove_all(config);
    fs::create_directories(config / "vantrel");
    const fs::path file = config / "vantrel" / "boards.conf";
    c.make(file);
    const Loaded r = load_in_child(config.string(), 10);
    fs::remove_all(config);
    EXPECT_TRUE(r.ended) << "load() did not end within 10 s";
    EXPECT_EQ(r.signal, 0) << "load() died of signal " << r.signal;
    EXPECT_EQ(r.exit_code, 0) << "3: load() threw";
    if (!r.ended || r.signal != 0 || r.exit_code != 0) continue;
    if (c.problem == nullptr) {
      EXPECT_EQ(r.problems, "");
      EXPECT_NE(r.files.find(file.string()), std::string::npos) << r.files;
    } else {
      EXPECT_EQ(r.problems, file.string() + ": " + c.problem + "\n");
      EXPECT_EQ(r.files.find(file.string()), std::string::npos) << r.files;
    }
  }
}

#endif

// However many bad lines there are, a table keeps the first few and counts
// the rest, and a message quotes a few words of a line of any length.
TEST(BoardTable, ManyBadLinesAreCountedNotKept) {
  Table t;
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "x\n";
  text += "04b4:1004 tavix\n" + std::string(5000, 'z') + "\n";
  usbkit::boards::parse(text, "boards.conf", t);
  ASSERT_EQ(t.problems.size(), usbkit::boards::kMaxProblems);
  EXPECT_EQ(t.more_problems, 100001 - usbkit::boards::kMaxProblems);
  EXPECT_EQ(t.problems[0].text(), "boards.conf:1: missing profile after 'x'");
  EXPECT_NE(usbkit::boards::find(t, 0x04b4, 0x1004), nullptr) << "the good line still binds";
  Table one;
  usbkit::boards::parse(std::string(5000, 'z'), "boards.conf", one);
  ASSERT_EQ(one.problems.size(), 1u);
  EXPECT_EQ(one.problems[0].message, "missing profile after '" + std::string(40, 'z') + "...'");
}

}  // namespace
