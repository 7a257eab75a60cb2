// The code <-> volts conversions of one build profile, exactly as the board
// and the user see them (single precision, no tolerance). Compiled once per
// profile; each row names the builds it holds for.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "acq/scans.h"
#include "io/io.h"
#include "sensor_entry.h"
#include "state.h"

namespace {

using drv::io::code_to_value;

// The profile is fixed when the test is compiled, so each binary checks only the rows that name it
// and silently passes over the rest.
bool in(std::string_view builds) { return builds.find(profile::kName) != std::string_view::npos; }

// Settings and the sensor table pointer are global to the driver code, so each test starts from
// the defaults with no table. TearDown drops the pointer because tests install tables that are
// local to their bodies.
class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drv::load_config_defaults();
    drv::set_sensor_table(nullptr);
  }
  void TearDown() override { drv::set_sensor_table(nullptr); }
};

struct CodeCase {
  const char* builds;
  uint16_t code, gain, mode;
  float expected;
};

// Two's complement codes are scaled by span / 65536 and then divided by the gain: 0xFFFF is -1, or
// -20 / 65536 V. The single-ended pimsa rule is code x 20 / 32768 - 10, whatever the gain code;
// 0x8000 and 0xFFFF, with the top bit set, both give the bottom value of -10 V.
TEST_F(ConvertTest, RawCodesAtDefaultSettings) {
  const CodeCase cases[] = {
      {"tavix korvel lundra", 0x7FFF, 0, 0, 9.99969482421875f},
      {"tavix korvel lundra", 0x8000, 0, 0, -10.0f},
      {"tavix korvel lundra", 0xFFFF, 0, 0, -0.00030517578125f},
      {"tavix korvel lundra", 0x4000, 0, 0, 5.0f},
      {"tavix korvel lundra", 0x4000, 1, 0, 2.5f},
      {"tavix korvel lundra", 0x4000, 2, 0, 1.25f},
      {"tavix korvel lundra", 0x4000, 3, 0, 0.625f},
      {"tavix korvel lundra", 0x8000, 3, 0x4000, -1.25f},
      {"tavix korvel lundra", 0x0000, 0, 0, 0.0f},
      // pimsa, single-ended: offset rule, no gain division.
      {"pimsa", 0x0000, 0, 0, -10.0f},
      {"pimsa", 0x4000, 0, 0, 0.0f},
      {"pimsa", 0x7FFF, 0, 0, 9.9993896484375f},
      {"pimsa", 0x7FFF, 7, 0, 9.9993896484375f},
      {"pimsa", 0x8000, 0, 0, -10.0f},
      {"pimsa", 0xFFFF, 5, 0, -10.0f},
      // pimsa, differential: two's complement and its eight divisors.
      {"pimsa", 0x4000, 0, 0x4000, 10.0f},
      {"pimsa", 0x4000, 3, 0x4000, 2.0f},
      {"pimsa", 0x4000, 5, 0x4000, 1.0f},
      {"pimsa", 0x4000, 7, 0x4000, 0.5f},
      {"pimsa", 0x8000, 0, 0x4000, -20.0f},
      {"pimsa", 0xFFFF, 0, 0x4000, -0.0006103515625f},
  };
  for (const CodeCase& c : cases) {
    if (!in(c.builds)) continue;
    // The arguments are code, gain code, channel and mode, in that order; channel 0 has no sensor
    // entry here.
    EXPECT_EQ(code_to_value(c.code, c.gain, 0, c.mode), c.expected)
        << std::hex << "code 0x" << c.code << " gain " << c.gain << " mode 0x" << c.mode;
  }
}

// Range codes are 16-bit values stored one after another, so entry i is at 2 x i bytes. Filling
// entries 1 and up with 7 must leave the result alone.
TEST_F(ConvertTest, OnlyRangeEntryZeroAndTheFullScaleChangeTheSpan) {
  const float before = code_to_value(0x2000, 0, 0, 0x4000);
  for (size_t i = 1; i < size_t(profile::kAdFullScaleIndexLimit); ++i)
    drv::config().set_i16(drv::cfg::kAdRange + 2 * i, 7);
  EXPECT_EQ(code_to_value(0x2000, 0, 0, 0x4000), before);

  // Range code 0 halves the default span: 0x2000 drops from 2.5 to 1.25 V, or from 5 to 2.5 in
  // pimsa. The single-ended bottom moves with it, from -10 to -5 V.
  drv::config().set_i16(drv::cfg::kAdRange, 0);
  EXPECT_EQ(code_to_value(0x2000, 0, 0, 0x4000), before / 2);
  if (in("pimsa")) {
    EXPECT_EQ(code_to_value(0x0000, 0, 0, 0), -5.0f);
  }

  drv::config().set_f32(drv::cfg::kAdFullScale, 5.0f);
  // The same in every build, since the span is now 5 V throughout: 16384 x 5 / 65536.
  EXPECT_EQ(code_to_value(0x4000, 0, 0, 0x4000), 1.25f);
}

