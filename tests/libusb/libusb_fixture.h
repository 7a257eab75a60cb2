// A driver library on the libusb backend, talking to simulated boards that
// umockdev puts on an emulated USB bus (see umockdev_bridge.h).
#pragma once

#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vantrel/platform/platform.h>
#include <vantrel/sim.h>

#include "test_env.h"
#include "umockdev_bridge.h"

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

inline U code_of(double volts) {
  return static_cast<U>(static_cast<int32_t>(std::nearbyint(volts / 20.0 * 65536.0)));
}

class UsbBoard : public ::testing::Test {
 public:
  void SetUp() override {
    if (!vtest::UsbBridge::available())
      GTEST_SKIP() << "umockdev's preload is not active (run under ctest or umockdev-wrapper)";
  }
  void TearDown() override {
    if (lib_ != nullptr) dlclose(lib_);
    bridge_.reset();
    sim_.reset();
    vplat::key_reset();
  }

  // `boards` boards of profile `p` on the emulated bus, then the library.
  void start(vsim::Profile p = vsim::Profile::Tavix, int boards = 1, bool load = true) {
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
    for (int i = 0; i < boards; ++i) {
      vsim::BoardSpec spec;
      spec.profile = p;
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

}  // namespace lutest
