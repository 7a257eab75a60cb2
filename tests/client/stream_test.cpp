// vclient::Stream on a simulated board: every scan of a ramp, chained board
// scans with each boundary reported, a stop from another thread, an overrun.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include <vantrel/client.h>
#include <vantrel/sim.h>

#include "test_env.h"

namespace {

constexpr double kCode = 20.0 / 65536;

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vtest::fresh_namespace("cls");
    ::setenv("VANTREL_DRIVER_DIR", VANTREL_DRIVER_DIR, 1);
    sim_ = vsim::Simulator::start({});
    ASSERT_TRUE(sim_);
    vsim::BoardSpec spec;
    spec.profile = vsim::Profile::Tavix;
    id_ = sim_->add_board(spec);
    ASSERT_GE(id_, 0);
    vsim::Signal ramp;
    ramp.kind = vsim::Signal::Kind::Ramp;
    ramp.amplitude = amplitude_;
    ramp.frequency = freq_;
    sim_->set_signal(id_, 0, ramp);
    vsim::Signal level;
    level.offset = -2.5;
    sim_->set_signal(id_, 1, level);
    board_ = std::make_unique<vclient::Board>("tavix", 0);
    sim_->clear_log(id_);
  }

  // Scan commands (12) the board received.
  int scan_commands() {
    int n = 0;
    for (const auto& e : sim_->log(id_))
      if (e.request == 0xB0 && e.command() == 12) ++n;
    return n;
  }
  bool abort_requested() {
    for (const auto& e : sim_->log(id_))
      if (e.request == 0xB1) return true;
    return false;
  }
  // Index of every scan (two channels) where the ramp on channel 0 did not
  // advance by one step.
  std::vector<uint64_t> ramp_breaks(const std::vector<float>& v, uint32_t rate) const {
    std::vector<uint64_t> out;
    const double step = 2 * amplitude_ * freq_ / rate;
    for (uint64_t i = 1; i < v.size() / 2; ++i) {
      double d = double(v[2 * i]) - double(v[2 * i - 2]);
      if (d < -amplitude_) d += 2 * amplitude_;
      if (std::abs(d - step) > 1.5 * kCode) out.push_back(i);
    }
    return out;
  }

  double amplitude_ = 8, freq_ = 7;
  std::unique_ptr<vsim::Simulator> sim_;
  int id_ = 0;
  std::unique_ptr<vclient::Board> board_;
  const vclient::ChannelRange two_{0, 2};
  const std::array<vclient::u16, 16> gains_{};
};

// A chained acquisition (board scans of 5000 scans here): reads never
// straddle a boundary, each boundary is reported once, by the chunk that
// starts there and in gaps(), and within each board scan no scan is lost or
// repeated. One scan command per board scan, none rounded up.
TEST_F(StreamTest, ChainedBoardScansReportEveryBoundary) {
  sim_->set_unpaced(id_, true);
  const uint32_t rate = 50000;
  vclient::StreamOptions o;
  o.scans = 23000;
  o.chain_scans = 5000;
  vclient::Stream s(*board_, two_, gains_, rate, o);
  std::vector<float> all, buf(777 * 2);
  std::vector<uint64_t> chunk_gaps;
  while (!s.ended()) {
    vclient::Chunk c;
    const uint64_t n = s.read(buf.data(), 777, 1000, &c);
    if (n == 0) continue;
    EXPECT_EQ(c.first_scan, all.size() / 2);
    EXPECT_EQ(c.first_scan / 5000, (c.first_scan + n - 1) / 5000) << "a read straddles a boundary";
    if (c.gap) {
      EXPECT_EQ(c.gap->scan, c.first_scan);
      chunk_gaps.push_back(c.first_scan);
    }
    all.insert(all.end(), buf.begin(), buf.begin() + long(n * 2));
  }
  ASSERT_EQ(all.size(), 23000u * 2);
  const std::vector<uint64_t> expected{5000, 10000, 15000, 20000};
  EXPECT_EQ(chunk_gaps, expected);
  std::vector<uint64_t> gap_scans;
  double last_t = -1;
  for (const auto& g : s.gaps()) {
    gap_scans.push_back(g.scan);
    EXPECT_GE(g.missed_s, 0);
    EXPECT_GT(g.t_s, last_t);
    EXPECT_NEAR(s.time_of(g.scan), g.t_s, 1e-9);
    EXPECT_NEAR(g.utc, s.start_utc() + g.t_s, 1e-6);
    last_t = g.t_s;
  }
  EXPECT_EQ(gap_scans, expected);
  EXPECT_NEAR(s.time_of(4999), 4999.0 / rate, 1e-9);  // board clock within a board scan
  EXPECT_EQ(ramp_breaks(all, rate).size() <= expected.size(), true);
  for (uint64_t b : ramp_breaks(all, rate))
    EXPECT_NE(std::count(expected.begin(), expected.end(), b), 0) << "scan " << b;
  for (size_t i = 1; i < all.size(); i += 2) ASSERT_NEAR(all[i], -2.5, 0.001) << i;
  EXPECT_EQ(scan_commands(), 5);
}

