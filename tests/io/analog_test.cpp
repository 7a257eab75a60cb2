// Single conversions, channel ranges and analog output against a simulated
// board of each build: values, statuses and the command blocks received.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string_view>

#include <vantrel/common/profiles.h>

#include "board_fixture.h"
#include "sensor_entry.h"

namespace iotest {
namespace {

// The limits come from the library's own profile table, so the cases below follow the build under
// test without repeating its channel and gain counts.
class AnalogTest : public BoardTest {
 protected:
  bool pimsa() const { return is(kPimsa); }
  // The result of the lookup is dereferenced directly, so every build in the suites needs an entry
  // in the profile table.
  const vtl::ProfileDescription& model() const { return *vtl::find_profile(GetParam().type); }
  uint16_t channels() const { return model().single_channels; }
  uint16_t gain_codes() const { return uint16_t(model().gain_code_count); }
  // `builds` is a list of names separated by spaces and searched as plain text. A new build whose
  // name is part of another's would match that one's rows too.
  bool in(std::string_view builds) const {
    return builds.find(GetParam().name) != std::string_view::npos;
  }
};

// `volts` is applied to the input, `code` is what Ain must return and `value` what Ainf must
// compute from it.
struct ConversionCase {
  const char* builds;
  double volts;
  uint16_t gain, mode, code;
  float value;
};

TEST_P(AnalogTest, AinAndAinfAgreeOnTheCodesOfTheBoard) {
  // On the 20 V builds codes are two's complement: 0x4000 is 16384 * 20 / 65536 = 5 V. Gain code 3
  // divides by 8, so 0.625 V gives the same code. Lundra has 12 bits, left-aligned, which makes
  // its smallest negative step 0xFFF0. Pimsa spans 40 V; single-ended codes are shifted by 10 V,
  // so 0 V is 0x4000, and the gain does not change the value. Its differential codes are two's
  // complement, with 5 V at 0x2000.
  const ConversionCase cases[] = {
      {"tavix korvel", 9.99969482421875, 0, 0, 0x7FFF, 9.99969482421875f},
      {"tavix korvel lundra", -10.0, 0, 0, 0x8000, -10.0f},
      {"tavix korvel", -0.00030517578125, 0, 0, 0xFFFF, -0.00030517578125f},
      {"lundra", -0.0048828125, 0, 0, 0xFFF0, -0.0048828125f},
      {"tavix korvel lundra", 5.0, 0, 0, 0x4000, 5.0f},
      {"tavix korvel lundra", 0.625, 3, 0, 0x4000, 0.625f},
      {"tavix korvel lundra", 2.5, 1, 0x4000, 0x4000, 2.5f},
      {"pimsa", 0.0, 7, 0, 0x4000, 0.0f},
      {"pimsa", -10.0, 0, 0, 0x0000, -10.0f},
      {"pimsa", 9.9993896484375, 2, 0, 0x7FFF, 9.9993896484375f},
      {"pimsa", 5.0, 0, 0x4000, 0x2000, 5.0f},
      {"pimsa", 1.0, 3, 0x4000, 0x2000, 1.0f},
  };
  for (const ConversionCase& c : cases) {
    if (!in(c.builds)) continue;
    SCOPED_TRACE(testing::Message()
                 << c.volts << " V, gain code " << c.gain << ", mode 0x" << std::hex << c.mode);
    constant(2, c.volts);
    // Clears earlier traffic, so that the block examined below is the one this Ain sends. Ainf
    // comes after that check because it sends a block of its own.
    sim_->clear_log(board_);
    uint16_t code = 0;
    ASSERT_EQ(x.Ain(&code, 2, c.gain, c.mode, 0, type(), 0), 0);
    EXPECT_EQ(code, c.code);
    const auto block = only_block();
    EXPECT_EQ(word(block, 0), 3);
    EXPECT_EQ(word(block, 8), 2);
    EXPECT_EQ(word(block, 12), c.gain);
    EXPECT_EQ(word(block, 52), c.mode);
    float value = 0;
    ASSERT_EQ(x.Ainf(&value, 2, c.gain, c.mode, 0, type(), 0), 0);
    // An exact comparison is intended: the expected values are exactly representable as floats, so
    // a difference means the conversion changed.
    EXPECT_EQ(value, c.value);
  }
}

TEST_P(AnalogTest, ArgumentErrorsComeInTheirOrderAndSendNothing) {
  // Codes and channels count from 0, so `L` and `G` are themselves the first invalid values.
  const uint16_t L = channels(), G = gain_codes();
  uint16_t gains[16] = {};
  uint16_t codes[16] = {};
  float values[16] = {};
  uint16_t code = 0;
  float value = 0;
  // The call is stored and not made at once, so that it runs after the log is cleared and the
  // marker is set.
  struct Case {
    const char* what;
    int16_t status;
    std::function<int16_t()> call;
  };
  // `gains` is shared by all the cases and keeps what the last one left there. A case that needs
  // valid gains after a bad one has to call this first.
  auto good_gains = [&] { std::fill(std::begin(gains), std::end(gains), uint16_t{0}); };
  auto bad_gain_at = [&](int entry) {
    good_gains();
    gains[entry] = G;
  };
  // Several rows break two rules at once to fix which is reported: a bad channel wins over a bad
  // gain and over a count of 0. `L / 2` is a valid single-ended channel but the first invalid
  // differential one. The range from `L - 6` starts on a valid channel, and its eight channels run
  // two past the end.
  const std::vector<Case> cases = {
      {"Ain channel past the limit", 5, [&] { return x.Ain(&code, L, 0, 0, 0, type(), 0); }},
      {"Ain differential halves it", 5,
       [&] { return x.Ain(&code, L / 2, 0, 0x4000, 0, type(), 0); }},
      {"Ain gain past the codes", 9, [&] { return x.Ain(&code, 0, G, 0, 0, type(), 0); }},
      {"Ain channel before gain", 5, [&] { return x.Ain(&code, L, G, 0, 0, type(), 0); }},
      {"Ainf channel past the limit", 5, [&] { return x.Ainf(&value, L, 0, 0, 0, type(), 0); }},
      {"Ainf gain past the codes", 9, [&] { return x.Ainf(&value, 1, G, 0, 0, type(), 0); }},
      {"Ainf null value", 51, [&] { return x.Ainf(nullptr, 0, 0, 0, 0, type(), 0); }},
      {"Ainv range past the last channel", 6,
       [&] { return x.Ainv(codes, L - 6, 8, gains, 0, 0, type(), 0); }},
      {"Ainv first channel before count", 5,
       [&] { return x.Ainv(codes, L, 0, gains, 0, 0, type(), 0); }},
      {"Ainv count 0", 6, [&] { return x.Ainv(codes, 0, 0, gains, 0, 0, type(), 0); }},
      {"Ainv count past the limit", 6,
       [&] { return x.Ainv(codes, 0, L + 1, gains, 0, 0, type(), 0); }},
      {"Ainv count before gains", 6,
       [&] {
         // The gain is bad as well, so status 6 shows that the count is checked before the gains.
         bad_gain_at(0);
         return x.Ainv(codes, 0, 0, gains, 0, 0, type(), 0);
       }},
      {"Ainv checks the gain of a channel it does not read", 9,
       [&] {
         // Channel 0 alone is read, yet the bad entry far behind it must fail the call: entry 7 on
         // pimsa, 15 on the others.
         bad_gain_at(pimsa() ? 7 : 15);
         return x.Ainv(codes, 0, 1, gains, 0, 0, type(), 0);
       }},
      {"Ainfv checks all the gain entries", 9,
       [&] {
         bad_gain_at(pimsa() ? 7 : 15);
         return x.Ainfv(values, 0, 1, gains, 0, 0, type(), 0);
       }},
      {"Ainfv range past the last channel", 6,
       [&] {
         good_gains();
         return x.Ainfv(values, 1, L, gains, 0, 0, type(), 0);
       }},
      {"Ainfv null gains", 51, [&] { return x.Ainfv(values, 0, 1, nullptr, 0, 0, type(), 0); }},
      {"Aout channel 2", 5, [&] { return x.Aout(0x8000, 2, 0, 0, type(), 0); }},
      {"Aoutf channel 2", 5, [&] { return x.Aoutf(0.0f, 2, 0, 0, type(), 0); }},
      {"Aoutf NaN", 51, [&] { return x.Aoutf(std::nanf(""), 0, 0, 0, type(), 0); }},
  };
  for (const Case& c : cases) {
    sim_->clear_log(board_);
    // A marker no case expects to change: a refused call must leave the caller's variable as it
    // was.
    code = 0xBEEF;
    EXPECT_EQ(c.call(), c.status) << c.what;
    EXPECT_TRUE(blocks().empty()) << c.what << ": something reached the board";
    EXPECT_EQ(code, 0xBEEF) << c.what;
  }
}

TEST_P(AnalogTest, ChannelRangeCarriesAllSixteenGainsAndConvertsEachWithItsOwn) {
  // The gains are indexed by channel, not by position in the range. Channels 1 to 3 must use codes
  // 0, 1 and 2. Counting from the start of the range would apply code 3 to channel 1 and give
  // wrong volts.
  const uint16_t gains[16] = {3, 0, 1, 2, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 1};
  uint16_t g[16];
  std::copy(std::begin(gains), std::end(gains), g);
  constant(1, 0.5);
  constant(2, 1.0);
  constant(3, 0.25);
  const uint16_t mode = 0x4000;  // differential: two's complement with the divisors everywhere
  uint16_t codes[3] = {};
  ASSERT_EQ(x.Ainv(codes, 1, 3, g, mode, 0, type(), 0), 0);
  const auto block = only_block();
  EXPECT_EQ(word(block, 0), 36);
  EXPECT_EQ(word(block, 8), 1);
  EXPECT_EQ(word(block, 10), 3);
  // All 16 entries travel in the block, at offsets 12 to 42, including those of channels outside
  // the range.
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(word(block, 12 + 2 * i), gains[i]) << i;
  EXPECT_EQ(word(block, 52), mode);

  float values[3] = {};
  ASSERT_EQ(x.Ainfv(values, 1, 3, g, mode, 0, type(), 0), 0);
  // The size of one code in volts: 20 / 65536, 20 / 4096 on lundra, and doubled for pimsa's 40 V
  // span. The tolerance shrinks to a half and a quarter where the gain makes a code stand for less
  // voltage.
  const float lsb = 20.0f / (is(kLundra) ? 4096 : 65536) * (pimsa() ? 2 : 1);
  EXPECT_NEAR(values[0], 0.5f, lsb);
  EXPECT_NEAR(values[1], 1.0f, lsb / 2);
  EXPECT_NEAR(values[2], 0.25f, lsb / 4);
  for (int i = 0; i < 3; ++i) EXPECT_NE(codes[i], 0) << i;
}

// A status from the board arrives in a reply of full length, so the conversion in it is still
// delivered. The caller gets both the error and the value.
TEST_P(AnalogTest, BoardStatusIsReturnedWithTheValueStillWritten) {
  constant(0, 5.0);
  const float expected = 5.0f;
  const uint16_t mode = 0x4000;
  fault(vsim::Fault::ErrorStatus, 10);
  float value = 0;
  EXPECT_EQ(x.Ainf(&value, 0, 0, mode, 0, type(), 0), 10);
  EXPECT_EQ(value, expected);

  uint16_t gains[16] = {};
  uint16_t codes[2] = {0, 0};
  // The fault is set again, since the first read has already met its own.
  fault(vsim::Fault::ErrorStatus, 10);
  EXPECT_EQ(x.Ainv(codes, 0, 2, gains, mode, 0, type(), 0), 10);
  EXPECT_NE(codes[0], 0);
}

TEST_P(AnalogTest, ShortReplyFailsTheReadAndLeavesTheValue) {
  constant(0, 5.0);
  fault(vsim::Fault::ShortReply);
  // Lies far outside the input range, so no conversion could produce it. Unlike with an error
  // status, an incomplete reply must not be converted at all.
  float value = -123.0f;
  EXPECT_EQ(x.Ainf(&value, 0, 0, 0, 0, type(), 0), 46);
  EXPECT_EQ(value, -123.0f);
  // The next call finds the reply stream in step again.
  ASSERT_EQ(x.Ainf(&value, 0, 0, 0x4000, 0, type(), 0), 0);
  EXPECT_EQ(value, 5.0f);
}

struct OutputCase {
  const char* builds;
  float volts;
  uint16_t wire;
};

TEST_P(AnalogTest, AoutfSendsTheBuildsCodeInBytesTwoAndThree) {
  // 0 V is mid-scale: 0x8000, or 0x0800 on lundra, whose 12-bit code sits in the low bits. Tavix
  // and korvel hold values past 5 V either way at the end codes, so 40 V sends 0xFFFF and -9 V
  // sends 0. Pimsa reaches 0xFFFF at 2.048 V and wraps above that: 4.096 V sends 0x7FFF, and so
  // does 10 V.
  const OutputCase cases[] = {
      {"tavix korvel", 0.0f, 0x8000},  {"tavix korvel", 5.0f, 0xFFFF},
      {"tavix korvel", 40.0f, 0xFFFF}, {"tavix korvel", -5.0f, 0x0000},
      {"tavix korvel", -9.0f, 0x0000}, {"lundra", 0.0f, 0x0800},
      {"lundra", 5.0f, 0x0FFF},        {"lundra", -5.0f, 0x0000},
      {"pimsa", 0.0f, 0x8000},         {"pimsa", 4.096f, 0x7FFF},
      {"pimsa", 2.048f, 0xFFFF},       {"pimsa", 10.0f, 0x7FFF},
  };
  for (const OutputCase& c : cases) {
    if (!in(c.builds)) continue;
    sim_->clear_log(board_);
    // The mode 0x0102 has two different bytes, so swapping them on the way into the block would
    // show.
    ASSERT_EQ(x.Aoutf(c.volts, 1, 0x0102, 0, type(), 0), 0) << c.volts;
    const auto block = only_block();
    EXPECT_EQ(word(block, 0), 4);
    EXPECT_EQ(word(block, 2), c.wire) << c.volts << " V";
    EXPECT_EQ(word(block, 8), 1);
    EXPECT_EQ(word(block, 52), 0x0102);
  }
  sim_->clear_log(board_);
  ASSERT_EQ(x.Aout(0xFFFF, 0, 0, 0, type(), 0), 0);
  // A raw code also has to fit the converter: on lundra 0xFFFF leaves as the 12-bit 0x0FFF.
  EXPECT_EQ(word(only_block(), 2), is(kLundra) ? 0x0FFF : 0xFFFF);
}

// The arguments are valid, so the 5 comes from the board and not from the driver's own channel
// check, which uses the same number.
TEST_P(AnalogTest, FirmwareStatusOfAnOutputIsTheCallsStatus) {
  fault(vsim::Fault::ErrorStatus, 5);
  EXPECT_EQ(x.Aout(0x1234, 0, 0, 0, type(), 0), 5);
}

// Whether the acknowledgement is read depends on the board type and the
// firmware revision stored at reset. Reading one that never comes, or
// leaving one unread, would put the next reply out of step.
TEST_P(AnalogTest, AcknowledgementIsReadOnlyWhenTheFirmwareSendsOne) {
  struct Case {
    uint8_t revision;
    bool acknowledged;
  };
  // The order matters for lundra and pimsa: the revision goes up and then down again, so each
  // reset must replace what the one before stored.
  std::vector<Case> cases;
  if (is(kLundra)) cases = {{10, false}, {11, true}, {3, false}};
  if (is(kPimsa)) cases = {{4, false}, {5, true}, {0, false}};
  if (is(kTavix) || is(kKorvel)) cases = {{0, true}, {20, true}};
  constant(0, 2.5);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "firmware revision " << int(c.revision));
    ASSERT_TRUE(sim_->set_firmware_revision(board_, c.revision));
    // Changing the simulated board is not enough. The driver takes the revision over at reset and
    // decides by the stored one.
    ASSERT_EQ(x.Reset_carte(1, 0, type(), 0), 0);
    ASSERT_TRUE(sim_->clear_faults(board_));
    // Without an acknowledgement there is no status to carry the fault, so it is tried on
    // acknowledging firmware only.
    if (c.acknowledged) {
      fault(vsim::Fault::ErrorStatus, 5);
      EXPECT_EQ(x.Aout(0x8000, 0, 0, 0, type(), 0), 5);
    }
    EXPECT_EQ(x.Aout(0x8000, 0, 0, 0, type(), 0), 0);
    uint16_t code = 0;
    // This read shows whether the replies are still in step: a leftover acknowledgement would be
    // taken for the code. 2.5 V is 0x2000 of the 20 V span and 0x1000 of pimsa's 40 V.
    ASSERT_EQ(x.Ain(&code, 0, 0, 0x4000, 0, type(), 0), 0);
    EXPECT_EQ(code, pimsa() ? 0x1000 : 0x2000);
  }
}