TEST_F(ConvertTest, SensorScalingAppliesPerChannelWhenEnabled) {
  using Entry = iotest::SensorEntry;
  std::vector<Entry> table(16);
  std::memset(table.data(), 0, table.size() * sizeof(Entry));
  // Entries 2 and 3 differ only in the enabled flag, so any difference between the two channels
  // comes from that flag.
  table[2] = Entry{1, {}, 2.0f, -1.0f, {}};
  table[3] = Entry{0, {}, 2.0f, -1.0f, {}};
  drv::set_sensor_table(reinterpret_cast<const uint8_t*>(table.data()));

  // 0x2000 with mode 0x4000 is +span/8: 5.0 in tavix, korvel, lundra and pimsa alike.
  const float raw = code_to_value(0x2000, 0, 0, 0x4000);
  ASSERT_EQ(raw, in("pimsa") ? 5.0f : 2.5f);
  // For example, 2 x 2.5 - 1 = 4 in tavix and 2 x 5 - 1 = 9 in pimsa.
  EXPECT_EQ(code_to_value(0x2000, 0, 2, 0x4000), 2.0f * raw - 1.0f);
  EXPECT_EQ(code_to_value(0x2000, 0, 3, 0x4000), raw);
  // The scaling comes after the single-ended rule too.
  if (in("pimsa")) {
    EXPECT_EQ(code_to_value(0x4000, 0, 2, 0), -1.0f);
  }
  // Changed in the installed table itself; the next conversion has to see it.
  table[2].enabled = 0;
  EXPECT_EQ(code_to_value(0x2000, 0, 2, 0x4000), raw);
}

struct OutCase {
  const char* builds;
  float volts;
  uint16_t wire;
};

// Two steps are checked together: aoutf_code clamps and makes a 16-bit code, then aout_wire_code
// fits it to the build. In lundra 2.5 V gives 0xBFFF, sent as 0x0BFF. In pimsa -4.096 V gives
// -65535 + 32768 = -32767, which wraps to 0x8001.
TEST_F(ConvertTest, AoutfClampsAndSendsTheProfilesCode) {
  const OutCase cases[] = {
      {"tavix korvel", 0.0f, 0x8000},
      {"tavix korvel", 5.0f, 0xFFFF},
      {"tavix korvel", 6.0f, 0xFFFF},
      {"tavix korvel", -5.0f, 0x0000},
      {"tavix korvel", -7.5f, 0x0000},
      {"tavix korvel", 2.5f, 0xBFFF},
      {"lundra", 0.0f, 0x0800},
      {"lundra", 5.0f, 0x0FFF},
      {"lundra", -9.0f, 0x0000},
      {"lundra", 2.5f, 0x0BFF},
      // Range code 0: the sum passes 16 bits above FS/2 and wraps.
      {"pimsa", 0.0f, 0x8000},
      {"pimsa", 2.048f, 0xFFFF},
      {"pimsa", 4.096f, 0x7FFF},
      {"pimsa", 9.0f, 0x7FFF},
      {"pimsa", -4.096f, 0x8001},
  };
  for (const OutCase& c : cases) {
    if (!in(c.builds)) continue;
    uint16_t code = 0;
    ASSERT_TRUE(drv::io::aoutf_code(c.volts, 0, &code)) << c.volts;
    EXPECT_EQ(drv::io::aout_wire_code(code), c.wire) << c.volts << " V";
  }
}

// NaN is refused through the return value, and the caller's code keeps its old content.
TEST_F(ConvertTest, AoutfHasNoCodeForNaN) {
  uint16_t code = 0x1234;
  EXPECT_FALSE(drv::io::aoutf_code(std::nanf(""), 1, &code));
  EXPECT_EQ(code, 0x1234);
}

// Channel 1 gets range code 0 while channel 0 keeps its default. With default code 1 the span is
// 10 V, so channel 0 gives 2.5 / 10 x 65535 + 32768 = 49151.75, truncated to 0xBFFF.
TEST_F(ConvertTest, AoutfUsesTheChannelsRangeCode) {
  drv::config().set_i16(drv::cfg::kDaRange + 2, 0);  // channel 1
  drv::config().set_f32(drv::cfg::kDaFullScale, 5.0f);
  uint16_t c0 = 0, c1 = 0;
  ASSERT_TRUE(drv::io::aoutf_code(2.5f, 0, &c0));
  ASSERT_TRUE(drv::io::aoutf_code(2.5f, 1, &c1));
  if (profile::kDaRangeDefault == 1) {
    EXPECT_EQ(c0, 0xBFFF);
  }
  EXPECT_EQ(c1, 0xFFFF);  // 2.5 / 5 x 65535 + 32768
}

