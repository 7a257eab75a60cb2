// Digital ports, the shared output image, the counter and the generators.
#include <functional>

#include "board_fixture.h"

namespace iotest {
namespace {

// Runs library calls against a simulated board and checks both sides of each: the status and
// values that come back, and the command blocks the board logged. The log grows over a test, so it
// is cleared before a step whose block has to be seen alone. Refused calls are checked the other
// way round, by a log that stays empty. Bit writes depend on earlier output writes through the
// image the library keeps, so the order of steps in those tests matters. The port helpers hide
// that one build has its inputs on a different port from its outputs.
class DigitalTest : public BoardTest {
 protected:
  bool pimsa() const { return is(kPimsa); }
  uint16_t out_port() const { return 0; }
  uint16_t in_port() const { return pimsa() ? 1 : 0; }
  // Value word of the newest block. On an empty log the check fails the test and 0xFFFF is
  // returned, because back() on an empty vector is undefined; 0xFFFF matches none of the bytes the
  // tests expect.
  uint16_t last_written() {
    const auto b = blocks();
    EXPECT_FALSE(b.empty());
    return b.empty() ? 0xFFFF : word(b.back(), 2);
  }
};

TEST_P(DigitalTest, DoutSendsTheValueAndBOutBuildsOnTheImage) {
  const uint16_t p = out_port();
  ASSERT_EQ(x.Dout(0x1234, p, 0, type(), 0), 0);
  auto block = only_block();
  EXPECT_EQ(word(block, 0), 11);
  // The value travels high byte first, then the port at byte 4 and the component at byte 6.
  EXPECT_EQ(block[2], 0x12);
  EXPECT_EQ(block[3], 0x34);
  EXPECT_EQ(word(block, 4), p);
  EXPECT_EQ(word(block, 6), 0);

  struct Step {
    uint16_t level, bit, sent;
  };
  // Each step starts from the result of the one before, so the rows cannot be reordered: 0x34
  // without bit 2 is 0x30, bit 0 makes 0x31, bit 7 makes 0xB1, clearing bit 0 leaves 0xB0 and bit
  // 3 gives 0xB8. The high byte 0x12 of the Dout does not come back in the bit writes.
  const Step steps[] = {
      {0, 2, 0x30},  // the image holds the low byte 0x34 of the Dout
      {1, 0, 0x31}, {1, 7, 0xB1}, {0, 0, 0xB0}, {2, 3, 0xB8},  // any non-zero level sets
  };
  for (const Step& s : steps) {
    sim_->clear_log(board_);
    ASSERT_EQ(x.BOut(s.level, s.bit, p, 0, type(), 0), 0);
    EXPECT_EQ(last_written(), s.sent) << "level " << s.level << " bit " << s.bit;
  }
}

TEST_P(DigitalTest, ImageChangesOnlyWithAnAcknowledgedWriteAndClearsAtReset) {
  const uint16_t p = out_port();
  ASSERT_EQ(x.Dout(0x81, p, 0, type(), 0), 0);
  // The board answers the write of 0xFF with status 5, so the image has to stay at 0x81. Bit 3
  // then sends 0x81 | 0x08 = 0x89; an image that had taken the refused value would send 0xFF.
  fault(vsim::Fault::ErrorStatus, 5);
  EXPECT_EQ(x.Dout(0xFF, p, 0, type(), 0), 5);
  sim_->clear_log(board_);
  ASSERT_EQ(x.BOut(1, 3, p, 0, type(), 0), 0);
  EXPECT_EQ(last_written(), 0x89);

  // Bit 1 on a cleared image sends 0x02 alone. Had the image survived the reset, 0x8B would go
  // out.
  ASSERT_EQ(x.Reset_carte(1, 0, type(), 0), 0);
  sim_->clear_log(board_);
  ASSERT_EQ(x.BOut(1, 1, p, 0, type(), 0), 0);
  EXPECT_EQ(last_written(), 0x02);
}

TEST_P(DigitalTest, DinAndBInReadTheBoardsInputs) {
  const uint16_t p = in_port();
  ASSERT_TRUE(sim_->set_digital_inputs(board_, p, 0xA5));
  uint16_t v = 0;
  ASSERT_EQ(x.Din(&v, p, 0, type(), 0), 0);
  EXPECT_EQ(v & 0xFF, 0xA5);
  const auto block = only_block();
  EXPECT_EQ(word(block, 0), 10);
  EXPECT_EQ(word(block, 4), p);
  // 0xA5 has bits 0, 2, 5 and 7 set. BIn has to deliver 0 or 1, not the bit left in its place.
  for (uint16_t bit = 0; bit < 8; ++bit) {
    ASSERT_EQ(x.BIn(&v, bit, p, 0, type(), 0), 0);
    EXPECT_EQ(v, (0xA5 >> bit) & 1) << bit;
  }
}

// A board status in a read reply is the call's status; the value is still
// delivered.
TEST_P(DigitalTest, ReadsReturnTheBoardsStatusWithTheValue) {
  ASSERT_TRUE(sim_->set_digital_inputs(board_, in_port(), 0x5A));
  // Stored before a fault is armed, so the failing read further down has a known word to deliver.
  ASSERT_EQ(x.User_WriteEep(0x4321, 9, 0, type(), 0), 0);
  uint16_t v = 0;
  uint32_t count = 0xFFFFFFFF;
  fault(vsim::Fault::ErrorStatus, 10);
  EXPECT_EQ(x.Din(&v, in_port(), 0, type(), 0), 10);
  EXPECT_EQ(v & 0xFF, 0x5A);
  fault(vsim::Fault::ErrorStatus, 19);
  EXPECT_EQ(x.User_ReadEep(&v, 9, 0, type(), 0), 19);
  EXPECT_EQ(v, 0x4321);
  fault(vsim::Fault::ErrorStatus, 62);
  EXPECT_EQ(x.Cread32(&count, 0, type(), 0), 62);
  EXPECT_NE(count, 0xFFFFFFFF);
  // BIn passes the status on and leaves Din's value.
  fault(vsim::Fault::ErrorStatus, 10);
  EXPECT_EQ(x.BIn(&v, 1, in_port(), 0, type(), 0), 10);
  // v held 0x4321 before this call, so 0x5A shows that BIn wrote it. Reduced to bit 1 it would be
  // 1.
  EXPECT_EQ(v & 0xFF, 0x5A);
}

TEST_P(DigitalTest, PortErrorsSendNothing) {
  uint16_t v = 0;
  struct Case {
    const char* what;
    int16_t status;
    std::function<int16_t()> call;
  };
  // Cases with two errors fix the order of the checks. Bit 8 on absent board 9 gives 55, so the
  // bit is checked before the board; port 2 with component 1 gives 60 and not 62, so the port is
  // checked before the component.
  std::vector<Case> cases = {
      {"BIn bit 8", 55, [&] { return x.BIn(&v, 8, in_port(), 0, type(), 0); }},
      {"BOut bit 8", 55, [&] { return x.BOut(1, 8, out_port(), 0, type(), 0); }},
      {"BIn bit 8 of a board absent", 55, [&] { return x.BIn(&v, 8, 0, 0, type(), 9); }},
      {"Din past the ports", 60, [&] { return x.Din(&v, 2, 0, type(), 0); }},
      {"Din component 1", 62, [&] { return x.Din(&v, in_port(), 1, type(), 0); }},
      {"Din port before component", 60, [&] { return x.Din(&v, 2, 1, type(), 0); }},
      {"Dout past the ports", 60, [&] { return x.Dout(1, 2, 0, type(), 0); }},
      {"Dout component 1", 62, [&] { return x.Dout(1, out_port(), 1, type(), 0); }},
      {"BOut component 1", 62, [&] { return x.BOut(1, 0, out_port(), 1, type(), 0); }},
      {"Din null value", 51, [&] { return x.Din(nullptr, in_port(), 0, type(), 0); }},
  };
  // Ports 0 and 1 both exist on this build but work in one direction each. The wrong direction
  // gives the same 60 as a port past the end.
  if (pimsa()) {
    cases.push_back(
        {"Din on the output-only port", 60, [&] { return x.Din(&v, 0, 0, type(), 0); }});
    cases.push_back(
        {"BIn on the output-only port", 60, [&] { return x.BIn(&v, 1, 0, 0, type(), 0); }});
    cases.push_back(
        {"Dout on the input-only port", 60, [&] { return x.Dout(1, 1, 0, type(), 0); }});
    cases.push_back(
        {"BOut on the input-only port", 60, [&] { return x.BOut(1, 1, 1, 0, type(), 0); }});
  } else {
    cases.push_back({"Din port 1", 60, [&] { return x.Din(&v, 1, 0, type(), 0); }});
  }
  for (const Case& c : cases) {
    sim_->clear_log(board_);
    EXPECT_EQ(c.call(), c.status) << c.what;
    EXPECT_TRUE(blocks().empty()) << c.what;
  }
  EXPECT_EQ(x.Dinit(0, 255, 0, type(), 0), 0);
  EXPECT_EQ(x.Dinscan(), -31);
  EXPECT_EQ(x.Doutscan(), -31);
}

TEST_P(DigitalTest, CounterCommandsAndTheirChecks) {
  // A marker value: the refused reads must leave it alone, and the good Cread32 must replace it.
  uint32_t count = 0xDEADBEEF;
  EXPECT_EQ(x.Cinit(0x0102, 1, 0, type(), 0), 62);
  EXPECT_EQ(x.Cstop(1, type(), 0), 62);
  EXPECT_EQ(x.Cread32(&count, 1, type(), 0), 62);
  EXPECT_EQ(x.Cread32(nullptr, 0, type(), 0), 51);
  EXPECT_EQ(count, 0xDEADBEEF);
  EXPECT_TRUE(blocks().empty());

  ASSERT_EQ(x.Cinit(0x0102, 0, 0, type(), 0), 0);
  ASSERT_EQ(x.Cread32(&count, 0, type(), 0), 0);
  EXPECT_NE(count, 0xDEADBEEF);
  ASSERT_EQ(x.Cstop(0, type(), 0), 0);
  const auto b = blocks();
  // The refused calls above logged nothing, so just the three good commands are counted here.
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(word(b[0], 0), 16);
  EXPECT_EQ(word(b[0], 2), 0x0102);
  EXPECT_EQ(word(b[0], 6), 0);
  EXPECT_EQ(word(b[1], 0), 17);
  EXPECT_EQ(word(b[2], 0), 18);
  EXPECT_EQ(x.Cstart(), -31);
  EXPECT_EQ(x.Cread(), -31);
  EXPECT_EQ(x.Gstart(), -31);
  EXPECT_EQ(x.Gstop(), -31);
}

TEST_P(DigitalTest, DividerGeneratorPicksPrescalerAndCount) {
  IO_REQUIRE(Ginit);
  struct Case {
    uint32_t hz;
    uint16_t count, prescaler;
  };
  // 30 Hz: q = 133333 needs prescaler 3 (count 44444).
  const Case cases[] = {
      {1000, 2000, 2}, {50, 40000, 2}, {1, 64516, 62}, {30, 44444, 3}, {3000000, 0, 2}};
  // The expected pairs follow q = 4000000 / hz, divided by the smallest prescaler from 2 up that
  // brings the count within 16 bits. For 1 Hz, 4000000 / 61 is 65573 and too large, while / 62
  // gives 64516. At 3 MHz q is 1, and 1 / 2 leaves a count of 0.
  for (const Case& c : cases) {
    sim_->clear_log(board_);
    uint32_t hz = c.hz;
    const int16_t s = x.Ginit(&hz, 1, 0x0007, type(), 0);
    if (c.count != 0) {
      EXPECT_EQ(s, 0) << c.hz;  // a zero count is the firmware's to refuse
    }
    // The frequency goes in by pointer and must come back as asked, even where the rounded count
    // gives another rate: 44444 x 3 is about 30.0003 Hz.
    EXPECT_EQ(hz, c.hz);
    const auto block = only_block();
    EXPECT_EQ(word(block, 0), 38);
    EXPECT_EQ(word(block, 6), 1);
    EXPECT_EQ(word(block, 48), c.count) << c.hz;
    EXPECT_EQ(word(block, 50), c.prescaler) << c.hz;
    EXPECT_EQ(word(block, 52), 0x0007);
  }
  sim_->clear_log(board_);
  uint32_t zero = 0;
  EXPECT_EQ(x.Ginit(&zero, 0, 0, type(), 0), 12);
  EXPECT_EQ(x.Ginit(nullptr, 0, 0, type(), 0), 51);
  EXPECT_TRUE(blocks().empty());
}

TEST_P(DigitalTest, SynthesisedGeneratorChecksAndWords) {
  IO_REQUIRE(Gs_init);
  struct Case {
    uint16_t channel, mode, clock, aux;
    uint32_t hz;
    int16_t status;
    uint32_t word;
  };
  // The expected words fit hz x 2^32 / rate, cut to an integer, with the rate chosen by the clock
  // code. 1000 Hz gives 10737 at 400 MHz (code 4), 67108 at 64 MHz (code 7), 26843 at 160 MHz
  // (code 3) and 134217 at 32 MHz (code 1). The first two rows sit on either side of the upper
  // limit for code 4.
  const Case cases[] = {
      {0, 0x01, 4, 0, 12500000, 0, 134217728},
      {0, 0x01, 4, 0, 12500001, 12, 0},
      {1, 0x01, 0, 0, 2000001, 12, 0},
      {1, 0x01, 7, 0, 2000001, 12, 0},
      {1, 0x01, 7, 0, 1000, 0, 67108},
      {0, 0x40, 2, 0, 1000, 15, 0},
      {0, 0x41, 4, 0, 1000, 0, 10737},
      {1, 0x01, 3, 0, 1000, 0, 26843},
      {0, 0x01, 1, 90, 1000, 0, 134217},
      {2, 0x01, 1, 0, 99000000, 5, 0},  // channel before frequency
  };
  for (const Case& c : cases) {
    sim_->clear_log(board_);
    uint32_t hz = c.hz;
    const int16_t s = x.Gs_init(c.channel, c.mode, c.clock, c.aux, &hz, 0, type(), 0);
    ASSERT_EQ(s, c.status) << c.hz << " Hz, clock " << c.clock << ", mode " << c.mode;
    if (s != 0) {
      EXPECT_TRUE(blocks().empty());
      continue;
    }
    const auto block = only_block();
    EXPECT_EQ(word(block, 0), 34);
    // aux is sent multiplied by 11, so the row with 90 expects 990.
    EXPECT_EQ(word(block, 2), static_cast<uint16_t>(c.aux * 11));
    EXPECT_EQ(word(block, 8), c.channel);
    // The word crosses as two halves, high half first: 134217728 is 0x0800 at byte 48 and 0x0000
    // at byte 50.
    EXPECT_EQ(uint32_t(word(block, 48)) << 16 | word(block, 50), c.word) << c.hz;
    EXPECT_EQ(word(block, 52), c.mode);
  }
  sim_->clear_log(board_);
  ASSERT_EQ(x.Gs_stop(1, 0, type(), 0), 0);
  const auto block = only_block();
  EXPECT_EQ(word(block, 0), 35);
  // The stop command has its first argument at byte 6, whereas Gs_init puts the channel at byte 8.
  EXPECT_EQ(word(block, 6), 1);
  EXPECT_EQ(word(block, 8), 0);
  EXPECT_EQ(x.Gs_stop(2, 0, type(), 0), 5);
}

INSTANTIATE_TEST_SUITE_P(Builds, DigitalTest, ::testing::ValuesIn(kAllBuilds), build_name);

}  // namespace
}  // namespace iotest
