// Non-volatile memory across restarts, and the trimming potentiometers under
// the calibration procedure the driver runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "fake_bus.h"
#include "fw_model.h"

namespace fwtest {
namespace {

using vsim::Profile;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Gives a test its own folder under the temp directory, named after the test plus a random number,
// so that parallel or repeated runs do not share a file. The state file's path goes to the Board
// constructor, and two boards given the same path act as one board before and after a restart.
class StateFolder : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) /
           ("vantrel-fw-" +
            std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(std::random_device{}()));
    // The folder is removed but not created here. MemorySurvivesARestart leaves creating it to the
    // board, while the other two tests create it themselves to plant something in it.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file() const { return (dir_ / "board.nvm").string(); }
  fs::path dir_;
};

TEST_F(StateFolder, MemorySurvivesARestart) {
  {
    // The inner scope destroys this board before the second one opens the same file, which is what
    // makes it a restart.
    Board board(Profile::Tavix, 20, file(), 0x1111);
    EXPECT_EQ(board.command(Cmd(0)), (Bytes{0x11, 0x11}));
    // Command blocks are big-endian but replies are little-endian, so 0xBEEF written here is
    // expected back as EF BE.
    board.command(Cmd(1).w(2, 0xBEEF));
    board.command(Cmd(21).w(2, 0x0A0B).w(4, 63));
    board.command(Cmd(24).w(2, 0x7777).byte(4, 7).byte(5, 0xFE));
    board.command(Cmd(39).w(2, 42).w(4, 0x35));  // pot 1, saved set 2
    board.command(Cmd(39).w(4, 0xE0));           // pot 0 one step up, then stored
    // Without this store the step would last only until the restart: 128 at power-up plus one step
    // gives the 129 expected below.
    board.command(Cmd(39).w(4, 0x20));
  }
  Board again(Profile::Tavix, 20, file(), 0x2222);  // the file wins over the BoardSpec's id
  EXPECT_EQ(again.command(Cmd(0)), (Bytes{0xEF, 0xBE}));
  EXPECT_EQ(again.command(Cmd(22).w(4, 63)), (Bytes{0x0B, 0x0A, 0, 0}));
  EXPECT_EQ(again.command(Cmd(23).byte(4, 7).byte(5, 0xFE)), (Bytes{0x77, 0x77, 0, 0}));
  EXPECT_EQ(again.command(Cmd(40).w(4, 0x95)), (Bytes{42, 0, 0, 0}));
  EXPECT_EQ(again.command(Cmd(40).w(4, 0xA0)), (Bytes{129, 0, 0, 0}));
  EXPECT_EQ(again.command(Cmd(40).w(4, 0xA1)), (Bytes{128, 0, 0, 0}))
      << "never stored: power-up value";
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename(), "board.nvm") << "no temporary left";
}

TEST_F(StateFolder, DamagedFileGivesFreshMemory) {
  fs::create_directories(dir_);
  // The header and the id line look plausible, yet nothing of the file may be used: the id must be
  // the spec's 0x3333 rather than 12, and user word 1 must read 0.
  std::ofstream(file()) << "vantrel-sim-nvm 1\nid 12\nuser 1 2 3\n";
  Board board(Profile::Korvel, 20, file(), 0x3333);
  EXPECT_EQ(board.command(Cmd(0)), (Bytes{0x33, 0x33}));
  EXPECT_EQ(board.command(Cmd(22).w(4, 1)), (Bytes{0, 0, 0, 0}));
}

TEST_F(StateFolder, UnwritableMemoryFailsTheWriteAndKeepsTheOldValue) {
  // A folder of that name blocks the save whatever rights the test runs with, which read-only
  // permissions would not do for a superuser.
  fs::create_directories(dir_ / "board.nvm");  // a folder where the file should be
  Board board(Profile::Tavix, 20, file(), 0x1111);
  EXPECT_EQ(board.command(Cmd(1).w(2, 0x4444)), (Bytes{19, 0}));
  // The id still reads 0x1111, so a write that could not be saved must not show up in the running
  // board either.
  EXPECT_EQ(board.command(Cmd(0)), (Bytes{0x11, 0x11}));
}

// ---------------------------------------------------------------- trimming

// The calibration of the driver, step for step: 100 conversions per
// measurement, one potentiometer instruction per step, at most 256 steps.
class Calibration {
 public:
  // Keeps a reference, so the board has to outlive the calibration.
  explicit Calibration(Board& b) : board_(b) {}