// stop() from another thread ends a read that waits, with what it had; the
// stream ends and later reads return nothing.
TEST_F(StreamTest, StopFromAnotherThreadEndsAWaitingRead) {
  vclient::Stream s(*board_, two_, gains_, 1000, vclient::StreamOptions{});
  std::vector<float> buf(100000 * 2);
  uint64_t got = 0;
  auto t0 = std::chrono::steady_clock::now();
  std::thread reader([&] { got = s.read(buf.data(), 100000, 20000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  s.stop();
  reader.join();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_LT(got, 3000u);  // what came in the 1.5 s, not the 100 s asked
  EXPECT_TRUE(s.ended());
  EXPECT_EQ(s.read(buf.data(), 10, 100), 0u);
  EXPECT_TRUE(abort_requested());
}

// A reader that stops taking data: once more than max_backlog samples wait,
// the next read ends the acquisition with status 24 saying how far behind it
// was; every scan handed out before is intact, and the board was stopped.
TEST_F(StreamTest, AReaderFarBehindEndsWithAnOverrun) {
  const uint32_t rate = 20000;
  vclient::StreamOptions o;
  o.max_backlog = 20000;  // samples: half a second here
  vclient::Stream s(*board_, two_, gains_, rate, o);
  std::vector<float> all, buf(4096 * 2);
  while (all.size() < 4096 * 2) {
    const uint64_t n = s.read(buf.data(), 4096 - all.size() / 2, 1000);
    all.insert(all.end(), buf.begin(), buf.begin() + long(n * 2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  bool thrown = false;
  try {
    for (int i = 0; i < 100; ++i) {
      const uint64_t n = s.read(buf.data(), 4096, 100);
      all.insert(all.end(), buf.begin(), buf.begin() + long(n * 2));
    }
  } catch (const vclient::BoardError& e) {
    thrown = true;
    EXPECT_EQ(e.status(), 24);
    EXPECT_NE(std::string(e.what()).find("behind the board"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(thrown);
  EXPECT_TRUE(s.ended());
  EXPECT_EQ(all.size(), 4096u * 2);
  EXPECT_TRUE(ramp_breaks(all, rate).empty());
  EXPECT_TRUE(abort_requested());
  EXPECT_THROW(s.read(buf.data(), 10, 100), vclient::BoardError);
}

// The blocking mode: one blocking driver call, whose rows come out while it
// runs, not at its end.
TEST_F(StreamTest, BlockingModeIsOneCallWhoseRowsComeAsTheyArrive) {
  const uint32_t rate = 4000;
  vclient::StreamOptions o;
  o.scans = 8000;  // 2 s
  o.blocking = true;
  vclient::Stream s(*board_, two_, gains_, rate, o);
  EXPECT_TRUE(s.blocking());
  std::vector<float> all, buf(8000 * 2);
  const auto t0 = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration first{};
  while (!s.ended()) {
    const uint64_t n = s.read(buf.data(), 8000, 200);
    if (n != 0 && all.empty()) first = std::chrono::steady_clock::now() - t0;
    all.insert(all.end(), buf.begin(), buf.begin() + long(n * 2));
  }
  ASSERT_EQ(all.size(), 8000u * 2);
  EXPECT_LT(first, std::chrono::milliseconds(1000));
  EXPECT_TRUE(ramp_breaks(all, rate).empty());
  int scans = 0;
  for (const auto& e : sim_->log(id_))
    if (e.request == 0xB0 && e.command() == 12) {
      ++scans;
      EXPECT_EQ(e.data[52] & 0x20, 0) << "a background scan";  // mode word: bytes 52-53
    }
  EXPECT_EQ(scans, 1);
}

}  // namespace