TEST_P(AnalogTest, FullScaleAndRangeCodeChangeTheConversion) {
  constant(0, 5.0);  // 0x4000 at the board's span of 20 V (pimsa: 0x2000 of 40 V)
  const uint16_t mode = 0x4000;
  float value = 0;
  ASSERT_EQ(x.SetPleineEchelleAD(5.0f, 0, 0, 0, type(), 0), 0);
  ASSERT_EQ(x.Ainf(&value, 0, 0, mode, 0, type(), 0), 0);
  // The full scale replaces the whole span: 0x4000 is a quarter of the code range, so 5 / 4 = 1.25
  // V, and pimsa's 0x2000 is an eighth, 0.625 V.
  EXPECT_EQ(value, pimsa() ? 0.625f : 1.25f);

  // Entries past 0 are kept and reported but convert nothing.
  ASSERT_EQ(x.SetPleineEchelleAD(10.0f, 7, 3, 0, type(), 0), 0);
  ASSERT_EQ(x.Ainf(&value, 0, 0, mode, 0, type(), 0), 0);
  // The full scale is shared: set through index 3, it changes channel 0 as well, to 10 / 4 = 2.5
  // V. The range code 7 stays with index 3.
  EXPECT_EQ(value, pimsa() ? 1.25f : 2.5f);
  float fs = 0;
  int16_t range = 0;
  ASSERT_EQ(x.GetPleineEchelleAD(&fs, &range, 3, 0, type(), 0), 0);
  EXPECT_EQ(fs, 10.0f);
  EXPECT_EQ(range, 7);

  const uint16_t limit = channels();
  EXPECT_EQ(x.SetPleineEchelleAD(99.0f, 1, limit, 0, type(), 0), 5);
  EXPECT_EQ(x.GetPleineEchelleAD(&fs, &range, limit, 0, type(), 0), 5);
  // Reading back 10 and range code 0 shows that the refused call with 99 stored nothing.
  ASSERT_EQ(x.GetPleineEchelleAD(&fs, &range, 0, 0, type(), 0), 0);
  EXPECT_EQ(fs, 10.0f);
  EXPECT_EQ(range, 0);
  EXPECT_EQ(x.GetPleineEchelleAD(nullptr, &range, 0, 0, type(), 0), 51);
}