  // Returns the first word of the reply. A reply shorter than two bytes makes le16 throw, which
  // fails the test.
  uint16_t write(int instruction, int data = 0) {
    return le16(
        board_.command(
            Cmd(39).w(2, static_cast<uint16_t>(data)).w(4, static_cast<uint16_t>(instruction))),
        0);
  }
  // Reads in two commands: the instruction picks the value, then command 40 with instruction 0
  // fetches it. No other potentiometer instruction may come between them. The second reply word
  // must be 0.
  uint16_t read_after(int instruction) {
    write(instruction);
    const Bytes r = board_.command(Cmd(40).w(4, 0));
    EXPECT_EQ(le16(r, 2), 0);
    return le16(r, 0);
  }
  // Sums in single precision, as the driver does. The gains stay 0, which matches the divisor of
  // 1.
  float average(uint16_t channel) {
    float sum = 0;
    for (int i = 0; i < 100; ++i) {
      const Bytes r = board_.command(Cmd(3).w(8, channel).mode(0x8000));
      sum += driver_volts(Profile::Tavix, le16(r, 0), 1, false);
    }
    return sum / 100;
  }
  // Returns 0 or 95, and the steps each stage took.
  uint16_t trim(float target, uint16_t option, int steps[2]) {
    write(0x00);
    write(0x80);
    // Pot 0 is trimmed first, on channel 1 against 0 V, then pot 1 on channel 0 against the
    // caller's target. If the first stage fails the second is skipped, and its entry in steps
    // keeps the caller's value.
    const struct {
      uint16_t pot, channel;
      float target;
    } stages[] = {{0, 1, 0.0f}, {1, 0, target}};
    uint16_t result = 0;
    for (const auto& s : stages) {
      float previous = 0;
      bool reached = false;
      int step = 0;
      for (; step < 256; ++step) {
        const float avg = average(s.channel);
        // Makes the first check a plain test for equality. With previous left at 0, the first
        // stage's target of 0.0 would count as crossed before a single step.
        if (step == 0) previous = avg;
        // The target lies between the last two averages, from either side, so the stage stops on
        // the first reading at or past it, about one step off at most.
        if ((previous <= s.target && s.target <= avg) ||
            (previous >= s.target && s.target >= avg)) {
          reached = true;
          break;
        }
        previous = avg;
        const bool below = avg < s.target;
        // The pots work in opposite directions: 0xE0 raises the reading through pot 0, but pot 1
        // needs 0x61 for that. Swapped, the loop would walk away from the target.
        write(s.pot == 0 ? (below ? 0xE0 : 0x60) : (below ? 0x61 : 0xE1));
      }
      steps[s.pot] = step;
      if (!reached) {
        result = 95;
        break;
      }
      // Stores the setting for power-up, reads it back and copies it to saved set 0x32 (option 0)
      // or 0x34 (option 2). Option 1 leaves the trim unsaved.
      if (option == 0 || option == 2) {
        write(0x20 + s.pot);
        const uint16_t v = read_after(0xA0 + s.pot);
        write((option == 0 ? 0x32 : 0x34) + s.pot, v);
      }
    }
    write(0x00);
    return result;
  }
  // Reverses the saving in trim(): the saved value goes back to the pot and is then stored as its
  // power-up value.
  void restore(uint16_t option) {
    write(0x00);
    write(0x80);
    for (uint16_t p = 0; p < 2; ++p) {
      const uint16_t v = read_after((option == 0 ? 0x92 : 0x94) + p);
      write(0xB0 + p, v);
      write(0x20 + p);
    }
    write(0x00);
  }

 private:
  Board& board_;
};

struct TrimCase {
  double offset_ch1;  // front-end error the first stage trims away
  double input_ch0;   // what channel 0 sees
  float target;       // what channel 0 should read
  uint16_t result;
};

class Trim : public testing::TestWithParam<TrimCase> {};

TEST_P(Trim, ConvergesWithinTheStepBudgetOrReports95) {
  const TrimCase& c = GetParam();
  Board board(Profile::Tavix);
  board.fw->set_signal(1, constant(c.offset_ch1));
  board.fw->set_signal(0, constant(c.input_ch0));
  Calibration cal(board);
  // The -1 marks a stage that did not run, as happens to the second one when the first uses up its
  // 256 steps.
  int steps[2] = {-1, -1};
  EXPECT_EQ(cal.trim(c.target, 1, steps), c.result);
  if (c.result == 95) {
    EXPECT_EQ(steps[0] == 256 || steps[1] == 256, true);
    return;
  }
  EXPECT_LT(steps[0], 256);
  EXPECT_LT(steps[1], 256);
  // A stage may stop just past its target, so one step plus half a step for rounding is allowed.
  EXPECT_NEAR(cal.average(1), 0.0, 1.5 * vsim::fw::kPotStepVolts);
  EXPECT_NEAR(cal.average(0), c.target, 1.5 * vsim::fw::kPotStepVolts);
}

// At 2 mV a step from the middle position 128, an error of 0.25 V takes 125 steps and fits, while
// 0.3 V would take 150 and runs into the end of the pot.
INSTANTIATE_TEST_SUITE_P(Offsets, Trim,
                         testing::Values(TrimCase{0.0, 0.0, 0.0f, 0},  // already there: no step
                                         TrimCase{0.1, 5.0, 5.0f, 0},
                                         TrimCase{-0.25, 2.4, 2.5f,
                                                  0},  // near both ends of the range
                                         TrimCase{0.05, 1.0, 0.75f, 0},
                                         TrimCase{0.3, 0.0, 0.0f, 95},  // beyond the trim range
                                         TrimCase{0.0, 1.0, 1.3f, 95}));

TEST(Trim, RestoreBringsASavedSettingBack) {
  Board board(Profile::Tavix);
  board.fw->set_signal(1, constant(0.08));
  board.fw->set_signal(0, constant(1.0));
  Calibration cal(board);
  int steps[2];
  ASSERT_EQ(cal.trim(1.1f, 2, steps), 0);
  const float ch0 = cal.average(0), ch1 = cal.average(1);
  cal.write(0xB0, 0);  // someone turns both pots away
  cal.write(0xB1, 255);
  // Proves that the pots really moved, since restore() would otherwise pass by doing nothing. Pot
  // 0 went from 88 to 0, about 0.18 V.
  EXPECT_GT(std::abs(cal.average(1) - ch1), 0.1f);
  cal.restore(2);
  EXPECT_FLOAT_EQ(cal.average(0), ch0);
  EXPECT_FLOAT_EQ(cal.average(1), ch1);
  EXPECT_EQ(cal.read_after(0x94), 128 - 40);  // 0.08 V at 2 mV a step
}

}  // namespace
}  // namespace fwtest