// Truncation before the offset shows at the bottom: -5 V is -32767.5, cut to -32767, plus 32768
// gives 1, where Aoutf gives 0. At 7.5 V the sum 49151 + 32768 wraps to 0x3FFF. The pimsa rows
// carry no offset: 0 V is 0x0000.
TEST_F(ConvertTest, OutputScanSamplesTruncateBeforeTheOffset) {
  const OutCase cases[] = {
      {"tavix korvel", -5.0f, 0x0001}, {"tavix korvel", 0.0f, 0x8000},
      {"tavix korvel", 5.0f, 0xFFFF},  {"tavix korvel", 7.5f, 0x3FFF},  // no clamp: wraps
      {"lundra", 0.0f, 0x0800},        {"lundra", 5.0f, 0x0FFF},
      {"pimsa", 2.048f, 0x7FFF},       {"pimsa", 0.0f, 0x0000},
  };
  for (const OutCase& c : cases) {
    if (!in(c.builds)) continue;
    EXPECT_EQ(drv::io::aoutfscan_wire_code(c.volts, 0), c.wire) << c.volts << " V";
  }
  // A scan sample has no way to be refused here, so NaN becomes the code for 0 V.
  EXPECT_EQ(drv::io::aoutfscan_wire_code(std::nanf(""), 0), drv::io::aoutfscan_wire_code(0.0f, 0));
}

// The block conversion of the retrieval calls against the per-sample one,
// bit for bit, over every code: each mode, odd settings, sensor entries on
// and off, gain codes past the table, runs that start mid-list and end
// mid-block.
TEST_F(ConvertTest, BlockConversionEqualsPerSampleOverEveryCode) {
  using Entry = iotest::SensorEntry;
  // Seventeen entries, because the last list runs up to channel 16. Entry 5 is flagged with -2
  // instead of 1, so both conversions must read the flag in the same way.
  std::vector<Entry> table(17);
  std::memset(table.data(), 0, table.size() * sizeof(Entry));
  table[3] = Entry{1, {}, 1.1f, 1e-3f, {}};
  table[5] = Entry{-2, {}, -3.7f, 0.3f, {}};
  table[6] = Entry{0, {}, 9.0f, 9.0f, {}};
  drv::config().set_f32(drv::cfg::kAdFullScale, 7.3f);
  drv::config().set_i16(drv::cfg::kAdRange, 2);

  std::vector<uint16_t> codes(65536 + 37);
  // 7919 is odd, so the first 65536 products modulo 65536 give each code exactly once, in
  // scattered order. The extra 37 make the run end partway through a list.
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint16_t>(i * 7919u);
  std::vector<float> block(codes.size()), single(codes.size());
  struct List {
    uint16_t first, last;
  };
  const List lists[] = {{0, 0}, {2, 6}, {0, 15}, {3, 16}};
  const uint16_t gains[17] = {0, 1, 2, 3, 4, 5, 6, 7, 99, 1, 2, 3, 0, 1, 2, 3, 0};
  for (const bool sensors : {false, true}) {
    drv::set_sensor_table(sensors ? reinterpret_cast<const uint8_t*>(table.data()) : nullptr);
    for (const uint16_t mode :
         {uint16_t(0), uint16_t(0x4000), uint16_t(0x1000), uint16_t(0x5000)}) {
      for (const List& l : lists) {
        const uint16_t start = static_cast<uint16_t>(l.first + (l.last - l.first) / 2);
        // The block call takes gains starting at the list's first channel, while the per-sample
        // call below is given the gain looked up by channel number.
        const uint16_t next =
            drv::scan_values(codes.data(), block.data(), static_cast<uint32_t>(codes.size()),
                             gains + l.first, l.first, l.last, start, mode);
        uint16_t ch = start;
        for (size_t i = 0; i < codes.size(); ++i) {
          single[i] = drv::scan_value(codes[i], gains[ch], ch, mode, l.last);
          ch = ch == l.last ? l.first : static_cast<uint16_t>(ch + 1);
        }
        // The returned channel is where the next block must continue. For channels 2 to 6 starting
        // at 4, 65573 samples are whole rounds plus 3, so it is 2.
        EXPECT_EQ(next, ch);
        size_t differ = 0, first_diff = 0;
        for (size_t i = 0; i < codes.size(); ++i) {
          // Comparing bytes also tells 0.0 from -0.0, which == would not. The counter is raised
          // only on a mismatch, so first_diff keeps the first one.
          if (std::memcmp(&block[i], &single[i], sizeof(float)) != 0 && differ++ == 0)
            first_diff = i;
        }
        EXPECT_EQ(differ, 0u) << "sensors " << sensors << " mode " << mode << " channels "
                              << l.first << ".." << l.last << ", first at code "
                              << codes[first_diff];
      }
    }
  }
}

}  // namespace
