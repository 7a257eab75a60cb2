// Blocking scans: checks, matrix placement, chunking, conversion rules and
// the wait step, against a simulated board.
#include <algorithm>
#include <thread>

#include "acq_fixture.h"

namespace acqtest {
namespace {

using vsim::Profile;

class BlockingScan : public Board {};

TEST_F(BlockingScan, PlacesSamplesAtColumnOffsetWithRowLength) {
  start();
  constant(2, 1.0);
  constant(3, -2.0);
  std::vector<U> m(12, 0xEEEE);
  ASSERT_EQ(scan("Ainscan", 1, 2, 4, 2, gains_, 3, 1000, kScan, m.data()), 0);
  const U a = code_of(1.0), b = code_of(-2.0);
  EXPECT_EQ(m, (std::vector<U>{0xEEEE, a, b, 0xEEEE, 0xEEEE, a, b, 0xEEEE, 0xEEEE, a, b, 0xEEEE}));
  EXPECT_EQ(commands(), std::vector<U>{12});
}

// 402 bytes fit one chunk; 2050 bytes make a second chunk that carries only
// the status word. The board's status word must become the result and must
// never land in the matrix.
TEST_F(BlockingScan, TrailingStatusWordEndsTheLastChunk) {
  start();
  constant(0, 0.5);
  constant(1, 1.5);
  for (uint32_t scans : {100u, 512u}) {
    SCOPED_TRACE(scans);
    std::vector<U> m(2 * scans + 4, 0xEEEE);
    vsim::FaultSpec f;
    f.fault = vsim::Fault::ErrorStatus;
    f.status = 17;
    ASSERT_TRUE(sim_->inject_fault(id_, f));
    EXPECT_EQ(scan("Ainscan", 0, 0, 2, 2, gains_, scans, 250000 / 2, kScan, m.data()), 17);
    for (uint32_t r = 0; r < scans; ++r) {
      ASSERT_EQ(m[2 * r], code_of(0.5)) << r;
      ASSERT_EQ(m[2 * r + 1], code_of(1.5)) << r;
    }
    EXPECT_EQ(m[2 * scans], 0xEEEE);
    ASSERT_TRUE(sim_->clear_faults(id_));
    // The next scan starts clean: nothing of the previous one is left unread.
    EXPECT_EQ(scan("Ainscan", 0, 0, 2, 2, gains_, 3, 1000, kScan, m.data()), 0);
  }
}

// Above 18000 samples/s the board amplifies every channel with gain entry
// 0 and the driver converts every channel with its divisor: the volts stay
// right, the codes show the gain the board applied.
TEST_F(BlockingScan, AinfscanGainRuleAt18000SamplesPerSecond) {
  start();
  constant(0, 1.0);
  constant(1, 1.0);
  gains_[1] = 3;
  struct Row {
    uint32_t hz;
    U ch1_code;
  } rows[] = {{9000, code_of(1.0, 8)}, {9001, code_of(1.0)}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.hz);
    float v[8] = {};
    ASSERT_EQ(scan("Ainfscan", 0, 0, 2, 2, gains_, 4, r.hz, kScan, v), 0);
    EXPECT_NEAR(v[6], 1.0f, 1e-3);
    EXPECT_NEAR(v[7], 1.0f, 1e-3);
    U m[8] = {};
    ASSERT_EQ(scan("Ainscan", 0, 0, 2, 2, gains_, 4, r.hz, kScan, m), 0);
    EXPECT_EQ(m[6], code_of(1.0));
    EXPECT_NEAR(m[7], r.ch1_code, 1);
  }
}

TEST_F(BlockingScan, MultifscanUsesLowFiveBitsOfTheGainEntry) {
  start();
  constant(0, 1.0);
  constant(1, 1.0);
  gains_[0] = 0x23;  // gain code 3: the board amplifies by 8, the value reads 1 V
  gains_[1] = 0x24;  // 4 is no gain code: 1
  float v[4] = {};
  ASSERT_EQ(scan("Multifscan", 0, 0, 2, 2, gains_, 2, 1000, kScan, v), 0);
  EXPECT_NEAR(v[0], 1.0f, 1e-3);
  EXPECT_NEAR(v[1], 1.0f, 1e-3);
  EXPECT_EQ(commands(), std::vector<U>{33});
}

TEST_F(BlockingScan, PimsaPeriodInputOnTheLastChannel) {
  start(Profile::Pimsa);
  constant(0, 1.0);
  constant(1, 25.0);  // the period input reads its source as hertz: code 400
  float v[6] = {};
  ASSERT_EQ(scan("Ainfscan", 0, 0, 2, 2, gains_, 3, 1000, kScan | kDiff | kPeriod, v), 0);
  for (int r = 0; r < 3; ++r) {
    EXPECT_NEAR(v[2 * r], 1.0f, 2e-3);
    EXPECT_FLOAT_EQ(v[2 * r + 1], 25.0f);
  }
}

struct CheckCase {
  const char* name;
  Profile profile;
  const char* call;
  U co, fc, row, cc;
  uint32_t scans, hz;
  U mode;
  U gain15;
  S expected;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class ScanChecks : public Board, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(ScanChecks, StatusAndNothingSentOnRefusal) {
  const CheckCase& c = GetParam();
  start(c.profile);
  gains_[15] = c.gain15;
  std::vector<uint16_t> m(std::min<size_t>(size_t(c.row) * c.scans + 2, 1 << 16));
  EXPECT_EQ(scan(c.call, c.co, c.fc, c.row, c.cc, gains_, c.scans, c.hz, c.mode, m.data()),
            c.expected);
  if (c.expected != 0) {
    EXPECT_TRUE(commands().empty());
  }
}

const CheckCase kChecks[] = {
    {"RowLengthZero", Profile::Tavix, "Ainscan", 0, 0, 0, 1, 1, 1000, kScan, 0, 51},
    {"ChannelCountZero", Profile::Tavix, "Ainscan", 0, 0, 1, 0, 1, 1000, kScan, 0, 51},
    {"ScanCountZero", Profile::Tavix, "Ainscan", 0, 0, 1, 1, 0, 1000, 0, 0, 0},
    {"FirstChannel16", Profile::Tavix, "Ainscan", 0, 16, 1, 1, 1, 1000, kScan, 0, 5},
    {"OffsetEqualsRow", Profile::Tavix, "Ainscan", 2, 0, 2, 1, 1, 1000, kScan, 0, 5},
    {"ChannelCount17", Profile::Tavix, "Ainscan", 0, 0, 17, 17, 1, 1000, kScan, 0, 6},
    {"ListPast16", Profile::Tavix, "Ainscan", 0, 10, 8, 8, 1, 1000, kScan, 0, 6},
    {"WindowPastRow", Profile::Tavix, "Ainscan", 1, 0, 2, 2, 1, 1000, kScan, 0, 6},
    {"GainEntry15", Profile::Tavix, "Ainscan", 0, 0, 1, 1, 1, 1000, kScan, 4, 9},
    {"FrequencyZero", Profile::Tavix, "Ainscan", 0, 0, 1, 1, 1, 0, kScan, 0, 12},
    {"Rate250000", Profile::Tavix, "Ainscan", 0, 0, 16, 16, 2, 15625, kScan, 0, 0},
    {"Rate250016", Profile::Tavix, "Ainscan", 0, 0, 16, 16, 2, 15626, kScan, 0, 12},
    {"ModeWithoutScanBit", Profile::Tavix, "Ainscan", 0, 0, 1, 1, 1, 1000, 0, 0, 15},
    {"BackgroundWithoutScanBit", Profile::Tavix, "Ainscan", 0, 0, 1, 1, 1, 1000, kBackground, 0,
     15},
    {"BackgroundBelowOneTransfer", Profile::Tavix, "Ainscan", 0, 0, 1, 1, 1023, 1000,
     kScan | kBackground, 0, 90},
    {"DifferentialAinscanSpan", Profile::Tavix, "Ainscan", 0, 4, 8, 8, 1, 1000, kScan | kDiff, 0,
     0},
    {"DifferentialAinfscanSpan", Profile::Tavix, "Ainfscan", 0, 4, 8, 8, 1, 1000, kScan | kDiff, 0,
     6},
    {"MultiscanTo17", Profile::Tavix, "Multiscan", 0, 9, 8, 8, 1, 1000, kScan, 0, 0},
    {"MultiscanPast17", Profile::Tavix, "Multiscan", 0, 10, 8, 8, 1, 1000, kScan, 0, 6},
    {"MultiscanGainsUnchecked", Profile::Tavix, "Multiscan", 0, 0, 1, 1, 1, 1000, kScan, 0xFF, 0},
    {"Lundra61Hz", Profile::Lundra, "Ainscan", 0, 0, 1, 1, 1, 61, kScan, 0, 12},
    {"Lundra62Hz", Profile::Lundra, "Ainscan", 0, 0, 1, 1, 1, 62, kScan, 0, 0},
    {"LundraMultiscanTwoChannels", Profile::Lundra, "Multiscan", 0, 0, 2, 2, 1, 100, kScan, 0, 6},
    {"LundraMultiscanGainLowByte", Profile::Lundra, "Multiscan", 0, 0, 3, 3, 1, 100, kScan, 0x0104,
     9},
    {"PimsaFirstChannel8", Profile::Pimsa, "Ainscan", 0, 8, 1, 1, 1, 100, kScan, 0, 5},
    {"PimsaRate10001", Profile::Pimsa, "Ainscan", 0, 0, 1, 1, 1, 10001, kScan, 0, 12},
    // Mended: 2 x row x scans beyond 32 bits cannot size a ring.
    {"RingBeyond32Bits", Profile::Tavix, "Ainscan", 0, 0, 2, 1, 0x80000000u, 1000,
     kScan | kBackground, 0, 51},
};
INSTANTIATE_TEST_SUITE_P(Acq, ScanChecks, ::testing::ValuesIn(kChecks),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(BlockingScan, ScanCountZeroNeedsNoBoard) {
  start();
  EXPECT_EQ(scan("Ainscan", 0, 0, 1, 1, gains_, 0, 1000, kScan, nullptr, 99), 0);
}

// The wait step: F10 aborts at the next chunk and tells the board; Escape
// lets the scan finish and is reported at its end.
TEST_F(BlockingScan, F10AbortsAtTheNextChunk) {
  start(Profile::Tavix, /*unpaced=*/false);
  std::vector<U> m(2 * 4096, 0xEEEE);
  vplat::key_press(vplat::Key::F10);
  const auto t0 = std::chrono::steady_clock::now();
  // 4096 scans of 2 channels at 4096 Hz: 9 chunks over one second.
  EXPECT_EQ(scan("Ainscan", 0, 0, 2, 2, gains_, 4096, 4096, kScan, m.data()), -3);
  EXPECT_LT(elapsed_ms(t0), 700u);
  EXPECT_NE(m[0], 0xEEEE);
  EXPECT_EQ(m[m.size() - 1], 0xEEEE);
  EXPECT_EQ(abort_requests(), 1);
}

TEST_F(BlockingScan, EscapeLetsTheScanFinish) {
  start();
  constant(0, 2.0);
  std::vector<U> m(3000, 0xEEEE);
  vplat::key_press(vplat::Key::Escape);
  EXPECT_EQ(scan("Ainscan", 0, 0, 1, 1, gains_, 3000, 100000, kScan, m.data()), -1);
  EXPECT_EQ(m.back(), code_of(2.0));
  EXPECT_EQ(abort_requests(), 0);
}

TEST_F(BlockingScan, DispatchesAPostedMessage) {
  start();
  bool dispatched = false;
  vplat::Message msg;
  msg.code = 0x400;
  msg.handler = [&](const vplat::Message&) { dispatched = true; };
  ASSERT_TRUE(vplat::post_thread_message(vplat::current_thread_id(), msg));
  std::vector<U> m(10);
  EXPECT_EQ(scan("Ainscan", 0, 0, 1, 1, gains_, 10, 1000, kScan, m.data()), 0);
  EXPECT_TRUE(dispatched);
}

}  // namespace
}  // namespace acqtest
