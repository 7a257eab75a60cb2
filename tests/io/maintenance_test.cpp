// Identifier, user and sensor memories, potentiometers and calibration.
#include <algorithm>
#include <chrono>

#include "board_fixture.h"

namespace iotest {
namespace {

using Clock = std::chrono::steady_clock;
// Times the library's own pauses with the steady clock, which a change of the system time cannot
// disturb. The tests below write words to the board's memories and potentiometers, then check the
// logged blocks, the values read back and how long the calls took. Calibration is followed through
// its potentiometer writes: a trim saves values, and a later restore has to send those same values
// back. That makes the trim a required first step of the restore check.
double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

class MemoryTest : public BoardTest {};

TEST_P(MemoryTest, IdentifierAndUserWordsRoundTrip) {
  ASSERT_EQ(x.Set_id(0x1234, 0, type(), 0), 0);
  uint16_t id = 0;
  ASSERT_EQ(x.Get_id(&id, 0, type(), 0), 0);
  EXPECT_EQ(id, 0x1234);

  sim_->clear_log(board_);
  ASSERT_EQ(x.User_WriteEep(0x0A0B, 5, 0, type(), 0), 0);
  auto block = only_block();
  EXPECT_EQ(word(block, 0), 21);
  // The value comes first and the address second, both high byte first.
  EXPECT_EQ(std::vector<uint8_t>(block.begin() + 2, block.begin() + 6),
            (std::vector<uint8_t>{0x0A, 0x0B, 0x00, 0x05}));
  sim_->clear_log(board_);
  uint16_t v = 0;
  ASSERT_EQ(x.User_ReadEep(&v, 5, 0, type(), 0), 0);
  EXPECT_EQ(v, 0x0A0B);
  block = only_block();
  EXPECT_EQ(word(block, 0), 22);
  EXPECT_EQ(word(block, 4), 5);
}

TEST_P(MemoryTest, AddressesOutOfRangeAreRefusedBeforeTheBoard) {
  uint16_t v = 0x5555;
  EXPECT_EQ(x.User_ReadEep(&v, 64, 0, type(), 0), 19);
  // Board 77 still gives 19 and not a board error, so the address is checked before the board is
  // looked up.
  EXPECT_EQ(x.User_ReadEep(&v, 64, 0, type(), 77), 19);  // no such board
  EXPECT_EQ(x.User_WriteEep(1, 64, 0, type(), 0), 19);
  EXPECT_EQ(x.Get_id(nullptr, 0, type(), 0), 51);
  // The entry is null in a build that lacks the sensor memory. Guarding these calls lets the other
  // checks run there too.
  if (x.Capt_ReadEep != nullptr) {
    EXPECT_EQ(x.Capt_ReadEep(&v, 128, 0, 0, type(), 0), 19);
    EXPECT_EQ(x.Capt_ReadEep(&v, 0, 8, 0, type(), 0), 19);
    EXPECT_EQ(x.Capt_WriteEep(1, 128, 0, 0, type(), 77), 19);
  }
  // The refused reads must leave the caller's variable as it was.
  EXPECT_EQ(v, 0x5555);
  EXPECT_TRUE(blocks().empty());
}

TEST_P(MemoryTest, SensorWordsTravelWithIndexAndDoubledSensorNumber) {
  IO_REQUIRE(Capt_ReadEep);
  const auto t0 = Clock::now();
  ASSERT_EQ(x.Capt_WriteEep(0xBEEF, 127, 7, 0, type(), 0), 0);
  // The write call itself has to last at least 10 ms.
  EXPECT_GE(ms_since(t0), 10.0);
  auto block = only_block();
  EXPECT_EQ(word(block, 0), 24);
  EXPECT_EQ(word(block, 2), 0xBEEF);
  EXPECT_EQ(block[4], 7);
  // The second argument is sent doubled in byte 5, the third unchanged in byte 4: 127 gives 0xFE
  // and, below, 80 gives 0xA0. The limit of 127 keeps the doubled number within one byte, as 128
  // would give 256.
  EXPECT_EQ(block[5], 0xFE);

  sim_->clear_log(board_);
  uint16_t v = 0;
  ASSERT_EQ(x.Capt_ReadEep(&v, 127, 7, 0, type(), 0), 0);
  EXPECT_EQ(v, 0xBEEF);
  sim_->clear_log(board_);
  ASSERT_EQ(x.Capt_ReadEep(&v, 80, 3, 0, type(), 0), 0);
  block = only_block();
  EXPECT_EQ(word(block, 0), 23);
  EXPECT_EQ(block[4], 0x03);
  EXPECT_EQ(block[5], 0xA0);
}

INSTANTIATE_TEST_SUITE_P(Builds, MemoryTest, ::testing::ValuesIn(kAllBuilds), build_name);

// ------------------------------------------------------------ calibration
class CalibrationTest : public BoardTest {
 protected:
  // Instructions (bytes 4-5) and data (bytes 2-3) of the potentiometer
  // writes received since the last clear.
  struct PotWrite {
    uint16_t instruction, data;
  };
  // Keeps command 39 in the order received and drops resets, conversions and other commands, so a
  // test can compare whole instruction sequences.
  std::vector<PotWrite> pot_writes() {
    std::vector<PotWrite> out;
    for (const auto& b : blocks())
      if (word(b, 0) == 39) out.push_back({word(b, 4), word(b, 2)});
    return out;
  }
  static bool has(const std::vector<PotWrite>& w, uint16_t instruction) {
    return std::any_of(w.begin(), w.end(),
                       [&](const PotWrite& p) { return p.instruction == instruction; });
  }
  // Counts the writes that carry either of two instructions, for a stage whose steps may use both.
  static size_t count(const std::vector<PotWrite>& w, uint16_t a, uint16_t b) {
    return size_t(std::count_if(w.begin(), w.end(), [&](const PotWrite& p) {
      return p.instruction == a || p.instruction == b;
    }));
  }
};

TEST_P(CalibrationTest, WritePotPausesOnlyForTheStoringInstructions) {
  IO_REQUIRE(Write_Pot);
  struct Case {
    uint16_t instruction, data;
    bool pause;
  };
  // The high digit of the low byte decides the pause: 2, 8 and B pause, while 0, 9, A and E do
  // not. 0x0123 pauses because its low byte is 0x23.
  const Case cases[] = {{0x21, 0, true}, {0xE0, 0, false}, {0x0123, 5, true}, {0x80, 0, true},
                        {0xB1, 9, true}, {0x92, 0, false}, {0xA0, 0, false},  {0x00, 0, false}};
  for (const Case& c : cases) {
    sim_->clear_log(board_);
    const auto t0 = Clock::now();
    const int16_t s = x.Write_Pot(c.data, c.instruction, 0, type(), 0);
    const double ms = ms_since(t0);
    // The pause follows the low byte whatever the firmware answers (it
    // refuses 0x0123 as an instruction word).
    if (c.instruction <= 0xFF) {
      EXPECT_EQ(s, 0) << std::hex << c.instruction;
    }
    // A pause must last its full 100 ms, and a write without one may take up to 90 ms, which
    // leaves room for a slow machine.
    if (c.pause) {
      EXPECT_GE(ms, 100.0) << std::hex << c.instruction;
    } else {
      EXPECT_LT(ms, 90.0) << std::hex << c.instruction;
    }
    const auto block = only_block();
    EXPECT_EQ(word(block, 0), 39);
    EXPECT_EQ(word(block, 2), c.data);
    EXPECT_EQ(word(block, 4), c.instruction);
  }
  sim_->clear_log(board_);
  uint16_t v = 0;
  ASSERT_EQ(x.Read_Pot(&v, 0x00, 0, type(), 0), 0);
  EXPECT_EQ(word(only_block(), 0), 40);
}

TEST_P(CalibrationTest, UnknownModeOrRestoreSetResetsAndSendsNoInstruction) {
  IO_REQUIRE(Calibrage_An);
  // Mode 2 is unknown. Mode 1 is the restore and refuses set 1, although the trim, mode 4, accepts
  // a 1 there.
  EXPECT_EQ(x.Calibrage_An(2, 0, 0, 0, 0.0f, type(), 0), 51);
  EXPECT_EQ(x.Calibrage_An(1, 1, 0, 0, 0.0f, type(), 0), 51);
  EXPECT_TRUE(pot_writes().empty());
  EXPECT_FALSE(blocks().empty());  // the reset reached the board
}

TEST_P(CalibrationTest, TrimConvergesSavesAndRestores) {
  IO_REQUIRE(Calibrage_An);
  ASSERT_EQ(x.Calibrage_An(4, 0, 0, 0, 0.25f, type(), 0), 0);
  const auto trim = pot_writes();
  // Has to stop the test when it fails, since the lines below index into the vector.
  ASSERT_GE(trim.size(), 8u);
  EXPECT_EQ(trim[0].instruction, 0x00);
  EXPECT_EQ(trim[1].instruction, 0x80);
  EXPECT_EQ(trim.back().instruction, 0x00);
  uint16_t saved[2] = {0, 0};
  // Keeps the data sent with 0x32 and 0x33, to be compared with what the restore writes.
  for (const auto& w : trim) {
    if (w.instruction == 0x32) saved[0] = w.data;
    if (w.instruction == 0x33) saved[1] = w.data;
  }
  for (uint16_t i : std::vector<uint16_t>{0x20, 0xA0, 0x32, 0x21, 0xA1, 0x33})
    EXPECT_TRUE(has(trim, i)) << i;
  // The trimmed inputs: channel 1 at 0 V, channel 0 at the target.
  float v1 = 0, v0 = 0;
  ASSERT_EQ(x.Ainf(&v1, 1, 0, 0x8000, 0, type(), 0), 0);
  ASSERT_EQ(x.Ainf(&v0, 0, 0, 0x8000, 0, type(), 0), 0);
  EXPECT_NEAR(v1, 0.0f, 0.05f);
  EXPECT_NEAR(v0, 0.25f, 0.05f);

  sim_->clear_log(board_);
  const auto t0 = Clock::now();
  ASSERT_EQ(x.Calibrage_An(1, 0, 0, 0, 0.0f, type(), 0), 0);
  // Five of the restore's instructions pause for 100 ms each (0x80, 0xB0, 0x20, 0xB1 and 0x21),
  // which makes 500 ms.
  EXPECT_GE(ms_since(t0), 500.0);
  const auto restore = pot_writes();
  // After 0x00 and 0x80 come three instructions for each stage, 0x92 0xB0 0x20 and then 0x93 0xB1
  // 0x21, and a closing 0x00. Entries 3 and 6 are 0xB0 and 0xB1, which carry the saved data.
  const std::vector<uint16_t> expected = {0x00, 0x80, 0x92, 0xB0, 0x20, 0x93, 0xB1, 0x21, 0x00};
  ASSERT_EQ(restore.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(restore[i].instruction, expected[i]) << i;
  EXPECT_EQ(restore[3].data, saved[0]);
  EXPECT_EQ(restore[6].data, saved[1]);
}

TEST_P(CalibrationTest, TrimWithoutASetSavesNothing) {
  IO_REQUIRE(Calibrage_An);
  ASSERT_EQ(x.Calibrage_An(4, 1, 0, 0, 0.25f, type(), 0), 0);
  for (const auto& w : pot_writes()) {
    // The shift leaves the kind of instruction, so 0x32 becomes 3. Kinds 2, A and 3 are the ones
    // the saving trim above is required to send.
    const int op = w.instruction >> 4;
    EXPECT_TRUE(op != 0x2 && op != 0xA && op != 0x3) << std::hex << w.instruction;
  }
}

TEST_P(CalibrationTest, StageThatNeverReachesItsTargetGivesUpAfter256Steps) {
  IO_REQUIRE(Calibrage_An);
  ASSERT_EQ(x.Calibrage_An(4, 0, 0, 0, 1000.0f, type(), 0), 95);
  const auto w = pot_writes();
  // Stage 1 aims at 1000 V and uses up its 256 steps, counted over 0x61 and 0xE1 together. Stage 0
  // aims at 0 V whatever the target, so it still finishes and saves.
  EXPECT_EQ(count(w, 0x61, 0xE1), 256u);
  EXPECT_TRUE(has(w, 0x32));   // stage 0 reached 0 V and saved
  EXPECT_FALSE(has(w, 0x21));  // stage 1 saved nothing
  EXPECT_FALSE(has(w, 0x33));
  ASSERT_FALSE(w.empty());
  // The closing 0x00 is sent even when a stage gives up.
  EXPECT_EQ(w.back().instruction, 0x00);
}

INSTANTIATE_TEST_SUITE_P(Builds, CalibrationTest, ::testing::Values(kTavix, kKorvel), build_name);

}  // namespace
}  // namespace iotest
