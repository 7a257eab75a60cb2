// The control commands as `vantrel-sim ctl` passes them, on an in-process
// simulator with the board model.
#include <stdexcept>

#include "../usbkit/sim_fixture.h"
#include "control_text.h"

namespace {

// Hands argument lists to `vsim::ctl::execute` in this process and keeps the printed text in
// `out`. `run` empties `out` first, so a search in it cannot match what an earlier command
// printed. Status 0 means done, 2 a form or value that is refused, and 1 a well-formed command
// that names a board or channel which is not there.
class Ctl : public vtest::SimTest {
 protected:
  vsim::Options options() override { return {}; }
  int run(std::vector<std::string> args) {
    out.clear();
    return vsim::ctl::execute(*sim, args, out);
  }
  std::string out;
};

TEST_F(Ctl, EveryCommandAcceptsItsFormAndRefusesOthers) {
  // Boards 0 and 1 serve the whole table, whose rows run in order on one simulator; ids 7 and 9
  // below name no board.
  ASSERT_EQ(run({"add", "tavix:2", "--revision", "12"}), 0);
  EXPECT_EQ(out, "0\n1\n");
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // A fault count of -1 has no limit and is accepted, while -2 is refused. `clear-faults` comes
  // right after the fault rows so that the slow fault does not stay on board 0 for the later ones.
  const Case cases[] = {
      {{"list"}, 0},
      {{"add", "nosuch"}, 2},
      {{"add", "pimsa:0"}, 2},
      {{"add", "pimsa", "--revision", "300"}, 2},
      {{"signal", "0", "1", "constant", "2.5"}, 0},
      {{"signal", "0", "1", "sine", "1", "50", "0.5"}, 0},
      {{"signal", "0", "1", "square", "1", "0"}, 2},
      {{"signal", "0", "1", "noise", "0.1"}, 0},
      {{"signal", "0", "1", "loopback", "1"}, 0},
      {{"signal", "0", "1", "loopback", "2"}, 2},
      {{"signal", "0", "1", "constant", "volts"}, 2},
      {{"signal", "7", "1", "constant", "1"}, 1},
      {{"din", "0", "0", "0x0200"}, 0},
      {{"din", "0", "0"}, 2},
      {{"trigger", "0", "high"}, 0},
      {{"trigger", "0", "up"}, 2},
      {{"revision", "1", "25"}, 0},
      {{"revision", "1", "256"}, 2},
      {{"abort-reaction", "0", "short"}, 0},
      {{"abort-reaction", "0", "loud"}, 2},
      {{"fault", "0", "slow", "--delay", "5", "--count", "-1"}, 0},
      {{"fault", "0", "slow", "--count", "-2"}, 2},
      {{"clear-faults", "0"}, 0},
      {{"unpaced", "0", "on"}, 0},
      {{"unpaced", "0", "yes"}, 2},
      {{"aout", "0", "1"}, 0},
      {{"aout", "0", "2"}, 1},
      {{"dout", "0", "1"}, 0},
      {{"log", "0"}, 0},
      {{"log", "9"}, 1},
      {{"unplug", "x"}, 2},
      {{"frobnicate", "0"}, 2},
      {{}, 2},
      // a channel the board does not sample; tavix's multi-position scan reaches position 16
      {{"signal", "0", "17", "constant", "1"}, 1},
      {{"signal", "0", "16", "constant", "1"}, 0},
      {{"signal", "0", "-1", "constant", "1"}, 1},
      // a serial names one board
      {{"add", "korvel:2", "--serial", "K-1"}, 2},
      {{"add", "korvel", "--serial", "K-1"}, 0},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& w : c.args) line += w + " ";
    EXPECT_EQ(run(c.args), c.status) << line << "-> " << out;
  }
}

// Every profile the descriptions hold is a board the simulator can add; a
// profile number beyond them is refused, never served as another model.
TEST_F(Ctl, EveryProfileIsABoardAndNoOtherIs) {
  for (vsim::Profile p : vsim::all_profiles()) {
    const std::string name = vsim::profile_name(p);
    EXPECT_EQ(vsim::profile_from_name(name), p) << name;
    EXPECT_EQ(run({"add", name}), 0) << name << ": " << out;
    EXPECT_NE(vsim::ctl::help().find(name), std::string::npos) << name;
  }
  EXPECT_EQ(vsim::profile_from_name("tavx"), std::nullopt);
  // One past the last profile, as the values count from 0: with five profiles, 0 to 4 would be
  // boards and 5 refused. A wrong name gives nullopt, but a wrong number throws.
  const auto beyond = vsim::Profile(vsim::all_profiles().size());
  EXPECT_THROW(vsim::profile_name(beyond), std::out_of_range);
  EXPECT_THROW(vsim::board_type_of(beyond), std::out_of_range);
  EXPECT_THROW(vsim::signal_channels_of(beyond), std::out_of_range);
}

TEST_F(Ctl, CommandsReachTheBoard) {
  ASSERT_EQ(run({"add", "tavix"}), 0);
  ASSERT_EQ(run({"revision", "0", "33"}), 0);
  auto dev = usbkit::create_device(guid());
  // `create_device` has opened the board by itself; no `open` call comes before this.
  ASSERT_TRUE(dev->is_open());
  ASSERT_TRUE(vtest::send_command(*dev->control(), 30));
  uint8_t r[2];
  int32_t n = 2;
  ASSERT_TRUE(dev->bulk_in()->transfer(r, n));
  EXPECT_EQ(r[0], 33);

  // Prints the log first and empties it afterwards, so this output still holds the entry.
  ASSERT_EQ(run({"log", "0", "--clear"}), 0);
  // The data is printed in hex from its first byte: 00 1e is the command number, high byte first,
  // 0 * 256 + 30 = 30.
  EXPECT_NE(out.find(" control 0x40 0xb0 0 0 001e"), std::string::npos) << out;
  std::vector<vsim::LogEntry> parsed;
  ASSERT_TRUE(vsim::ctl::parse_log(out, &parsed));
  // One entry only: opening the device and reading the reply leave none.
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].command(), 30);
  ASSERT_EQ(run({"log", "0"}), 0);
  EXPECT_EQ(out, "") << "--clear emptied the log";

  ASSERT_EQ(run({"list"}), 0);
  std::vector<vsim::BoardInfo> boards;
  ASSERT_TRUE(vsim::ctl::parse_list(out, &boards));
  ASSERT_EQ(boards.size(), 1u);
  EXPECT_EQ(boards[0].path, dev->path());
}

}  // namespace
