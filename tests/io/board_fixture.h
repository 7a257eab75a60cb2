// A simulated board of one build profile, and that build's driver library
// loaded after the test's own namespace is set (the library attaches in its
// constructor). Every test runs in a process of its own (one CTest entry
// per test), so each loads its library once.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <vantrel/platform/platform.h>
#include <vantrel/sim.h>

#include "driver_exports.h"
#include "library.h"
#include "sim_session.h"
#include "test_env.h"

namespace iotest {

struct Build {
  const char* name;
  vsim::Profile profile;
  uint16_t type;
};
inline Build build_of(vsim::Profile p) {
  return {vsim::profile_name(p), p, vsim::board_type_of(p)};
}
inline const Build kTavix = build_of(vsim::Profile::Tavix);
inline const Build kKorvel = build_of(vsim::Profile::Korvel);
inline const Build kLundra = build_of(vsim::Profile::Lundra);
inline const Build kPimsa = build_of(vsim::Profile::Pimsa);
// One build per profile description.
inline const std::vector<Build> kAllBuilds = [] {
  std::vector<Build> all;
  for (vsim::Profile p : vsim::all_profiles()) all.push_back(build_of(p));
  return all;
}();

inline void PrintTo(const Build& b, std::ostream* os) { *os << b.name; }

inline std::string build_name(const ::testing::TestParamInfo<Build>& info) {
  return info.param.name;
}

using EventCallback = vtl_event_callback;
// Every export of the build; null where the build lacks it.
using Exports = vtl_driver_exports;

class BoardTest : public ::testing::TestWithParam<Build> {
 protected:
  // Firmware revision of the simulated board (before the library loads).
  virtual uint8_t firmware_revision() const { return 20; }

  void SetUp() override {
    vtest::fresh_namespace("io");
    vplat::key_reset();

    sim_ = vtest::start_simulator();
    ASSERT_NE(sim_, nullptr);
    vsim::BoardSpec spec;
    spec.profile = GetParam().profile;
    spec.firmware_revision = firmware_revision();
    board_ = sim_->add_board(spec);
    ASSERT_GE(board_, 0);

    std::string why;
    lib_ = vtest::open_library(vtest::driver_path(GetParam().name), &why);
    ASSERT_NE(lib_, nullptr) << why;
    resolve();
    // Users reset a board before its first call; that also stores the
    // firmware revision the acknowledgement depends on.
    ASSERT_EQ(x.Reset_carte(1, 0, type(), 0), 0);
    sim_->clear_log(board_);
  }

  void TearDown() override {
    if (lib_ != nullptr) vtest::close_library(lib_);
    sim_.reset();
  }

  uint16_t type() const { return GetParam().type; }
  bool is(const Build& b) const { return GetParam().type == b.type; }

  // Command blocks the board received since the last clear, in order.
  std::vector<std::vector<uint8_t>> blocks() { return vtest::command_blocks(*sim_, board_); }
  std::vector<uint16_t> commands() {
    std::vector<uint16_t> out;
    for (const auto& b : blocks()) out.push_back(static_cast<uint16_t>(b[0] << 8 | b[1]));
    return out;
  }
  static uint16_t word(const std::vector<uint8_t>& block, size_t offset) {
    return static_cast<uint16_t>(block[offset] << 8 | block[offset + 1]);
  }
  // The one block the last call sent (fails the test when it sent another count).
  std::vector<uint8_t> only_block() {
    auto b = blocks();
    EXPECT_EQ(b.size(), 1u);
    return b.empty() ? std::vector<uint8_t>(60, 0) : b.back();
  }
  void constant(int channel, double volts) {
    vsim::Signal s;
    s.kind = vsim::Signal::Kind::Constant;
    s.offset = volts;
    ASSERT_TRUE(sim_->set_signal(board_, channel, s));
  }
  void fault(vsim::Fault f, uint16_t status = 10, int count = 1) {
    vsim::FaultSpec spec;
    spec.fault = f;
    spec.status = status;
    spec.count = count;
    ASSERT_TRUE(sim_->inject_fault(board_, spec));
  }

  std::unique_ptr<vsim::Control> sim_;
  int board_ = -1;
  void* lib_ = nullptr;
  Exports x{};

 private:
  void resolve() {
    x = vtest::bind_driver(lib_);
    ASSERT_NE(x.Reset_carte, nullptr);
    ASSERT_NE(x.Ain, nullptr);
  }
};

// Skips a test in the builds that do not export `fn`.
#define IO_REQUIRE(fn) \
  if (x.fn == nullptr) GTEST_SKIP() << #fn " is not in this build"

}  // namespace iotest
