// vantrel-sim as a user runs it: start, list, a second start, stop.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "../usbkit/sim_fixture.h"

namespace {

// Runs the simulator executable as a child process through the shell and checks its exit codes,
// its printed text, the files in its runtime directory and the boards that clients see. Each test
// starts its own daemon in a fresh namespace, then reaches it through further commands, the
// control client or a raw socket. Teardown stops a daemon that is still running before it deletes
// the directory. Helpers turn command output, process state and socket replies into plain values
// the tests can compare.
struct Outcome {
  int status;
  std::string out;  // stdout and stderr
};

// The arguments go through the shell unquoted, so a space in a path would split it in two. A
// status of -1 means that popen failed or that the command did not exit normally; it can't be
// confused with an exit code, which is 0 to 255.
Outcome run(const std::string& args) {
  std::string cmd = std::string(VANTREL_SIM_EXE) + " " + args + " 2>&1";
  Outcome r{-1, {}};
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  // End of file comes only once every process holding the pipe's write end has closed it. A start
  // therefore returns here only after the background daemon has let go of its inherited output.
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Only text ended by a newline counts as a line: "a\nb" gives just "a", and an empty string gives
// no lines.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> v;
  size_t b = 0;
  for (size_t e; (e = s.find('\n', b)) != std::string::npos; b = e + 1)
    v.push_back(s.substr(b, e - b));
  return v;
}

// lstat does not follow links, so a dangling symbolic link still counts as existing.
bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// In /proc the state letter follows the command name in parentheses, as in "12 (name) Z 1". A
// killed process stays listed as a zombie until its parent reaps it, so that state counts as gone
// too.
bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(stat, s)) return true;
  return s.find(") Z ") != std::string::npos;  // a zombie no longer runs
}

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // The namespace comes first, so that the directory read next is the one the started daemon
    // uses.
    vtest::fresh_namespace("d");
    rt_ = usbkit::wire::runtime_dir();
  }
  void TearDown() override {
    // The result is ignored because a test may have stopped its daemon already, and a stop with
    // nothing running exits with 1.
    run("stop");
    std::error_code ec;
    std::filesystem::remove_all(rt_, ec);
  }
  std::string rt_;
};

TEST_F(Daemon, StartListStop) {
  Outcome start = run("start --board tavix:2");
  ASSERT_EQ(start.status, 0) << start.out;
  auto listed = lines(start.out);
  ASSERT_EQ(listed.size(), 2u) << start.out;
  std::string guid = vsim::interface_guid_of(vsim::Profile::Tavix);
  for (const auto& l : listed)
    EXPECT_NE(l.find(rt_ + "/usb/" + guid + "/"), std::string::npos) << l;
  // A strict comparison also rules out the same path printed twice.
  EXPECT_LT(listed[0], listed[1]);

  Outcome list = run("ctl list");
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, start.out) << "the order is stable";

  // Another profile is asked for on purpose: had this start added a board, the list compared below
  // would differ.
  Outcome again = run("start --board pimsa");
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.out.find("already running"), std::string::npos) << again.out;
  EXPECT_EQ(run("ctl list").out, start.out) << "a second start changes nothing";

  auto d = usbkit::create_device(guid);
  EXPECT_EQ(d->device_count(), 2);
  d.reset();

  auto c = vsim::connect_daemon();
  ASSERT_NE(c, nullptr);
  auto boards = c->list();
  ASSERT_EQ(boards.size(), 2u);
  EXPECT_EQ(boards[0].spec.profile, vsim::Profile::Tavix);
  EXPECT_NE(listed[0].find(boards[0].path), std::string::npos);

  struct stat st;
  ASSERT_EQ(::stat((rt_ + "/sim.ctl").c_str(), &st), 0);
  // The mask drops the file type bits that stat reports along with the permissions. 0600 leaves
  // reading and writing to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(boards[0].path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string pid_text;
  std::ifstream(rt_ + "/sim.lock") >> pid_text;
  int pid = std::atoi(pid_text.c_str());
  ASSERT_GT(pid, 0);

  Outcome stop = run("stop");
  EXPECT_EQ(stop.status, 0) << stop.out;
  // There is no polling here, so the stop command must not return before the daemon process has
  // ended.
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(exists(rt_ + "/sim.ctl"));
  EXPECT_FALSE(exists(boards[0].path));
  EXPECT_FALSE(exists(boards[1].path));
  EXPECT_FALSE(exists(rt_ + "/usb"));
  EXPECT_EQ(vsim::connect_daemon(), nullptr);
  EXPECT_EQ(run("stop").status, 1) << "nothing left to stop";
}