TEST_P(AnalogTest, DaFullScaleIsOneForBothChannels) {
  EXPECT_EQ(x.SetPleineEchelleDA(1.0f, 1, 2, 0, type(), 0), 5);
  // Index 1 writes the one full scale and channel 1's range code; channel 0
  // keeps its range code and converts with the new full scale.
  ASSERT_EQ(x.SetPleineEchelleDA(2.5f, 0, 1, 0, type(), 0), 0);
  float fs = 0;
  int16_t range = -1;
  ASSERT_EQ(x.GetPleineEchelleDA(&fs, &range, 0, 0, type(), 0), 0);
  EXPECT_EQ(fs, 2.5f);
  EXPECT_EQ(range, pimsa() ? 0 : 1);
  ASSERT_EQ(x.Aoutf(2.5f, 1, 0, 0, type(), 0), 0);
  ASSERT_EQ(x.Aoutf(1.25f, 0, 0, 0, type(), 0), 0);
  const auto b = blocks();
  // Two blocks for two outputs: setting or reading the full scale sends nothing to the board.
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(word(b[0], 2), is(kLundra) ? 0x07FF : 0x7FFF);  // 2.5 of span 2.5: wraps
  // 1.25 V under the new full scale of 2.5. With range code 1 the span is twice that, 5 V, so the
  // code is a quarter of the range above 0x8000: 0xBFFF. Pimsa's range code 0 spans 2.5 V, and
  // half of the range gives 0xFFFF.
  const uint16_t ch0 = pimsa() ? 0xFFFF : 0xBFFF;
  EXPECT_EQ(word(b[1], 2), is(kLundra) ? ch0 >> 4 : ch0);
}

