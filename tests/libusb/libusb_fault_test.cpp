// Faults at the kernel interface through the libusb backend.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include <vantrel/usbkit_boards.h>

#include "libusb_fixture.h"
#include "other_user.h"

namespace lutest {
namespace {

using Clock = std::chrono::steady_clock;
using vsim::Fault;

uint32_t ms_since(Clock::time_point t0) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

class UsbFaults : public UsbBoard {
 public:
  void inject(Fault f, int count = 1) {
    vsim::FaultSpec s;
    s.fault = f;
    s.count = count;
    ASSERT_TRUE(sim_->inject_fault(ids_[0], s));
  }
};

// No reply: the bulk read gives up after 2 x 1 + 4000 ms with -35; the
// request is cancelled through usbfs and the next command works.
TEST_F(UsbFaults, NoReplyTimesOutAndTheNextCommandWorks) {
  start();
  constant(0, 1.0);
  inject(Fault::NoReply);
  U code = 0;
  const int discards = bridge_->count(USBDEVFS_DISCARDURB);
  const auto t0 = Clock::now();
  EXPECT_EQ(ain(&code), -35);
  const uint32_t ms = ms_since(t0);
  EXPECT_GE(ms, 4000u);
  EXPECT_LT(ms, 5500u);
  EXPECT_GT(bridge_->count(USBDEVFS_DISCARDURB), discards);
  ASSERT_EQ(ain(&code), 0);
  EXPECT_EQ(code, code_of(1.0));
}

// A stalled IN endpoint: the read fails (43), the halt query answers 1 and
// the pipe is reset (CLEAR_HALT) before the next command, which works.
TEST_F(UsbFaults, StalledInIsClearedAndTheNextCommandWorks) {
  start();
  U code = 0;
  ASSERT_EQ(ain(&code), 0);  // the board context is open (opening resets the pipes)
  inject(Fault::StallIn);
  const int clears = bridge_->count(USBDEVFS_CLEAR_HALT);
  EXPECT_EQ(ain(&code), 43);
  EXPECT_GT(bridge_->count(USBDEVFS_CLEAR_HALT), clears);
  bool halt_query = false;
  for (const auto& e : sim_->log(ids_[0]))
    halt_query = halt_query || (e.request_type == 0x82 && e.index == 0x86);
  EXPECT_TRUE(halt_query);
  EXPECT_EQ(ain(&code), 0);
}

// A control request the board stalls, seen through the kit itself: the
// transfer fails with the stall's error and USB status, and the next
// request on the same endpoint works.
TEST_F(UsbFaults, StalledControlRequestMapsToTheStallStatus) {
  start(vsim::Profile::Tavix, 1, false);
  auto dev = usbkit::create_device(vsim::interface_guid_of(vsim::Profile::Tavix));
  ASSERT_TRUE(dev->is_open());
  EXPECT_EQ(dev->path(), "usb:1-1");
  usbkit::ControlEndpoint* c = dev->control();
  ASSERT_NE(c, nullptr);
  c->req_code = 0xB5;  // no such vendor request: the board stalls it
  c->set_timeout(1000);
  uint8_t block[60] = {};
  int32_t len = 60;
  EXPECT_FALSE(c->transfer(block, len));
  EXPECT_EQ(c->last_error(), usbkit::kErrorGenFailure);
  EXPECT_EQ(c->usb_status(), usbkit::kUsbdStall);
  c->req_code = 0xB1;  // the abort request is taken
  len = 0;
  EXPECT_TRUE(c->transfer(nullptr, len));
  EXPECT_EQ(c->usb_status(), usbkit::kUsbdSuccess);
}

// Each bulk pipe of the board's descriptors starts at the kit's transfer
// size and keeps its own, whichever endpoint object sets it; the control
// endpoint is no pipe and says so. Pipe reset and abort work on each.
TEST_F(UsbFaults, EveryBulkPipeOfTheDescriptorsHasItsOwnTransferSize) {
  start(vsim::Profile::Tavix, 1, false);
  auto dev = usbkit::create_device(vsim::interface_guid_of(vsim::Profile::Tavix));
  ASSERT_TRUE(dev->is_open());
  std::vector<std::unique_ptr<usbkit::Endpoint>> pipes;
  for (const usbkit::EndpointDescriptor& d : dev->endpoints())
    if (d.attributes == 2) pipes.push_back(usbkit::make_bulk_endpoint(dev->handle(), d));
  ASSERT_EQ(pipes.size(), 2u) << "bulk IN and bulk OUT";
  for (auto& p : pipes) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->transfer_size(), 4096) << int(p->descriptor().address);
  }
  dev->bulk_in()->set_transfer_size(2048);
  dev->bulk_out()->set_transfer_size(1024);
  for (auto& p : pipes) {
    const uint8_t a = p->descriptor().address;
    EXPECT_EQ(p->transfer_size(), p->descriptor().is_in() ? 2048 : 1024) << int(a);
    EXPECT_TRUE(p->reset_pipe()) << int(a);
    EXPECT_TRUE(p->abort_pipe()) << int(a);
  }
  usbkit::ControlEndpoint* c = dev->control();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->transfer_size(), 0);
  EXPECT_TRUE(c->reset_pipe()) << "the control pipe has no halt to clear";
}