// Clients that connect and say nothing (or half a request, or never read
// their reply) must not hold up the others.
TEST_F(Daemon, IdleControlClientsDoNotStallOthers) {
  ASSERT_EQ(run("start --board tavix").status, 0);
  const std::string ctl = rt_ + "/sim.ctl";
  // Clients 0, 3 and 4 stay silent, client 1 sends half a request and client 2 leaves its reply
  // unread.
  std::vector<int> idle;
  for (int i = 0; i < 5; ++i) {
    int fd = usbkit::wire::connect_unix(ctl);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // A request ends at its newline, so "li" has to wait in the daemon until "st\n" makes it
  // "list\n".
  ASSERT_EQ(::send(idle[1], "li", 2, MSG_NOSIGNAL), 2);
  // Asks for a reply and never reads it.
  ASSERT_EQ(::send(idle[2],
                   "log\x1f"
                   "0\n",
                   6, MSG_NOSIGNAL),
            6);

  auto t0 = std::chrono::steady_clock::now();
  // The time measured includes starting the command's own process, not just the daemon's answer.
  Outcome list = run("ctl list");
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(list.status, 0) << list.out;
  EXPECT_EQ(lines(list.out).size(), 1u) << list.out;
  EXPECT_LT(s, 1.0) << "the daemon waited for an idle client";

  // The half request completes and is answered like any other.
  ASSERT_EQ(::send(idle[1], "st\n", 3, MSG_NOSIGNAL), 3);
  std::string reply;
  char buf[4096];
  // Reads up to the daemon's close, so the reply is whole when its first line, the status, is
  // checked.
  for (ssize_t n; (n = ::recv(idle[1], buf, sizeof buf, 0)) > 0;)
    reply.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(reply.substr(0, 2), "0\n") << reply;
  for (int fd : idle) ::close(fd);
  // Client 2 was closed with its reply unread, and the daemon must outlive that as well.
  EXPECT_EQ(run("ctl list").status, 0);
}

TEST_F(Daemon, AKilledDaemonDoesNotBlockTheNextStart) {
  ASSERT_EQ(run("start --board lundra").status, 0);
  std::string pid_text;
  std::ifstream(rt_ + "/sim.lock") >> pid_text;
  int pid = std::atoi(pid_text.c_str());
  // This must hold before the kill: an unreadable lock file gives 0, and kill with 0 would signal
  // the test's own process group.
  ASSERT_GT(pid, 0);
  // SIGKILL can't be caught, so the daemon gets no chance to remove its files as a stop would.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The process ends some time after kill returns; this waits up to 500 times 10 ms, about 5
  // seconds.
  for (int i = 0; i < 500 && !process_gone(pid); ++i) ::usleep(10000);
  ASSERT_TRUE(process_gone(pid));
  EXPECT_EQ(usbkit::create_device(vsim::interface_guid_of(vsim::Profile::Lundra))->device_count(),
            0)
      << "the socket it left behind is no present device";
  // Two boards are asked for where one was left behind, so a stale socket counted as present would
  // show up as a third.
  Outcome again = run("start --board lundra:2");
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(lines(again.out).size(), 2u);
  auto d = usbkit::create_device(vsim::interface_guid_of(vsim::Profile::Lundra));
  EXPECT_EQ(d->device_count(), 2);
  EXPECT_TRUE(d->is_open()) << "the stale socket was replaced by a live board";
}

TEST_F(Daemon, ControlThroughTheClientReachesTheBoards) {
  ASSERT_EQ(run("start --board korvel").status, 0);
  auto c = vsim::connect_daemon();
  ASSERT_NE(c, nullptr);
  int id = c->list().at(0).id;
  vsim::BoardSpec spec;
  spec.profile = vsim::Profile::Pimsa;
  spec.full_speed = true;
  spec.firmware_revision = 7;
  spec.board_id = 42;
  int added = c->add_board(spec);
  ASSERT_GE(added, 0);
  auto boards = c->list();
  ASSERT_EQ(boards.size(), 2u);
  // The position of the new board is not assumed; it is found by the ID that add_board returned.
  const vsim::BoardInfo& p = boards[0].id == added ? boards[0] : boards[1];
  EXPECT_EQ(p.spec.profile, vsim::Profile::Pimsa);
  EXPECT_TRUE(p.spec.full_speed);
  EXPECT_EQ(p.spec.firmware_revision, 7);
  EXPECT_EQ(p.spec.board_id, 42);

  auto d = usbkit::create_device(vsim::interface_guid_of(vsim::Profile::Korvel));
  ASSERT_TRUE(d->is_open());
  // Cleared after the device is open, so that the single entry expected below can only be the
  // command sent next.
  ASSERT_TRUE(c->clear_log(id));
  ASSERT_TRUE(vtest::send_command(*d->control(), 30));
  auto log = c->log(id);
  ASSERT_EQ(log.size(), 1u);
  // In a USB setup packet 0x40 is a vendor request to the device, with data going from host to
  // device.
  EXPECT_EQ(log[0].request_type, 0x40);
  EXPECT_EQ(log[0].command(), 30);
  EXPECT_EQ(log[0].data.size(), 60u);

  EXPECT_TRUE(c->inject_fault(id, vsim::FaultSpec{vsim::Fault::StallIn}));
  // Bit 7 of a USB endpoint address marks IN, so 0x86 is IN endpoint 6. A status of 1 is its halt
  // bit.
  EXPECT_EQ(vtest::endpoint_status(*d->control(), 0x86), 1);
  EXPECT_TRUE(c->clear_faults(id));
  EXPECT_FALSE(c->unplug(id + 50));
  EXPECT_TRUE(c->unplug(id));
  // A new device object is made for each count, so the number reflects the boards present now. The
  // ID stays valid while unplugged, which lets replug use it.
  EXPECT_EQ(usbkit::create_device(vsim::interface_guid_of(vsim::Profile::Korvel))->device_count(),
            0);
  EXPECT_TRUE(c->replug(id));
  EXPECT_EQ(usbkit::create_device(vsim::interface_guid_of(vsim::Profile::Korvel))->device_count(),
            1);

  Outcome bad = run("ctl fault 0 sparks");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.out.find("unknown KIND"), std::string::npos);
  Outcome help = run("ctl --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("abort-reaction"), std::string::npos);
}

}  // namespace