TEST_P(AnalogTest, InstalledSensorTableScalesTheEnabledChannels) {
  using Entry = iotest::SensorEntry;
  // All entries have the same factor 2 and offset -1, so channel 2 reading a plain 5 V proves that
  // the enable flag decides. On channel 1, 5 * 2 - 1 gives 9.
  std::vector<Entry> table(16, Entry{0, {}, 2.0f, -1.0f, {}});
  table[1].enabled = 1;
  x.Init_Capt(table.data(), 1);
  x.Init_Capt(nullptr, 1);  // keeps the table installed
  constant(1, 5.0);
  constant(2, 5.0);
  float scaled = 0, plain = 0;
  ASSERT_EQ(x.Ainf(&scaled, 1, 0, 0x4000, 0, type(), 0), 0);
  ASSERT_EQ(x.Ainf(&plain, 2, 0, 0x4000, 0, type(), 0), 0);
  EXPECT_EQ(plain, 5.0f);
  EXPECT_EQ(scaled, 9.0f);
  // Takes effect without another Init_Capt: the driver reads the caller's table in place, so the
  // table must stay alive while conversions use it.
  table[1].enabled = 0;
  ASSERT_EQ(x.Ainf(&scaled, 1, 0, 0x4000, 0, type(), 0), 0);
  EXPECT_EQ(scaled, 5.0f);
}

