// Output scans: the bytes and blocks that reach the board, the profiles'
// code conversions, the checks and the wait step.
#include "acq_fixture.h"

namespace acqtest {
namespace {

using vsim::Profile;

class OutputScan : public Board {
 protected:
  // The rate arrives by value and its local address is passed on, so a rate written back through
  // the pointer would not reach the test.
  S aoutscan(U fcol, U fch, U row, U cc, uint32_t points, uint32_t hz, U mode, const U* codes) {
    return ACQ_CALL(Aoutscan)(fcol, fch, row, cc, points, &hz, 0, mode, 0, codes, 0, bt_, 0);
  }
  S aoutfscan(U fcol, U fch, U row, U cc, uint32_t points, uint32_t hz, U mode, const float* v) {
    return ACQ_CALL(Aoutfscan)(fcol, fch, row, cc, points, &hz, 0, mode, 0, v, 0, bt_, 0);
  }
  // Joins the blocks in the order bulk_out_blocks() gives them. The block boundaries are lost
  // here, so BlocksOfTheTransferSize checks sizes on the blocks themselves.
  std::vector<uint8_t> stream() {
    std::vector<uint8_t> all;
    for (const auto& b : bulk_out_blocks()) all.insert(all.end(), b.begin(), b.end());
    return all;
  }
};

TEST_F(OutputScan, StreamsColumnsBigEndianInRowOrder) {
  start();
  // Rows of 3 entries; column 1 and 2 go to channels 0 and 1.
  const U table[] = {0x0001, 0xA0A1, 0xA2A3, 0x0002, 0xB0B1, 0xB2B3};
  // Starting at column 1 and taking 2 of the 3 entries per row skips 0x0001 and 0x0002, which must
  // not appear in the stream.
  ASSERT_EQ(aoutscan(1, 0, 3, 2, 2, 500, kScan, table), 0);
  EXPECT_EQ(stream(), (std::vector<uint8_t>{0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xB2, 0xB3}));
  ASSERT_EQ(commands(), std::vector<U>{15});
  // Held in a local because block refers into it.
  const auto log = sim_->log(id_);
  const auto& block = log.front().data;
  EXPECT_EQ(block[9], 0);   // first channel
  EXPECT_EQ(block[11], 2);  // channel count
  EXPECT_EQ(block[47], 2);  // points
  // High byte first: 500 is 0x01F4, so byte 50 is 0x01 and byte 51 is 0xF4.
  EXPECT_EQ(block[50] << 8 | block[51], 500);
  EXPECT_EQ(block[53], kScan);

  // Without this, the stream below would still begin with the first scan's eight bytes.
  sim_->clear_log(id_);
  const U one[] = {0x1234, 0x5678};
  ASSERT_EQ(aoutscan(0, 1, 1, 1, 2, 500, kScan, one), 0);
  EXPECT_EQ(stream(), (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}));
}

TEST_F(OutputScan, BlocksOfTheTransferSize) {
  start();
  std::vector<U> codes(1025, 0x0102);
  // At 2 bytes a point, 1024 points fill 2048 bytes exactly and no empty block may follow; the
  // 1025th point spills into a block of 2 bytes.
  for (uint32_t points : {1024u, 1025u}) {
    SCOPED_TRACE(points);
    sim_->clear_log(id_);
    ASSERT_EQ(aoutscan(0, 0, 1, 1, points, 900, kScan, codes.data()), 0);
    std::vector<size_t> sizes;
    for (const auto& b : bulk_out_blocks()) sizes.push_back(b.size());
    const std::vector<size_t> expected =
        points == 1024 ? std::vector<size_t>{2048} : std::vector<size_t>{2048, 2};
    EXPECT_EQ(sizes, expected);
  }
}

struct CodeCase {
  const char* name;
  Profile profile;
  float volts;
  uint16_t wire;
};
void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }

class OutputCodes : public OutputScan, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(OutputCodes, AoutfscanCodeOfEachProfile) {
  const CodeCase& c = GetParam();
  start(c.profile);
  ASSERT_EQ(aoutfscan(0, 0, 1, 1, 1, 100, kScan, &c.volts), 0);
  EXPECT_EQ(stream(), (std::vector<uint8_t>{uint8_t(c.wire >> 8), uint8_t(c.wire & 0xFF)}));
}
// TavixPlus6Wraps pins that an over-range voltage is not clamped to 0xFFFF: 6 V gives about 72089,
// and the low 16 bits, 72089 - 65536 = 6553, are 0x1999. Lundra's zero is 0x8000 shifted right by
// 4, as in LundraSendsTheCodeShiftedBy4. Pimsa starts at 0x0000 for 0 V, so its range has no
// negative half.
const CodeCase kCodes[] = {
    {"TavixZero", Profile::Tavix, 0.0f, 0x8000},
    {"TavixPlus5", Profile::Tavix, 5.0f, 0xFFFF},
    {"TavixMinus5", Profile::Tavix, -5.0f, 0x0001},
    {"TavixPlus6Wraps", Profile::Tavix, 6.0f, 0x1999},
    {"KorvelZero", Profile::Korvel, 0.0f, 0x8000},
    {"LundraZero", Profile::Lundra, 0.0f, 0x0800},
    {"PimsaZero", Profile::Pimsa, 0.0f, 0x0000},
    {"PimsaFullScale", Profile::Pimsa, 4.096f, 0xFFFF},
};
INSTANTIATE_TEST_SUITE_P(Acq, OutputCodes, ::testing::ValuesIn(kCodes),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(OutputScan, LundraSendsTheCodeShiftedBy4) {
  start(Profile::Lundra);
  const U code = 0xABCD;
  ASSERT_EQ(aoutscan(0, 0, 1, 1, 1, 100, kScan, &code), 0);
  EXPECT_EQ(stream(), (std::vector<uint8_t>{0x0A, 0xBC}));
}

TEST_F(OutputScan, ChecksSendNothing) {
  start();
  const U codes[4] = {};
  // Most rows break one limit: 901 Hz, for example, is just above the 900 Hz accepted elsewhere.
  // The row with 0 points also has mode 0 yet expects 0, so the empty scan is settled before the
  // mode check that gives 15.
  struct Row {
    U fcol, fch, row, cc;
    uint32_t points, hz;
    U mode;
    S expected;
  } rows[] = {
      {0, 2, 2, 1, 1, 100, kScan, 5}, {2, 0, 2, 1, 1, 100, kScan, 5},
      {0, 0, 2, 3, 1, 100, kScan, 6}, {0, 1, 2, 2, 1, 100, kScan, 6},
      {1, 0, 2, 2, 1, 100, kScan, 6}, {0, 0, 1, 1, 1, 901, kScan, 12},
      {0, 0, 1, 1, 1, 0, kScan, 12},  {0, 0, 1, 1, 0, 100, 0, 0},
      {0, 0, 1, 1, 1, 100, 0, 15},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(aoutscan(r.fcol, r.fch, r.row, r.cc, r.points, r.hz, r.mode, codes), r.expected)
        << r.fcol << " " << r.fch << " " << r.row << " " << r.cc << " " << r.hz;
  }
  EXPECT_TRUE(commands().empty());
  EXPECT_TRUE(bulk_out_blocks().empty());
}

TEST_F(OutputScan, F10StopsAfterTheFirstBlock) {
  start();
  // 8192 bytes make four blocks of 2048, so a single block shows that the key, pressed before the
  // call, cut the scan short.
  std::vector<U> codes(4096, 0x0102);
  vplat::key_press(vplat::Key::F10);
  EXPECT_EQ(aoutscan(0, 0, 1, 1, 4096, 900, kScan, codes.data()), -3);
  EXPECT_EQ(bulk_out_blocks().size(), 1u);
  EXPECT_EQ(abort_requests(), 1);
}

TEST_F(OutputScan, EscapeFinishesAndReportsMinus1) {
  start();
  std::vector<U> codes(4096, 0x0102);
  vplat::key_press(vplat::Key::Escape);
  EXPECT_EQ(aoutscan(0, 0, 1, 1, 4096, 900, kScan, codes.data()), -1);
  // All four blocks went out although the result is -1, so that status does not mean lost data.
  EXPECT_EQ(stream().size(), 8192u);
  EXPECT_EQ(abort_requests(), 0);
}

}  // namespace
}  // namespace acqtest