struct ReplyCase {
  const char* name;
  int cut;  // bytes the kernel interface leaves of the reply; -1: a byte too many
  S status;
};

// Short, zero-length and long replies at the kernel interface: 46 (short),
// 43 (more than asked overflows the read, as on simulated boards); the IN
// pipe is aborted and the next command works.
TEST_F(UsbFaults, ShortZeroLengthAndLongReplies) {
  start();
  constant(0, 0.75);
  for (const ReplyCase c : {ReplyCase{"one byte", 1, 46}, ReplyCase{"zero length", 0, 46},
                            ReplyCase{"a byte too many", -1, 43}}) {
    SCOPED_TRACE(c.name);
    if (c.cut >= 0)
      bridge_->cut_next_in(1, c.cut);
    else
      inject(Fault::LongReply);
    U code = 0;
    EXPECT_EQ(ain(&code), c.status);
    EXPECT_EQ(ain(&code), 0);
    EXPECT_EQ(code, code_of(0.75));
  }
}

// Replies shorter than a packet (4 bytes of a single conversion, 2 of a
// revision) are read through whole packets: a device that ends its reply
// with a full packet would otherwise overflow the request. Every bulk IN
// request that reaches the kernel interface is a multiple of the packet.
TEST_F(UsbFaults, ReadsOfAPartOfAPacketGoThroughWholePackets) {
  for (const bool full_speed : {false, true}) {
    SCOPED_TRACE(full_speed ? "full speed, 64-byte packets" : "high speed, 512-byte packets");
    vsim::BoardSpec spec;
    spec.full_speed = full_speed;
    start_boards({spec});
    constant(0, -1.5);
    U code = 0;
    ASSERT_EQ(ain(&code), 0);
    EXPECT_EQ(code, code_of(-1.5));
    const int packet = full_speed ? 64 : 512;
    const std::vector<int> lengths = bridge_->bulk_in_lengths();
    ASSERT_FALSE(lengths.empty());
    for (int n : lengths) EXPECT_EQ(n % packet, 0) << n;
    TearDown();
    ids_.clear();
  }
}

