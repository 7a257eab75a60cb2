// Command blocks in, reply bytes out.
#include <gtest/gtest.h>

#include "fake_bus.h"
#include "fw_model.h"

namespace fwtest {
namespace {

using vsim::Profile;
using Bytes = std::vector<uint8_t>;

// An empty `reply` means the board must stay silent. Otherwise the bytes must match exactly,
// length included.
struct ReplyCase {
  const char* name;
  Cmd block;
  Bytes reply;
};

class TavixReplies : public testing::TestWithParam<ReplyCase> {};

// A fresh board serves every row, so no row sees state left by another. The input word 0x0281 is
// there for the port read, which returns it low byte first as 0x81, 0x02. The flags are checked
// for non-empty replies only: a silent command leaves `writes` empty, and `back()` on an empty
// vector is undefined.
TEST_P(TavixReplies, AnswersWithLayoutAndStatus) {
  Board board(Profile::Tavix);
  board.fw->set_digital_inputs(0, 0x0281);
  const ReplyCase& c = GetParam();
  EXPECT_EQ(board.command(c.block), c.reply);
  if (!c.reply.empty()) {
    EXPECT_TRUE(board.bus.writes.back().end_transfer);
    EXPECT_TRUE(board.bus.writes.back().is_reply);
  }
}

// Blocks carry big-endian words, replies little-endian ones. Where a reply has a status it is the
// last word, after the data at full width: a refused port read gives two zero bytes, then 60.
// RangePastEnd asks for channels 10 to 17 and gets eight zero codes before status 6, while a count
// of 0 leaves the status alone. RangeGainOfOtherChannel puts a bad gain at offset 42, the entry of
// channel 15, and is refused although one channel is read. The row names become test names, so
// they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Commands, TavixReplies,
    testing::Values(
        ReplyCase{"ReadId", Cmd(0), {0x34, 0x12}},
        ReplyCase{"WriteId", Cmd(1).w(2, 0xBEEF), {0, 0}},
        ReplyCase{"Aout", Cmd(4).w(2, 0x1234).w(8, 1), {0, 0}},
        ReplyCase{"AoutChannel2", Cmd(4).w(8, 2), {5, 0}},
        ReplyCase{"ReadPortWithTriggerBit", Cmd(10), {0x81, 0x02, 0, 0}},
        ReplyCase{"ReadPort1", Cmd(10).w(4, 1), {0, 0, 60, 0}},
        ReplyCase{"ReadComponent1", Cmd(10).w(6, 1), {0, 0, 62, 0}},
        ReplyCase{"WritePort", Cmd(11).w(2, 0x1234), {0, 0}},
        ReplyCase{"WritePort1", Cmd(11).w(2, 1).w(4, 1), {60, 0}},
        ReplyCase{"CounterInit", Cmd(16).w(2, 0x55), {0, 0}},
        ReplyCase{"CounterInit1", Cmd(16).w(6, 1), {62, 0}},
        ReplyCase{"CounterRead", Cmd(17), {0, 0, 0, 0, 0, 0}},
        ReplyCase{"CounterRead1", Cmd(17).w(6, 1), {0, 0, 0, 0, 62, 0}},
        ReplyCase{"CounterStop", Cmd(18), {0, 0}}, ReplyCase{"IoResetIsSilent", Cmd(20), {}},
        ReplyCase{"UserWrite", Cmd(21).w(2, 0x0A0B).w(4, 5), {0, 0}},
        ReplyCase{"UserWrite64", Cmd(21).w(4, 64), {19, 0}},
        ReplyCase{"UserRead64", Cmd(22).w(4, 64), {0, 0, 19, 0}},
        ReplyCase{"SensorReadIndex8", Cmd(23).byte(4, 8), {0, 0, 19, 0}},
        ReplyCase{"SensorReadOddByte5", Cmd(23).byte(5, 0xA1), {0, 0, 19, 0}},
        ReplyCase{"SensorWrite", Cmd(24).w(2, 7).byte(4, 3).byte(5, 0xA0), {0, 0}},
        ReplyCase{"Revision", Cmd(30), {20, 0}}, ReplyCase{"StopWatchdog", Cmd(32), {0, 0}},
        ReplyCase{"SynthStart", Cmd(34).w(2, 990).w(8, 1).d(48, 10737).mode(0x41), {0, 0}},
        ReplyCase{"SynthStartChannel2", Cmd(34).w(8, 2), {5, 0}},
        ReplyCase{"SynthStop", Cmd(35).w(6, 1), {0, 0}},
        ReplyCase{"SynthStopChannel2", Cmd(35).w(6, 2), {5, 0}},
        ReplyCase{"LastErrorNone", Cmd(37), {0, 0, 0, 0}},
        ReplyCase{"LastErrorSelector1", Cmd(37).w(2, 1), {0, 0, 31, 0}},
        ReplyCase{"Divider", Cmd(38).w(48, 2000).w(50, 2), {0, 0}},
        ReplyCase{"DividerZero", Cmd(38).w(48, 0).w(50, 2), {12, 0}},
        ReplyCase{"PotStep", Cmd(39).w(4, 0xE0), {0, 0}},
        ReplyCase{"PotUnknown", Cmd(39).w(4, 0x70), {31, 0}},
        ReplyCase{"PotReadCurrent", Cmd(40).w(4, 0xA1), {128, 0, 0, 0}},
        ReplyCase{"SingleChannel16", Cmd(3).w(8, 16), {0, 0, 5, 0}},
        ReplyCase{"SingleDiffChannel8", Cmd(3).w(8, 8).mode(0x4000), {0, 0, 5, 0}},
        ReplyCase{"SingleGain4", Cmd(3).w(12, 4), {0, 0, 9, 0}},
        ReplyCase{"RangeFirst16", Cmd(36).w(8, 16).w(10, 1), {0, 0, 5, 0}},
        ReplyCase{"RangePastEnd",
                  Cmd(36).w(8, 10).w(10, 8),
                  {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0}},
        ReplyCase{"RangeCount0", Cmd(36).w(10, 0), {6, 0}},
        ReplyCase{"RangeGainOfOtherChannel", Cmd(36).w(10, 1).w(12 + 30, 4), {0, 0, 9, 0}},
        ReplyCase{"Unknown", Cmd(99), {31, 0}},
        ReplyCase{"MultiscanCount0", Cmd(33).w(10, 0), {6, 0}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The simulator's protocol table states each fixed reply length; the model
// must answer with exactly that, or the table compared with the driver's
// would vouch for a length the board never sends.
TEST(Commands, RepliesHaveTheLengthsOfTheSimulatorsTable) {
  const struct {
    const char* entry;
    Cmd block;
  } cases[] = {
      {"read_id.reply", Cmd(0)},
      {"single_conversion.reply", Cmd(3)},
      {"read_port.reply", Cmd(10)},
      {"counter_read.reply", Cmd(17)},
      {"user_read.reply", Cmd(22)},
      {"sensor_read.reply", Cmd(23)},
      {"firmware_revision.reply", Cmd(30)},
      {"last_error.reply", Cmd(37)},
      {"pot_read.reply", Cmd(40).w(4, 0xA0)},
      {"reply.ack", Cmd(32)},
  };
  for (const auto& c : cases) {
    // Stays null when the table has no row of that name, which tells a renamed entry apart from a
    // wrong length.
    const vsim::fw::wire::Entry* row = nullptr;
    for (const auto& e : vsim::fw::wire::kTable)
      if (e.name == c.entry) row = &e;
    // Must be a fatal check, because `row` is dereferenced below.
    ASSERT_NE(row, nullptr) << c.entry;
    Board board(Profile::Tavix);
    EXPECT_EQ(board.command(c.block).size(), row->value) << c.entry;
  }
}

// One board takes all the commands, so later lines depend on earlier writes. `command` empties the
// bus after each block, which keeps the unchecked acknowledgements out of the replies compared
// further down.
TEST(Commands, WritesReachTheBoardState) {
  Board board(Profile::Tavix);
  board.command(Cmd(4).w(2, 0x1234).w(8, 1));
  board.command(Cmd(11).w(2, 0x1234));
  board.command(Cmd(1).w(2, 0xBEEF));
  board.command(Cmd(21).w(2, 0x0A0B).w(4, 5));
  board.command(Cmd(24).w(2, 0x7777).byte(4, 3).byte(5, 0xA0));
  EXPECT_EQ(board.fw->analog_output(1), 0x1234);
  EXPECT_EQ(board.fw->analog_output(0), 0x8000);  // power-up: 0 V
  EXPECT_EQ(board.fw->digital_output(0), 0x1234);
  // The id written as 0xBEEF comes back low byte first, with no status word after it.
  EXPECT_EQ(board.command(Cmd(0)), (Bytes{0xEF, 0xBE}));
  EXPECT_EQ(board.command(Cmd(22).w(4, 5)), (Bytes{0x0B, 0x0A, 0, 0}));
  EXPECT_EQ(board.command(Cmd(23).byte(4, 3).byte(5, 0xA0)), (Bytes{0x77, 0x77, 0, 0}));
  board.command(Cmd(20));  // I/O reset lowers the digital outputs, as the driver's image assumes
  EXPECT_EQ(board.fw->digital_output(0), 0);
  // The I/O reset leaves the analog outputs alone: channel 1 still holds the code written at the
  // start.
  EXPECT_EQ(board.fw->analog_output(1), 0x1234);
}

TEST(Commands, TimingCommandsAreRecorded) {
  Board board(Profile::Tavix);
  // The 32-bit value goes out as two big-endian words at offsets 48 and 50: 134217728 is
  // 0x08000000, so 0x0800 and then 0.
  board.command(Cmd(34).w(2, 990).w(8, 1).d(48, 134217728).mode(0x41));
  board.command(Cmd(38).w(6, 3).w(48, 64516).w(50, 62).mode(7));
  board.command(Cmd(32));
  // `t` is a copy taken at this moment. Later commands do not show in it, so the settings are
  // fetched again after each further change.
  vsim::TimerSettings t = board.fw->timer_settings();
  EXPECT_TRUE(t.synth[1].running);
  EXPECT_FALSE(t.synth[0].running);
  EXPECT_EQ(t.synth[1].aux, 990);
  EXPECT_EQ(t.synth[1].frequency_word, 134217728u);
  EXPECT_EQ(t.synth[1].mode, 0x41);
  EXPECT_TRUE(t.divider.running);
  EXPECT_EQ(t.divider.generator, 3);
  EXPECT_EQ(t.divider.count, 64516);
  EXPECT_EQ(t.divider.prescaler, 62);
  EXPECT_EQ(t.divider.mode, 7);
  EXPECT_TRUE(t.watchdog_stopped);
  board.command(Cmd(35).w(6, 1));
  EXPECT_FALSE(board.fw->timer_settings().synth[1].running);
  // Generator 1 was stopped just above, so generator 0 is started to give the reset a running one
  // to stop. The divider is still running from the earlier command.
  board.command(Cmd(34).w(8, 0));
  board.command(Cmd(20));  // I/O reset stops every timer
  t = board.fw->timer_settings();
  EXPECT_FALSE(t.synth[0].running || t.divider.running || t.counter_running);
}

TEST(Commands, PimsaPortDirections) {
  Board board(Profile::Pimsa, 5);
  // The trigger line is merged into what port 1 reports: 0xF0 from the inputs with bit 1 set gives
  // 0xF2.
  board.fw->set_digital_inputs(1, 0x00F0);
  board.fw->set_trigger_line(true);
  EXPECT_EQ(board.command(Cmd(10).w(4, 1)), (Bytes{0xF2, 0, 0, 0}));  // trigger: bit 1 of port 1
  EXPECT_EQ(board.command(Cmd(10).w(4, 0)), (Bytes{0, 0, 60, 0}));    // output only
  EXPECT_EQ(board.command(Cmd(11).w(2, 3).w(4, 1)), (Bytes{60, 0}));  // input only
  EXPECT_EQ(board.command(Cmd(11).w(2, 3).w(4, 0)), (Bytes{0, 0}));
  EXPECT_EQ(board.fw->digital_output(0), 3);
}

// The sequence pins down the counter's states: pulses before command 16 are ignored, command 18
// freezes the count but leaves it readable, and a second command 16 sets it back to zero.
TEST(Commands, CounterCountsTriggerEdgesWhileRunning) {
  Board board(Profile::Korvel);
  // One pulse is a rising and a falling edge and must add one to the count, not two.
  auto pulse = [&](int n) {
    for (int i = 0; i < n; ++i) {
      board.fw->set_trigger_line(true);
      board.fw->set_trigger_line(false);
    }
  };
  pulse(3);  // not configured yet
  board.command(Cmd(16));
  // More than 65535 pulses, so that the count has to carry into the upper word of the four-byte
  // reply.
  pulse(70000);
  EXPECT_EQ(board.command(Cmd(17)), (Bytes{0x70, 0x11, 0x01, 0x00, 0, 0}));  // 70000 = 0x11170
  board.command(Cmd(18));
  pulse(5);
  EXPECT_EQ(board.command(Cmd(17)), (Bytes{0x70, 0x11, 0x01, 0x00, 0, 0}));
  board.command(Cmd(16));
  EXPECT_EQ(board.command(Cmd(17)), (Bytes{0, 0, 0, 0, 0, 0}));
}

// ---------------------------------------------------------------- acknowledgement rule

struct AckCase {
  // `acks` says whether this profile at this firmware revision answers write commands with a
  // status word. If not, the expected answer is no bytes at all.
  Profile profile;
  uint8_t revision;
  bool acks;
};

class AckRule : public testing::TestWithParam<AckCase> {};

// The commands run in a row on one board, and each answer is taken before the next block goes out.
// Read commands are not part of the rule: command 37 must answer on a silent board too, and that
// is how its caller learns of a failed write.
TEST_P(AckRule, WriteCommandsAckOnlyWhereTheDriverReadsIt) {
  const AckCase& c = GetParam();
  Board board(c.profile, c.revision);
  // The blocks must succeed, since the expected acknowledgement is status 0. That is why the
  // divider command carries a count of 1: a count of 0 is refused with status 12.
  const Cmd writes[] = {Cmd(1).w(2, 7),
                        Cmd(4),
                        Cmd(11),
                        Cmd(16),
                        Cmd(18),
                        Cmd(21),
                        Cmd(24),
                        Cmd(32),
                        Cmd(34),
                        Cmd(35),
                        Cmd(38).w(48, 1).w(50, 2),
                        Cmd(39)};
  for (const Cmd& w : writes) {
    // `b[1]` is the low byte of the big-endian command number, which is the whole number for
    // values below 256.
    EXPECT_EQ(board.command(w), c.acks ? (Bytes{0, 0}) : Bytes{}) << "command " << int(w.b[1]);
  }
  // A silent board still keeps the failure for Get_last_error.
  EXPECT_EQ(board.command(Cmd(4).w(8, 2)), c.acks ? (Bytes{5, 0}) : Bytes{});
  EXPECT_EQ(board.command(Cmd(37)), (Bytes{5, 0, 0, 0}));
}

// Lundra and Pimsa appear on both sides of their limits: silent at 10 and 4, acknowledging from 11
// and 5. Tavix and Korvel acknowledge even at revisions 0 and 1.
INSTANTIATE_TEST_SUITE_P(
    ProfileRevision, AckRule,
    testing::Values(AckCase{Profile::Tavix, 0, true}, AckCase{Profile::Korvel, 1, true},
                    AckCase{Profile::Lundra, 10, false}, AckCase{Profile::Lundra, 11, true},
                    AckCase{Profile::Pimsa, 4, false}, AckCase{Profile::Pimsa, 5, true}));

// The rule must use the current revision, not the one the board was built with. The same command 4
// is silent at 10 and acknowledged after the change to 11.
TEST(AckRule, FollowsARevisionChange) {
  Board board(Profile::Lundra, 10);
  EXPECT_EQ(board.command(Cmd(4)), Bytes{});
  board.fw->set_firmware_revision(11);
  EXPECT_EQ(board.command(Cmd(30)), (Bytes{11, 0}));
  EXPECT_EQ(board.command(Cmd(4)), (Bytes{0, 0}));
}

// ---------------------------------------------------------------- malformed input

struct MalformedCase {
  const char* name;
  std::vector<uint8_t> block;  // sent as is
  Bytes reply;
};

class Malformed : public testing::TestWithParam<MalformedCase> {};

// The block goes straight to `control_out`, because `Cmd` has a fixed size of 60 bytes. The
// control request itself succeeds even for a bad block, and the error shows in the reply and in
// command 37. That second check matters most for rows with an empty reply, where status 31 is
// visible nowhere else. The last command shows that the board still answers.
TEST_P(Malformed, GetsStatus31AndTheBoardGoesOn) {
  Board board(Profile::Tavix);
  const auto& c = GetParam();
  ASSERT_TRUE(board.fw->control_out(0xB0, 0, 0, c.block.empty() ? nullptr : c.block.data(),
                                    c.block.size()));
  EXPECT_EQ(board.bus.take(), c.reply);
  EXPECT_EQ(board.command(Cmd(37)), (Bytes{31, 0, 0, 0}));
  EXPECT_EQ(board.command(Cmd(30)), (Bytes{20, 0}));
}

// Builds a zeroed block of `n` bytes with the command number in front, high byte first:
// `block_of(0x1234, 60)` starts 0x12, 0x34. Below two bytes there is no room for the number and
// the block stays all zero.
std::vector<uint8_t> block_of(uint16_t cmd, size_t n) {
  std::vector<uint8_t> b(n, 0);
  if (n >= 2) {
    b[0] = static_cast<uint8_t>(cmd >> 8);
    b[1] = static_cast<uint8_t>(cmd);
  }
  return b;
}

// A block of the wrong length is refused whether it is too short or too long, 64 bytes as well as
// 10. The refusal keeps the shape of the command's normal reply, so a short counter read still
// sends four data bytes before status 31.
INSTANTIATE_TEST_SUITE_P(
    Blocks, Malformed,
    testing::Values(MalformedCase{"Empty", {}, {31, 0}}, MalformedCase{"OneByte", {0}, {31, 0}},
                    MalformedCase{"UnknownNumber", block_of(0x1234, 60), {31, 0}},
                    MalformedCase{"ShortWrite", block_of(4, 10), {31, 0}},
                    MalformedCase{"LongWrite", block_of(11, 64), {31, 0}},
                    MalformedCase{"ShortConversion", block_of(3, 8), {0, 0, 31, 0}},
                    MalformedCase{"ShortCounterRead", block_of(17, 2), {0, 0, 0, 0, 31, 0}},
                    MalformedCase{"ShortScan", block_of(12, 20), {31, 0}},
                    MalformedCase{"ShortRange", block_of(36, 11), {31, 0}},
                    MalformedCase{"ShortRevisionHasNoStatusField", block_of(30, 4), {}},
                    MalformedCase{"ShortIoReset", block_of(20, 4), {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The block is complete and has a count of 2, so status 31 comes from the profile and not from the
// arguments. Tavix knows the same command and answers a count of 0 with status 6.
TEST(Malformed, PimsaHasNoMultiscan) {
  Board board(Profile::Pimsa, 5);
  EXPECT_EQ(board.command(Cmd(33).w(10, 2).d(44, 1).d(48, 100).mode(0x10)), (Bytes{31, 0}));
}

// The board takes command blocks on request 0xB0 and aborts on 0xB1. Any other code tried here
// must return false and write nothing, not even a status.
TEST(Malformed, OtherVendorRequestsStall) {
  Board board(Profile::Tavix);
  const uint8_t block[60] = {};
  EXPECT_FALSE(board.fw->control_out(0xB2, 0, 0, block, sizeof block));
  EXPECT_TRUE(board.bus.writes.empty());
}

TEST(Commands, UnreadReplyDoesNotPrecedeTheNextOne) {
  Board board(Profile::Tavix);
  // Sent without `Board::command`, which would take the reply and so remove the leftover this test
  // needs.
  board.fw->control_out(0xB0, 0, 0, Cmd(0).b.data(), 60);  // the host never reads this reply
  EXPECT_EQ(board.command(Cmd(30)), (Bytes{20, 0}));
}

}  // namespace
}  // namespace fwtest

namespace fwtest {
namespace {

// Random blocks, lengths, aborts and bulk OUT data: the board never crashes,
// never lets its backlog grow past its FIFO, and still answers afterwards.
TEST(Malformed, RandomTrafficLeavesTheBoardWorking) {
  // Drawing from a list keeps most blocks on known commands, where a fully random 16-bit number
  // would nearly always be unknown. 99 stands in for the unknown ones.
  const uint16_t numbers[] = {0,  1,  3,  4,  10, 11, 12, 15, 16, 17, 18, 20, 21, 22,
                              23, 24, 30, 32, 33, 34, 35, 36, 37, 38, 39, 40, 99};
  for (Profile p : vsim::all_profiles()) {
    Board board(p, 20);
    // A fixed seed per profile makes a failure repeatable. It must not be zero, because the
    // xorshift steps below would then return zero for ever.
    uint64_t rng = 0x9E3779B97F4A7C15ULL + static_cast<uint64_t>(p);
    auto next = [&rng] {
      rng ^= rng << 13;
      rng ^= rng >> 7;
      rng ^= rng << 17;
      return rng;
    };
    std::vector<uint8_t> block(64);
    for (int i = 0; i < 5000; ++i) {
      for (auto& byte : block) byte = static_cast<uint8_t>(next());
      const uint16_t cmd = numbers[next() % std::size(numbers)];
      block[0] = static_cast<uint8_t>(cmd >> 8);
      block[1] = static_cast<uint8_t>(cmd);
      // Byte 53 is the low byte of the mode word at offset 52.
      if (next() % 2) block[53] |= 0x10;  // let some scans start
      if (next() % 4 == 0) board.bus.demand = next() % 4096;
      // One length in eight is drawn from 0 to 63, which stays inside the 64-byte block. The
      // others are the regular 60.
      const size_t n = next() % 8 == 0 ? next() % 64 : 60;
      board.fw->set_unpaced(next() % 2 == 0);
      board.fw->control_out(next() % 16 == 0 ? 0xB1 : 0xB0, 0, 0, block.data(), n);
      board.fw->bulk_out(block.data(), n);
      board.bus.now += next() % 3000;
      board.fw->tick();
      // Checked before the host takes anything, and it takes data in about one round of three, so
      // the backlog has a chance to build up over several rounds.
      ASSERT_LE(board.bus.pending.size(), vsim::fw::kInFifoBytes + 65536);
      if (next() % 3 == 0) board.bus.take();
    }
    // Exactly two bytes must come back, although replies or scan data may still be pending from
    // the last round: the new command has to drop them first.
    EXPECT_EQ(board.command(Cmd(30)), (Bytes{20, 0})) << "profile " << static_cast<int>(p);
  }
}

}  // namespace
}  // namespace fwtest
