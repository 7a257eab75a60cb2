// A driver library on the libusb backend, talking to simulated boards that
// umockdev puts on an emulated USB bus (see umockdev_bridge.h).
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vantrel/platform/platform.h>
#include <vantrel/sim.h>

#include "child_io.h"
#include "test_env.h"
#include "umockdev_bridge.h"

// Gives a test a driver library that finds simulated boards on an emulated USB bus, and if wanted
// a second process that uses the same boards. start() sets the environment, then brings up the
// simulator, the bridge and the boards, and loads the library last; TearDown() undoes this in
// reverse. Tests reach exported functions through fn() by name, and compare what comes back with
// the signals and logs held by the simulator. Helper drives its process over two pipes, one answer
// line for each request.
extern "C" char** environ;

namespace lutest {

using S = int16_t;
using U = uint16_t;
using AinFn = S (*)(U*, U, U, U, U, U, U);
using NbFn = S (*)();
using DevFn = S (*)(S*, char*, S*, U, U);
using ScanFn = S (*)(U, U, U, U, const U*, uint32_t, const uint32_t*, U, void*, U, U, U);
using BuffFn = S (*)(U*, uint32_t*, U*, int32_t, U, U);
using TestBuffFn = S (*)(uint32_t*, U*, U, U, U);
using StopFn = S (*)(U, U, U);
using OutScanFn = S (*)(U, U, U, U, uint32_t, const uint32_t*, U, U, U, const void*, U, U, U);

constexpr U kScan = 0x0010, kBackground = 0x2000;

// A 20 V span over 65536 codes, kept as 16-bit two's complement: 3.0 V gives 9830.4, so 9830, and
// -1.25 V gives -4096, which wraps to 61440. The step through int32_t matters because converting a
// negative double straight to an unsigned type is undefined.
inline U code_of(double volts) {
  return static_cast<U>(static_cast<int32_t>(std::nearbyint(volts / 20.0 * 65536.0)));
}

// lu_helper in a process of its own (see lu_helper.cpp), asked line by line.
// `prefix` runs it through another program (setpriv, to be another user).
class Helper {
 public:
  Helper(vsim::Profile profile, int lock_type, std::vector<std::string> prefix = {}) {
    err_path_ = std::string(::testing::TempDir()) + "lu_helper." + std::to_string(::getpid()) +
                "." + std::to_string(serial()++) + ".err";
    int in[2], out[2];
    // Close-on-exec keeps these ends out of every spawned program; only the copies made by adddup2
    // survive. A second Helper inheriting this write end would keep the first from seeing end of
    // input. An early return leaves pid_ at -1, so running() is false.
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> a = std::move(prefix);
    a.insert(a.end(), {LU_HELPER, vtest::driver_path(vsim::profile_name(profile)),
                       std::to_string(vsim::board_type_of(profile)), std::to_string(lock_type)});
    std::vector<char*> argv;
    // argv points into the strings of `a`, so `a` must stay unchanged until the spawn returns.
    // With a prefix, argv[0] is the prefix program and the helper becomes one of its arguments.
    for (auto& x : a) argv.push_back(x.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper() {
    if (to_ >= 0) ::close(to_);  // end of input: the helper unloads and exits
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      // Looks every 10 ms, about 4 s in all, so a stuck helper delays the test run but cannot hang
      // it.
      for (int i = 0; i < 400 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) ::usleep(10000);
      if (::kill(pid_, 0) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    ::unlink(err_path_.c_str());
  }
  // Tells that the spawn worked, not that the process is still alive; a library that fails to load
  // shows up only in the first answer.
  bool running() const { return pid_ > 0; }
  // Sends one request; its answer is read by answer().
  void ask(const std::string& request) {
    const std::string l = request + "\n";
    if (to_ < 0 || ::write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
      ADD_FAILURE() << "lu_helper does not take requests";
  }
  // The next answer line; "" after `ms` or when the helper ended.
  std::string answer(int ms = 20000) {
    std::string l;
    return vtest::read_line(from_, ms, l) ? l : "";
  }
  // What it wrote on standard error so far.
  std::string errors() const {
    std::stringstream ss;
    ss << std::ifstream(err_path_).rdbuf();
    return ss.str();
  }

  struct Ains {
    int ok = -1, locked = -1, failed = -1, last_failure = 0;
    unsigned code = 0;
    long long ms = -1;
  };
  // `n` single conversions in the helper, once it answers.
  Ains ain(int n) {
    ask("ain " + std::to_string(n));
    return ains();
  }
  // Apart from ain() so that a test can ask, make its own calls meanwhile, and collect afterwards.
  // Read one answer per request, or later answers go to the wrong request.
  Ains ains() {
    Ains r;
    const std::string l = answer();
    if (std::sscanf(l.c_str(), "%d %d %d %d %u %lld", &r.ok, &r.locked, &r.failed, &r.last_failure,
                    &r.code, &r.ms) != 6)
      ADD_FAILURE() << "lu_helper answered '" << l << "'; its errors: " << errors();
    return r;
  }

 private:
  static int& serial() {
    static int n = 0;
    return n;
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string err_path_;
};

class UsbBoard : public ::testing::Test {
 public:
  void SetUp() override {
    if (!vtest::UsbBridge::available())
      GTEST_SKIP() << "umockdev's preload is not active (run under ctest or umockdev-wrapper)";
  }
  void TearDown() override {
    if (lib_ != nullptr) dlclose(lib_);
    lib_ = nullptr;
    bridge_.reset();
    sim_.reset();
    vplat::key_reset();
  }

  // `boards` boards of profile `p` on the emulated bus, then the library.
  void start(vsim::Profile p = vsim::Profile::Tavix, int boards = 1, bool load = true) {
    std::vector<vsim::BoardSpec> specs(static_cast<size_t>(boards));
    for (auto& s : specs) s.profile = p;
    start_boards(specs, load);
  }
  // The boards of `specs` at ports 1-1, 1-2, ... in this order, then the
  // library of the first one's profile.
  void start_boards(const std::vector<vsim::BoardSpec>& specs, bool load = true) {
    ASSERT_FALSE(specs.empty());
    const vsim::Profile p = specs[0].profile;
    vtest::fresh_namespace("lu");
    ::setenv("VANTREL_USB_BACKEND", "libusb", 1);
    // Emulated usbfs files never wake libusb's poll: the backend looks often.
    ::setenv("VANTREL_LIBUSB_POLL_US", "100", 1);
    vplat::key_reset();
    bt_ = vsim::board_type_of(p);
    profile_ = p;
    sim_ = vsim::Simulator::start();
    ASSERT_TRUE(sim_);
    bridge_ = std::make_unique<vtest::UsbBridge>();
    for (const vsim::BoardSpec& spec : specs) {
      const int id = sim_->add_board(spec);
      ASSERT_GE(id, 0);
      ids_.push_back(id);
      sim_->set_unpaced(id, true);
      std::string path;
      for (const auto& b : sim_->list())
        if (b.id == id) path = b.path;
      ASSERT_GE(bridge_->add(id, path), 0);
    }
    if (load) this->load();
  }
  void load() {
    lib_ = dlopen(vtest::driver_path(vsim::profile_name(profile_)).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    for (int id : ids_) sim_->clear_log(id);
  }

  // F must match the exported signature, as nothing checks it. A missing name fails the test but
  // still returns null, since a fatal assertion cannot be used in a function that returns a value.
  template <class F>
  F fn(const char* name) {
    void* p = dlsym(lib_, name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<F>(p);
  }
  void constant(int channel, double volts, int board = 0) {
    vsim::Signal s;
    s.kind = vsim::Signal::Kind::Constant;
    s.offset = volts;
    ASSERT_TRUE(sim_->set_signal(ids_.at(static_cast<size_t>(board)), channel, s));
  }
  std::vector<U> commands(int board = 0) {
    std::vector<U> out;
    for (const auto& e : sim_->log(ids_.at(static_cast<size_t>(board))))
      if (e.kind == vsim::LogEntry::Kind::Control && e.request == 0xB0) out.push_back(e.command());
    return out;
  }
  S ain(U* code, U channel = 0, U board = 0) {
    return fn<AinFn>("Ain")(code, channel, 0, 0, 0, bt_, board);
  }

  std::unique_ptr<vsim::Simulator> sim_;
  std::unique_ptr<vtest::UsbBridge> bridge_;
  std::vector<int> ids_;
  void* lib_ = nullptr;
  vsim::Profile profile_ = vsim::Profile::Tavix;
  U bt_ = 300;
};

// One tavix board, loaded, with 3.0 V on channel 0: what the sharing and
// fork tests start from.
class UsbBoardAt3V : public UsbBoard {
 public:
  void SetUp() override {
    UsbBoard::SetUp();
    if (IsSkipped()) return;
    start();
    constant(0, 3.0);
  }
};

}  // namespace lutest