namespace {

// What the daemon's loopback control port answers to `pieces` sent one after
// the other, up to its close; empty when it closes without a reply.
std::string tcp_reply(int port, const std::vector<std::string>& pieces) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    for (const std::string& p : pieces) {
      // The daemon may close early on a bad token. MSG_NOSIGNAL turns that into a failed send
      // instead of a SIGPIPE that would end the test program, and the pause keeps the pieces from
      // arriving as one.
      if (::send(fd, p.data(), p.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(p.size())) break;
      ::usleep(20000);
    }
    // A silent client is closed after the daemon's time-out; no test waits that long.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    // A close, an error and the time-out all end the loop, and whatever arrived until then is
    // returned.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

}  // namespace

TEST_F(Daemon, LoopbackControlAnswersOnlyAfterTheToken) {
  const std::string dir = rt_ + "/wine";
  ASSERT_EQ(run("start --board tavix --tcp " + dir).status, 0);
  const std::string port_file = dir + "/" + vsim::kControlPortFile;
  struct stat st {};
  ASSERT_EQ(::stat(port_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int port = 0;
  std::ifstream(port_file) >> port;
  ASSERT_GT(port, 0);
  std::string token;
  std::ifstream(dir + "/" + usbkit::wire::kTokenFile) >> token;
  ASSERT_EQ(token.size(), usbkit::wire::kTokenSize);
  std::string wrong = token;
  // Swapping between 'a' and 'b' makes sure the character differs, whatever the token holds.
  wrong[30] = wrong[30] == 'a' ? 'b' : 'a';
  const std::string list = "list\n";
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    bool answered;
  };
  const Case cases[] = {
      {"token and request together", {token + list}, true},
      {"the token in two pieces, then the request",
       {token.substr(0, 9), token.substr(9), list},
       true},
      {"one character wrong", {wrong + list}, false},
      {"a request without the token", {list}, false},
      {"the start of the token, then a request", {token.substr(0, 20) + list}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string reply = tcp_reply(port, c.pieces);
    if (c.answered) {
      EXPECT_EQ(reply.substr(0, 2), "0\n") << reply;
      EXPECT_EQ(lines(reply).size(), 2u) << "status and the one board: " << reply;
    } else {
      EXPECT_EQ(reply, "");
    }
  }
  // The control API over that port reads what reached the board.
  auto c = vsim::connect_text([&](const std::vector<std::string>& a, std::string* out) {
    std::string words = token;
    for (size_t i = 0; i < a.size(); ++i) words += (i ? "\x1f" : "") + a[i];
    const std::string r = tcp_reply(port, {words + "\n"});
    const size_t nl = r.find('\n');
    if (nl == std::string::npos) return -1;
    *out = r.substr(nl + 1);
    return std::atoi(r.c_str());
  });
  ASSERT_NE(c, nullptr);
  auto d = usbkit::create_device(vsim::interface_guid_of(vsim::Profile::Tavix));
  ASSERT_TRUE(d->is_open());
  ASSERT_TRUE(c->clear_log(0));
  ASSERT_TRUE(vtest::send_command(*d->control(), 30));
  const auto log = c->log(0);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].command(), 30);

  ASSERT_EQ(run("stop").status, 0);
  EXPECT_FALSE(exists(port_file)) << "the port file goes with the daemon";
}
