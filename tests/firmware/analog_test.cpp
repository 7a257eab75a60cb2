// Known inputs read back, through the driver's conversion, as the same volts.
#include <gtest/gtest.h>

#include <cmath>

#include "fake_bus.h"

namespace fwtest {
namespace {

using vsim::Profile;
using vsim::Signal;

// Puts known voltages on the inputs of a simulated board, runs conversion commands and checks the
// codes that come back, either bit for bit or after driver_volts has turned them into volts again.
// single() is the common path: it sends command 3, expects two bytes of code and then two bytes of
// zero status, low byte first, and returns the code. The range test builds its own block, because
// one reply there holds several codes. A signal has to be set before the conversion that samples
// it, and the loopback test must also write its output first.
uint16_t single(Board& board, uint16_t channel, uint16_t gain, uint16_t mode) {
  const auto r = board.command(Cmd(3).w(8, channel).w(12, gain).mode(mode));
  EXPECT_EQ(r.size(), 4u);
  EXPECT_EQ(le16(r, 2), 0);
  return le16(r, 0);
}

struct RoundTrip {
  Profile profile;
  uint16_t gain;
  float divisor;
  bool differential;
};

class ReadsBack : public testing::TestWithParam<RoundTrip> {};

TEST_P(ReadsBack, WithinOneConverterStep) {
  const RoundTrip& c = GetParam();
  Board board(c.profile, 20);
  // Single-ended Pimsa inputs ignore the gain: the range stays at ±10 V and the divisor passed to
  // driver_volts is 1, even for gain 6.
  const bool single_ended_rule = c.profile == Profile::Pimsa && !c.differential;
  const double span = c.profile == Profile::Pimsa ? 40.0 : 20.0;
  const double bits = c.profile == Profile::Lundra ? 12 : 16;
  // One code in volts at the input. Tavix with gain 3 gives 20 / 65536 / 8, about 0.000038 V;
  // single-ended Pimsa gives 40 / 65536, about 0.00061 V, because its 20 V range fills only half
  // of the 16-bit codes.
  const double step = single_ended_rule ? span / 65536 : span / std::pow(2.0, bits) / c.divisor;
  // Inputs across the range the gain leaves, both signs.
  const double top = single_ended_rule ? span / 4 : span / 2 / c.divisor;
  // The ends stay just inside full scale, so that no input clips; clipping would break the
  // one-step limit. Clipped inputs are covered by Codes.
  for (double frac : {-0.999, -0.5, -0.123, 0.0, 0.0001, 0.31, 0.77, 0.998}) {
    const double v = frac * top;
    board.fw->set_signal(3, constant(v));
    const uint16_t code = single(board, 3, c.gain, c.differential ? 0x4000 : 0);
    const float back =
        driver_volts(c.profile, code, single_ended_rule ? 1.0f : c.divisor, c.differential);
    // The factor 1.0001 leaves room for rounding in the float arithmetic of driver_volts.
    EXPECT_NEAR(back, v, step * 1.0001) << "input " << v << " code " << code;
    if (c.profile == Profile::Lundra) {
      EXPECT_EQ(code & 0xF, 0) << "12-bit code, left-justified";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    ProfileGain, ReadsBack,
    testing::Values(RoundTrip{Profile::Tavix, 0, 1, false}, RoundTrip{Profile::Tavix, 3, 8, false},
                    RoundTrip{Profile::Korvel, 1, 2, true}, RoundTrip{Profile::Lundra, 0, 1, false},
                    RoundTrip{Profile::Lundra, 2, 4, false}, RoundTrip{Profile::Pimsa, 0, 1, false},
                    RoundTrip{Profile::Pimsa, 6, 16, false}, RoundTrip{Profile::Pimsa, 0, 1, true},
                    RoundTrip{Profile::Pimsa, 3, 5, true}, RoundTrip{Profile::Pimsa, 7, 20, true}));

struct ExactCode {
  Profile profile;
  double volts;
  uint16_t gain;
  uint16_t mode;
  uint16_t code;
};

class Codes : public testing::TestWithParam<ExactCode> {};

TEST_P(Codes, KnownVoltsAndClipping) {
  const ExactCode& c = GetParam();
  Board board(c.profile, 20);
  board.fw->set_signal(2, constant(c.volts));
  EXPECT_EQ(single(board, 2, c.gain, c.mode), c.code);
}

// Tavix codes are signed over 20 V: 5 V is 5 / 20 * 65536 = 0x4000, and so is 0.625 V at gain 3,
// which divides the range by 8. Lundra at -1 V gives -204.8 of 4096 steps, rounded to -205 and
// shifted left by 4: 0xF330. Single-ended Pimsa counts up from -10 V, so 0 V is 10 / 40 * 65536 =
// 0x4000. For the halfway cases, 50 / 65536 V is 2.5 steps and 70 / 65536 V is 3.5, which rounding
// half up would turn into 3 and 4.
INSTANTIATE_TEST_SUITE_P(Inputs, Codes,
                         testing::Values(ExactCode{Profile::Tavix, 5.0, 0, 0, 0x4000},
                                         ExactCode{Profile::Tavix, -10.0, 0, 0, 0x8000},
                                         ExactCode{Profile::Tavix, 0.625, 3, 0, 0x4000},
                                         ExactCode{Profile::Tavix, 15.0, 0, 0, 0x7FFF},
                                         ExactCode{Profile::Tavix, -15.0, 0, 0, 0x8000},
                                         ExactCode{Profile::Tavix, 2.0, 3, 0, 0x7FFF},
                                         ExactCode{Profile::Lundra, 9.999, 0, 0, 0x7FF0},
                                         ExactCode{Profile::Lundra, -1.0, 0, 0, 0xF330},
                                         ExactCode{Profile::Pimsa, 0.0, 7, 0, 0x4000},
                                         ExactCode{Profile::Pimsa, -10.0, 0, 0, 0x0000},
                                         ExactCode{Profile::Pimsa, 12.0, 0, 0, 0x7FFF},
                                         ExactCode{Profile::Pimsa, -12.0, 0, 0, 0x0000},
                                         ExactCode{Profile::Pimsa, 5.0, 0, 0x4000, 0x2000},
                                         // Halfway between two codes: to the even one.
                                         ExactCode{Profile::Tavix, 50.0 / 65536, 0, 0, 2},
                                         ExactCode{Profile::Tavix, 70.0 / 65536, 0, 0, 4},
                                         ExactCode{Profile::Tavix, -50.0 / 65536, 0, 0, 0xFFFE},
                                         ExactCode{Profile::Pimsa, -10.0 + 100.0 / 65536, 0, 0, 2},
                                         ExactCode{Profile::Pimsa, -10.0 + 140.0 / 65536, 0, 0,
                                                   4}));

// Loopback follows the analog output through the driver's own output code.
struct LoopCase {
  Profile profile;
  double volts;
};

class Loopback : public testing::TestWithParam<LoopCase> {};

// Scales the voltage by the output span, 4.096 V for Pimsa and 10 V for the others, and adds
// mid-scale: 2.5 V on Tavix gives 0.25 * 65535 + 32768 = 49151 after truncation. Lundra keeps the
// top 12 bits.
uint16_t aoutf_code(Profile p, float volts) {
  const float fs = p == Profile::Pimsa ? 4.096f : 5.0f;
  const float r = p == Profile::Pimsa ? 0.0f : 1.0f;
  const float q = volts / ((r + 1) * fs);
  // The sum can leave 16 bits, so it goes through int64_t before the mask; a direct cast of such a
  // float would be undefined. Pimsa at 3.9 V gives 95167, which wraps to 29631.
  auto code = static_cast<uint16_t>(static_cast<int64_t>(q * 65535.0f + 32768.0f) & 0xFFFF);
  if (p == Profile::Lundra) code = static_cast<uint16_t>(code >> 4);
  return code;
}

TEST_P(Loopback, ReadsTheVoltageWrittenToTheOutput) {
  const LoopCase& c = GetParam();
  Board board(c.profile, 20);
  Signal s;
  s.kind = Signal::Kind::Loopback;
  // Output 1 rather than 0, so that a mix-up of the two outputs shows up in the cases with a
  // non-zero voltage.
  s.loop_output = 1;
  board.fw->set_signal(0, s);
  board.command(Cmd(4).w(2, aoutf_code(c.profile, static_cast<float>(c.volts))).w(8, 1));
  const uint16_t code = single(board, 0, 0, 0x4000);
  // Lundra may be off by one 12-bit output step of its 10 V span plus one 12-bit input step of 20
  // V. For the others 0.0012 V covers the coarsest input step, 0.00061 V on Pimsa, plus an output
  // step.
  const double tolerance = c.profile == Profile::Lundra ? 10.0 / 4096 + 20.0 / 4096 : 0.0012;
  EXPECT_NEAR(driver_volts(c.profile, code, 1, true), c.volts, tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, Loopback,
    testing::Values(LoopCase{Profile::Tavix, 2.5}, LoopCase{Profile::Tavix, -4.2},
                    LoopCase{Profile::Korvel, 0.0}, LoopCase{Profile::Lundra, 1.0},
                    LoopCase{Profile::Lundra, -3.3}, LoopCase{Profile::Pimsa, 1.0},
                    LoopCase{Profile::Pimsa, 3.9}));

TEST(Signals, ShapesFollowTheBoardClock) {
  Board board(Profile::Tavix);
  Signal s;
  s.amplitude = 2.0;
  s.offset = 1.0;
  s.frequency = 10.0;  // 100 ms period
  auto at = [&](Signal::Kind kind, uint64_t ms) {
    s.kind = kind;
    board.fw->set_signal(5, s);
    // The clock counts microseconds. Ten seconds are 100 whole periods, so `ms` is the phase
    // within one period, whenever the signal was set.
    board.bus.now = 10'000'000 + ms * 1000;
    return driver_volts(Profile::Tavix, single(board, 5, 0, 0), 1, false);
  };
  const double code = 20.0 / 65536;
  EXPECT_NEAR(at(Signal::Kind::Sine, 25), 3.0, code);
  EXPECT_NEAR(at(Signal::Kind::Sine, 75), -1.0, code);
  EXPECT_NEAR(at(Signal::Kind::Square, 10), 3.0, code);
  EXPECT_NEAR(at(Signal::Kind::Square, 60), -1.0, code);
  EXPECT_NEAR(at(Signal::Kind::Ramp, 0), -1.0, code);
  EXPECT_NEAR(at(Signal::Kind::Ramp, 50), 1.0, code);
  double lo = 10, hi = -10;
  // The clock stands still here, so the spread has to come from the noise itself. The samples must
  // stay within offset ± amplitude, -1 V to 3 V.
  for (int i = 0; i < 200; ++i) {
    const double v = at(Signal::Kind::Noise, 0);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  EXPECT_GE(lo, -1.0 - code);
  EXPECT_LE(hi, 3.0 + code);
  EXPECT_GT(hi - lo, 2.0);  // it does move
}

TEST(Signals, RangeCommandConvertsEachChannelWithItsGain) {
  Board board(Profile::Tavix);
  board.fw->set_signal(4, constant(1.0));
  board.fw->set_signal(5, constant(-1.0));
  board.fw->set_signal(6, constant(0.5));
  // Gains sit at offset 12 + 2 * channel, by channel number and not by position in the range.
  // Channels 4, 5 and 6 get gains 0, 3 and 1, hence the divisors 1, 8 and 2 below.
  const auto r = board.command(Cmd(36).w(8, 4).w(10, 3).w(12 + 2 * 5, 3).w(12 + 2 * 6, 1));
  ASSERT_EQ(r.size(), 8u);
  EXPECT_NEAR(driver_volts(Profile::Tavix, le16(r, 0), 1, false), 1.0, 20.0 / 65536);
  EXPECT_NEAR(driver_volts(Profile::Tavix, le16(r, 2), 8, false), -1.0, 20.0 / 65536 / 8);
  EXPECT_NEAR(driver_volts(Profile::Tavix, le16(r, 4), 2, false), 0.5, 20.0 / 65536 / 2);
  EXPECT_EQ(le16(r, 6), 0);
}

}  // namespace
}  // namespace fwtest