// The board leaves the bus while 64 reads are queued: every one of them
// completes with "no device". The wait for the slot succeeds and finishing
// it fails, so the scan ends with -35; later calls fail without waiting.
TEST_F(UsbFaults, UnplugWith64ReadsQueuedEndsTheScan) {
  start();
  sim_->set_unpaced(ids_[0], false);
  U gains[16] = {};
  uint32_t f = 1000;
  const size_t before = bridge_->bulk_in_lengths().size();
  ASSERT_EQ(fn<ScanFn>("Ainscan")(0, 0, 1, 1, gains, 1000000, &f, kScan | kBackground, nullptr, 1,
                                  bt_, 0),
            0);
  // All 64 reads queued first: under load the thread may still be queueing
  // them, and a read queued after the unplug fails at once with 43 instead.
  const auto queued = Clock::now();
  while (bridge_->bulk_in_lengths().size() < before + 64 && ms_since(queued) < 5000)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(bridge_->bulk_in_lengths().size(), before + 64);
  bridge_->unplug(0);
  uint32_t avail = 0;
  U ended = 0;
  const auto t0 = Clock::now();
  S s = 0;
  while (ms_since(t0) < 3000) {
    s = fn<TestBuffFn>("Test_buff")(&avail, &ended, 0, bt_, 0);
    if (ended) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(s, -35);
  const auto t1 = Clock::now();
  U code = 0;
  EXPECT_NE(ain(&code), 0);
  EXPECT_LT(ms_since(t1), 2000u);
}

// A port reset after which the board comes back at a new address (usbfs
// answers the reset with ENODEV; libusb's list still holds the departing
// device when the backend first looks): the backend opens the new device,
// and the calibration's board reset goes on to read the revision.
TEST_F(UsbFaults, ResetThatReenumeratesFindsTheBoardAgain) {
  start();
  constant(0, 2.5);
  bridge_->set_reset_reenumerates(0, true);
  using ResetFn = S (*)(S, U, U, U);
  EXPECT_EQ(fn<ResetFn>("Reset_carte")(1, 0, bt_, 0), 0);
  sim_->clear_log(ids_[0]);
  U code = 0;
  EXPECT_EQ(ain(&code), 0);
  EXPECT_EQ(code, code_of(2.5));
  EXPECT_EQ(commands(), std::vector<U>{3});
}

// Reads queued on the old device when the reset re-enumerates the board
// fail; their completions do not make the new device look gone.
TEST_F(UsbFaults, ReadsQueuedAcrossAReenumeratingResetLeaveTheNewDeviceUsable) {
  start(vsim::Profile::Tavix, 1, false);
  bridge_->set_reset_reenumerates(0, true);
  auto dev = usbkit::create_device(vsim::interface_guid_of(vsim::Profile::Tavix));
  ASSERT_TRUE(dev->is_open());
  usbkit::Endpoint* in = dev->bulk_in();
  usbkit::ControlEndpoint* c = dev->control();
  ASSERT_NE(in, nullptr);
  ASSERT_NE(c, nullptr);
  std::vector<uint8_t> bufs(4 * 512);
  std::vector<usbkit::Transfer*> reads;
  for (int i = 0; i < 4; ++i) reads.push_back(in->begin_read(bufs.data() + 512 * i, 512));
  EXPECT_TRUE(dev->reset_port());
  for (auto* t : reads) {
    int32_t len = 512;
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(in->finish(t, len));
  }
  // Command 0 and its 2-byte reply, the board identifier.
  c->req_code = 0xB0;
  uint8_t block[60] = {};
  int32_t len = 60;
  EXPECT_TRUE(c->transfer(block, len));
  uint8_t id[2] = {0xEE, 0xEE};
  len = 2;
  EXPECT_TRUE(in->transfer(id, len));
  EXPECT_EQ(len, 2);
  EXPECT_EQ(commands(), std::vector<U>{0});
}

// The output of `vantrel <command>` in this environment (umockdev's test
// bed included), run through `prefix`, and its exit status.
std::string tool(const std::string& command, int* status, const std::string& prefix = "") {
  const std::string out =
      std::string(::testing::TempDir()) + "lu_tool." + std::to_string(::getpid()) + ".out";
  const int st =
      std::system((prefix + VANTREL_TOOL + " " + command + " >" + out + " 2>&1").c_str());
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::stringstream ss;
  ss << std::ifstream(out).rdbuf();
  ::unlink(out.c_str());
  return ss.str();
}

// A bound board whose bulk endpoints are not 0x86 and 0x02, the ones the
// driver names: the library's enumeration fails (Get_Nb_Cartes 0, board
// calls 1) and says why once, and the doctor calls it unusable, exits 1.
TEST_F(UsbFaults, OtherEndpointAddressesAreRefusedWithTheReason) {
  start(vsim::Profile::Tavix, 1, false);
  ASSERT_TRUE(bridge_->readdress(0, 0x81, 0x01));
  const std::string why =
      "no interface has bulk IN 0x86 and bulk OUT 0x02, the endpoints the driver uses "
      "(interface 0: bulk 0x81 0x01)";
  {
    Helper child(vsim::Profile::Tavix, 0);
    ASSERT_TRUE(child.running());
    child.ask("nb");
    EXPECT_EQ(child.answer(), "0");
    const Helper::Ains r = child.ain(2);
    EXPECT_EQ(r.failed, 2);
    EXPECT_EQ(r.last_failure, 1);
    const std::string err = child.errors();
    const std::string line = "vantrel: board usb:1-1: " + why + "\n";
    const size_t at = err.find(line);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "said more than once: " << err;
  }
  int status = 0;
  const std::string listed = tool("list", &status);
  EXPECT_EQ(status, 1) << listed;
  EXPECT_NE(listed.find("vantrel: tavix: board usb:1-1: " + why + "\n"), std::string::npos)
      << listed;
  const std::string text = tool("doctor", &status);
  EXPECT_EQ(status, 1) << text;
  EXPECT_NE(text.find("USB f055:012c at usb:1-1 (" + bridge_->node(0) +
                      ", high speed): profile tavix, " + why),
            std::string::npos)
      << text;
}

// A kernel driver bound to the board's interface: the library detaches it
// at its first transfer, reads the board, and gives it back when it
// unloads; the doctor notes the driver and calls the board usable.
TEST_F(UsbFaults, AKernelDriverIsDetachedAndGivenBack) {
  start(vsim::Profile::Tavix, 1, false);
  bridge_->bind_driver(0, "usbtest");
  int status = 0;
  const std::string text = tool("doctor", &status);
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("profile tavix, usable\n  note: a kernel driver holds the board's interface"),
            std::string::npos)
      << text;
  constant(0, 1.25);
  load();
  U code = 0;
  const auto t0 = Clock::now();
  ASSERT_EQ(ain(&code), 0);
  EXPECT_LT(ms_since(t0), 500u);
  EXPECT_EQ(code, code_of(1.25));
  EXPECT_EQ(bridge_->driver(0), "");
  dlclose(lib_);
  lib_ = nullptr;
  EXPECT_EQ(bridge_->driver(0), "usbtest");
}

