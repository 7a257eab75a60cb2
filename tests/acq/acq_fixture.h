// One simulated board and one driver library per test process: the
// namespace is set first, then the simulator starts, then the library is
// loaded (its attach enumerates the boards).
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vantrel/platform/platform.h>
#include <vantrel/sim.h>

#include "driver_exports.h"
#include "library.h"
#include "sim_session.h"
#include "test_env.h"

namespace acqtest {

using S = int16_t;
using U = uint16_t;

constexpr U kScan = 0x0010, kBackground = 0x2000, kDiff = 0x4000, kPeriod = 0x1000;

// Code the simulated 16-bit converter gives for `volts` (span 20 V).
inline U code_of(double volts, double divisor = 1.0) {
  return static_cast<U>(static_cast<int32_t>(std::nearbyint(volts * divisor / 20.0 * 65536.0)));
}

inline uint32_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - since)
                                   .count());
}

class Board : public ::testing::Test {
 protected:
  void TearDown() override {
    if (lib_ != nullptr) vtest::close_library(lib_);
    sim_.reset();
    vplat::key_reset();
  }

  // `boards` simulated boards of profile `p`; the tests use board 0.
  // `quirks`: what the boards' firmware does beyond the model.
  void start(vsim::Profile p = vsim::Profile::Tavix, bool unpaced = true, int boards = 1,
             const vsim::Quirks& quirks = {}) {
    vtest::fresh_namespace("acq");
    vplat::key_reset();
    profile_ = p;
    bt_ = vsim::board_type_of(p);
    sim_ = vtest::start_simulator();
    ASSERT_TRUE(sim_);
    for (int i = 0; i < boards; ++i) {
      vsim::BoardSpec spec;
      spec.profile = p;
      const int id = sim_->add_board(spec);
      ASSERT_GE(id, 0);
      if (i == 0) id_ = id;
      ASSERT_TRUE(sim_->set_unpaced(id, unpaced));
      ASSERT_TRUE(sim_->set_quirks(id, quirks));
    }
    std::string why;
    lib_ = vtest::open_library(vtest::driver_path(vsim::profile_name(p)), &why);
    ASSERT_NE(lib_, nullptr) << why;
    x_ = vtest::bind_driver(lib_);
    // The tests look at what the calls under test send, not at the load's
    // enumeration (which reads each board's firmware revision).
    for (const auto& b : sim_->list())
      if (b.present) sim_->clear_log(b.id);
  }

  // An export the test needs; its absence fails the test.
  template <class F>
  static F need(F f, const char* name) {
    EXPECT_NE(f, nullptr) << name << " is not exported";
    return f;
  }
#define ACQ_CALL(name) need(x_.name, #name)

  void constant(int channel, double volts) {
    vsim::Signal s;
    s.kind = vsim::Signal::Kind::Constant;
    s.offset = volts;
    ASSERT_TRUE(sim_->set_signal(id_, channel, s));
  }

  // Command numbers of the command blocks (0xB0) the board received.
  std::vector<U> commands() {
    std::vector<U> out;
    for (const auto& e : sim_->log(id_))
      if (e.kind == vsim::LogEntry::Kind::Control && e.request == 0xB0) out.push_back(e.command());
    return out;
  }
  int abort_requests() {
    int n = 0;
    for (const auto& e : sim_->log(id_))
      if (e.kind == vsim::LogEntry::Kind::Control && e.request == 0xB1) ++n;
    return n;
  }
  std::vector<std::vector<uint8_t>> bulk_out_blocks() {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& e : sim_->log(id_))
      if (e.kind == vsim::LogEntry::Kind::BulkOut) out.push_back(e.data);
    return out;
  }

  // One of the four scan calls by name; `buf` holds codes or values as it asks.
  S scan(const char* name, U co, U fc, U row, U cc, const U* gains, uint32_t sc, uint32_t f, U mode,
         void* buf, U board = 0) {
    const std::string n = name;
    const auto call = [&](auto fn, auto* out) {
      return fn(co, fc, row, cc, gains, sc, &f, mode, out, 1, bt_, board);
    };
    if (n == "Ainscan" || n == "Multiscan")
      return call(need(n == "Ainscan" ? x_.Ainscan : x_.Multiscan, name), static_cast<U*>(buf));
    return call(need(n == "Ainfscan" ? x_.Ainfscan : x_.Multifscan, name),
                static_cast<float*>(buf));
  }
  S stop() { return ACQ_CALL(StopScan)(0, bt_, 0); }
  S test_buff(uint32_t* available, U* ended) {
    return ACQ_CALL(Test_buff)(available, ended, 0, bt_, 0);
  }
  S read_codes(U* buf, uint32_t* count, U* ended, int32_t timeout) {
    return ACQ_CALL(Ainscan_buff)(buf, count, ended, timeout, bt_, 0);
  }
  S ain(U* code = nullptr) {
    U c = 0;
    return ACQ_CALL(Ain)(code != nullptr ? code : &c, 0, 0, 0, 0, bt_, 0);
  }

  std::unique_ptr<vsim::Control> sim_;
  void* lib_ = nullptr;
  vtl_driver_exports x_{};
  int id_ = -1;
  vsim::Profile profile_ = vsim::Profile::Tavix;
  U bt_ = 300;
  U gains_[16] = {};
};

}  // namespace acqtest