INSTANTIATE_TEST_SUITE_P(Builds, AnalogTest, ::testing::ValuesIn(kAllBuilds), build_name);

// With the default settings, a value written to output 0 and looped back to
// input 0 reads back within one code of the input's resolution.
class LoopbackTest : public AnalogTest {};

TEST_P(LoopbackTest, AoutfReadsBackWithAinf) {
  vsim::Signal loop;
  loop.kind = vsim::Signal::Kind::Loopback;
  loop.loop_output = 0;
  ASSERT_TRUE(sim_->set_signal(board_, 0, loop));
  // The tolerance is one code of the input, which is coarser than the output: the input spans 20
  // V, the output 10 V with as many codes.
  const float code_volts = 20.0f / (is(kLundra) ? 4096.0f : 65536.0f);
  for (float v : {-4.99f, -2.2f, -0.001f, 0.0f, 0.3f, 1.0f, 3.75f, 4.99f}) {
    ASSERT_EQ(x.Aoutf(v, 0, 0, 0, type(), 0), 0) << v;
    float back = 0;
    ASSERT_EQ(x.Ainf(&back, 0, 0, 0, 0, type(), 0), 0) << v;
    EXPECT_NEAR(back, v, code_volts) << v;
  }
}

// Pimsa is not in this list: its output codes wrap above 2.048 V, so voltages such as 3.75 have no
// code of their own there.
INSTANTIATE_TEST_SUITE_P(Builds, LoopbackTest, ::testing::Values(kTavix, kKorvel, kLundra),
                         build_name);

}  // namespace
}  // namespace iotest