// The doctor's words: a SuperSpeed+ link by its name, $VANTREL_BOARDS among
// the board table's sources, and what the runtime folder holds on its line.
TEST_F(UsbFaults, TheDoctorNamesTheSpeedTheSourcesAndWhatIsLeft) {
  start(vsim::Profile::Tavix, 1, false);
  bridge_->set_speed(0, "10000");
  const std::string config = std::string(::testing::TempDir()) + "lu_config." +
                             std::to_string(::getpid());  // no user file there
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ::setenv("VANTREL_BOARDS", "04b4:1004 korvel", 1);
  int status = 0;
  const std::string text = tool("doctor", &status);
  ::unsetenv("VANTREL_BOARDS");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("(" + bridge_->node(0) + ", super-plus speed): profile tavix, usable"),
            std::string::npos)
      << text;
  const std::string system_file = usbkit::boards::system_file();
  const bool system = std::ifstream(system_file).good();
  EXPECT_NE(text.find("binding(s) from the built-in defaults, " +
                      (system ? system_file + ", " : std::string()) + "$VANTREL_BOARDS\n"),
            std::string::npos)
      << text;
  // The simulator's boards live in the runtime folder.
  EXPECT_NE(text.find("Runtime folder " + vplat::runtime_dir() + ": left: "), std::string::npos)
      << text;
  EXPECT_NE(text.find("usb"), std::string::npos) << text;
}

// `vantrel list` loads the four driver libraries, each with its own board
// table: a bad line is still said once, and a file of bad lines by its
// first few and a count, not line by line.
TEST_F(UsbFaults, BadBoardTableLinesAreSaidOnceAndCounted) {
  start(vsim::Profile::Tavix, 1, false);
  namespace fs = std::filesystem;
  const fs::path config =
      std::string(::testing::TempDir()) + "lu_bad_config." + std::to_string(::getpid());
  fs::create_directories(config / "vantrel");
  {
    std::ofstream f(config / "vantrel" / "boards.conf");
    for (int i = 0; i < 100000; ++i) f << "nonsense\n";
  }
  const fs::path fifo = config.string() + ".fifo";
  fs::create_directories(fifo / "vantrel");
  ASSERT_EQ(::mkfifo((fifo / "vantrel" / "boards.conf").c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::string env;
    std::vector<std::string> once;  // lines said exactly once
    size_t max_bytes;               // of everything the tool says
  };
  const std::string file = (config / "vantrel" / "boards.conf").string();
  const Case cases[] = {
      {"one bad line",
       "VANTREL_BOARDS='bad line here' ",
       {"vantrel: board table: $VANTREL_BOARDS:1: unexpected 'here' after the profile (line "
        "skipped)\n"},
       4096},
      {"100000 bad lines",
       "XDG_CONFIG_HOME=" + config.string() + " ",
       {"vantrel: board table: " + file + ":1: missing profile after 'nonsense' (line skipped)\n",
        "vantrel: board table: ... and 99995 more bad lines, skipped (vantrel doctor shows the "
        "first ones)\n"},
       4096},
      // timeout(1): the open of a FIFO without a writer would wait for ever.
      {"a FIFO for a file",
       "XDG_CONFIG_HOME=" + fifo.string() + " timeout 30 ",
       {"vantrel: board table: " + (fifo / "vantrel" / "boards.conf").string() +
        ": a FIFO, not a regular file; not read\n"},
       4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int status = 0;
    const std::string text = tool("list", &status, c.env);
    EXPECT_EQ(status, 0) << text.substr(0, 2000);
    EXPECT_NE(text.find("usb:1-1"), std::string::npos) << text.substr(0, 2000);
    EXPECT_LE(text.size(), c.max_bytes) << text.substr(0, 2000);
    for (const std::string& line : c.once) {
      const size_t at = text.find(line);
      EXPECT_NE(at, std::string::npos) << line << " not in: " << text.substr(0, 2000);
      if (at != std::string::npos) {
        EXPECT_EQ(text.find(line, at + 1), std::string::npos)
            << "said more than once: " << text.substr(0, 2000);
      }
    }
  }
  fs::remove_all(config);
  fs::remove_all(fifo);
}

// A VID:PID:IFACE line binds the device over the VID:PID line of the same
// IDs (here the built-in one of the simulator's tavix boards).
TEST_F(UsbFaults, ABindingOfTheInterfaceWinsOverOneOfTheDevice) {
  ::setenv("VANTREL_BOARDS", "f055:012c:0 pimsa", 1);
  start(vsim::Profile::Tavix, 1, false);
  const int pimsa =
      usbkit::create_device(vsim::interface_guid_of(vsim::Profile::Pimsa))->device_count();
  const int tavix =
      usbkit::create_device(vsim::interface_guid_of(vsim::Profile::Tavix))->device_count();
  ::unsetenv("VANTREL_BOARDS");
  EXPECT_EQ(pimsa, 1);
  EXPECT_EQ(tavix, 0);
}

// A user who may not open the board's device node (no udev rules): the
// library's first enumeration fails (Get_Nb_Cartes 0, board calls 1), the
// library says which node, and the doctor names it with the fix and exits 1.
// Once the node may be opened the next call enumerates again and works.
// Root opens any node, so another user plays the part.
TEST_F(UsbFaults, PermissionDeniedAtOpenFailsTheEnumerationAndTheDoctorSaysWhy) {
  std::string why;
  const auto user = vtest::other_user(&why);
  if (!user) GTEST_SKIP() << why;
  const std::string files = std::string("test -x ") + LU_HELPER + " && test -r " +
                            vtest::driver_path("tavix") + " && test -x " + VANTREL_TOOL;
  if (vtest::run_as(*user, files) != 0)
    GTEST_SKIP() << "the build folder is out of " << user->name << "'s reach";
  start(vsim::Profile::Tavix, 1, false);
  // The test bed is the user's (libusb's hotplug monitor makes its socket
  // there), the node root's alone, as on a machine without the rules.
  // umockdev's preload connects to the node's ioctl socket even when the
  // open fails, and exits when it cannot: that socket is the user's too.
  ASSERT_EQ(::chown(bridge_->root_dir().c_str(), user->uid, user->gid), 0);
  ASSERT_EQ(
      ::chown((bridge_->root_dir() + "/ioctl/dev/bus/usb/001/002").c_str(), user->uid, user->gid),
      0);
  ASSERT_EQ(::chmod(bridge_->node_file(0).c_str(), 0600), 0);
  const std::string uid = std::to_string(user->uid), gid = std::to_string(user->gid);
  const std::vector<std::string> as_user = {
      "setpriv", "--reuid=" + uid, "--regid=" + gid, "--clear-groups", "env",
      "-u",      "XDG_RUNTIME_DIR"};
  const std::string node = "/dev/bus/usb/001/002";
  {
    Helper child(vsim::Profile::Tavix, 0, as_user);
    ASSERT_TRUE(child.running());
    child.ask("nb");
    EXPECT_EQ(child.answer(), "0");
    const Helper::Ains r = child.ain(1);
    EXPECT_EQ(r.failed, 1);
    EXPECT_EQ(r.last_failure, 1);
    const std::string err = child.errors();
    EXPECT_NE(err.find("board usb:1-1: permission denied opening " + node + " (owner root"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("vantrel doctor"), std::string::npos) << err;
    // Once the node may be opened, the next call enumerates and works.
    ASSERT_EQ(::chmod(bridge_->node_file(0).c_str(), 0666), 0);
    const Helper::Ains fixed = child.ain(1);
    EXPECT_EQ(fixed.ok, 1) << "status " << fixed.last_failure;
    child.ask("nb");
    EXPECT_EQ(child.answer(), "1");
    ASSERT_EQ(::chmod(bridge_->node_file(0).c_str(), 0600), 0);
  }
  std::string prefix;
  for (const auto& a : as_user) prefix += a + " ";
  int status = 0;
  const std::string text = tool("doctor", &status, prefix);
  EXPECT_EQ(status, 1) << text;
  EXPECT_NE(text.find("USB f055:012c at usb:1-1 (" + node +
                      ", high speed): profile tavix, permission denied opening " + node +
                      " (owner root, group root, mode 0600)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  fix: install the udev rules (vantrel doctor --udev-rules | sudo tee "
                      "/etc/udev/rules.d/71-vantrel-local.rules && sudo udevadm control --reload "
                      "&& sudo udevadm trigger), then unplug and replug the board"),
            std::string::npos)
      << text;
  // The runtime folder the other user made.
  std::error_code ec;
  std::filesystem::remove_all("/tmp/vantrel-" + uid + "-" + vplat::name_space(), ec);
}

}  // namespace
}  // namespace lutest
