// The control commands as `vantrel-sim ctl` passes them, on an in-process
// simulator with the board model.
#include <optional>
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
  ASSERT_EQ(run({"add", "tavix:2", "--revision", "12"}), 0);
  EXPECT_EQ(out, "0\n1\n");
  struct Case {
    std::vector<std::string> args;
    int status;
  };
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
      {{"quirks", "0", "--keeps-unread", "--scans-times", "16", "--takes-any-bulk-out"}, 0},
      {{"quirks", "0"}, 0},
      {{"raw-stream", "0", "off"}, 0},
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

// The quirks and the raw stream: every bad argument is answered with its
// reason, and nothing of it reaches the board.
TEST_F(Ctl, QuirksAndRawStreamSayWhatIsWrong) {
  ASSERT_EQ(run({"add", "tavix"}), 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {{"quirks", "0", "--scans-times", "0"}, 2, "--scans-times takes N from 1 to 16, not '0'"},
      {{"quirks", "0", "--scans-times", "17"}, 2, "--scans-times takes N from 1 to 16, not '17'"},
      {{"quirks", "0", "--scans-times", "-1"}, 2, "not '-1'"},
      {{"quirks", "0", "--scans-times", "two"}, 2, "not 'two'"},
      {{"quirks", "0", "--keeps-unread", "--scans-times"},
       2,
       "--scans-times takes N from 1 to 16\n"},
      {{"quirks", "0", "--keep-unread"}, 2, "quirks: unknown quirk '--keep-unread'"},
      {{"quirks", "0", "keeps-unread"}, 2, "quirks: unknown quirk 'keeps-unread'"},
      {{"quirks", "1"}, 1, "quirks: no board 1"},
      {{"quirks"}, 2, "quirks: needs a board ID"},
      {{"raw-stream", "0", "yes"}, 2, "raw-stream: on or off"},
      {{"raw-stream", "0"}, 2, "raw-stream: wrong arguments"},
      {{"raw-stream", "0", "on", "off"}, 2, "raw-stream: wrong arguments"},
      {{"raw-stream", "3", "on"}, 1, "raw-stream: no board 3"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& w : c.args) line += w + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(run(c.args), c.status) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
  EXPECT_FALSE(sim->set_quirks(0, vsim::Quirks{.scans_times = 0}));
  EXPECT_FALSE(sim->set_quirks(0, vsim::Quirks{.scans_times = 17}));
  EXPECT_TRUE(sim->log(0).empty()) << "nothing reached the board";
}

class CtlOnABoard : public Ctl {
 protected:
  void SetUp() override {
    Ctl::SetUp();
    ASSERT_EQ(run({"add", "tavix"}), 0);
    dev = usbkit::create_device(guid());
    ASSERT_TRUE(dev->is_open());
    ctl = dev->control();
    in = dev->bulk_in();
    out_ep = dev->bulk_out();
    in->set_timeout(300);
    out_ep->set_timeout(300);
    // The Control API in the same text, as Windows tests speak it ("ping"
    // is the daemon's own).
    client = vsim::connect_text([this](const std::vector<std::string>& a, std::string* o) {
      return a == std::vector<std::string>{"ping"} ? 0 : vsim::ctl::execute(*sim, a, *o);
    });
    ASSERT_NE(client, nullptr);
  }
  // The sizes of the transfers a background scan of `scans` single-channel
  // scans brings, read 2048 bytes at a time until one times out.
  std::vector<int32_t> scan_transfers(uint32_t scans) {
    EXPECT_TRUE(vtest::send_command(*ctl, 12,
                                    {{10, 1},
                                     {44, uint16_t(scans >> 16)},
                                     {46, uint16_t(scans)},
                                     {48, 1},
                                     {50, 0x86A0},  // 100000 Hz
                                     {52, 0x2010}}));
    std::vector<int32_t> sizes;
    std::vector<uint8_t> b(2048);
    for (int32_t n = 2048; sizes.size() < 64 && in->transfer(b.data(), n); n = 2048)
      sizes.push_back(n);
    return sizes;
  }
  std::unique_ptr<vsim::Control> client;
  std::unique_ptr<usbkit::Device> dev;
  usbkit::ControlEndpoint* ctl = nullptr;
  usbkit::Endpoint *in = nullptr, *out_ep = nullptr;
};

// What a scan brings with each quirk: the tail kept back, more scans than
// asked; `quirks ID` alone gives the model back. The client's set_quirks
// says the same.
TEST_F(CtlOnABoard, QuirksChangeWhatAScanBrings) {
  struct Case {
    std::vector<std::vector<std::string>> commands;
    std::optional<vsim::Quirks> by_client;
    uint32_t scans;
    std::vector<int32_t> transfers;
  };
  const Case cases[] = {
      {{}, {}, 1536, {2048, 1024}},
      {{{"quirks", "0", "--keeps-the-tail"}}, {}, 1536, {2048}},
      {{{"quirks", "0", "--scans-times", "3"}}, {}, 1024, {2048, 2048, 2048}},
      {{{"quirks", "0", "--scans-times", "3", "--keeps-the-tail"}},
       {},
       1536,
       {2048, 2048, 2048, 2048}},
      {{{"quirks", "0", "--keeps-the-tail"}, {"quirks", "0"}}, {}, 1536, {2048, 1024}},
      {{}, vsim::Quirks{.keeps_the_tail = true, .scans_times = 3}, 1536, {2048, 2048, 2048, 2048}},
      {{}, vsim::Quirks{.scans_times = 2}, 1536, {2048, 2048, 2048}},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& cmd : c.commands) {
      for (const auto& w : cmd) line += w + " ";
      line += "; ";
      ASSERT_EQ(run(cmd), 0) << out;
    }
    if (c.by_client) {
      line += "set_quirks";
      ASSERT_TRUE(client->set_quirks(0, *c.by_client));
    }
    SCOPED_TRACE(line);
    EXPECT_EQ(scan_transfers(c.scans), c.transfers);
    ASSERT_EQ(run({"quirks", "0"}), 0);
  }
}

// A reply the host left unread goes at the next command, unless the board
// keeps it; bulk OUT data nobody expects are never taken, unless the board
// takes them all. Set through the client.
TEST_F(CtlOnABoard, QuirksOfRepliesAndBulkOut) {
  for (const bool quirk : {false, true}) {
    SCOPED_TRACE(quirk ? "with the quirks" : "the model");
    ASSERT_TRUE(
        client->set_quirks(0, vsim::Quirks{.keeps_unread = quirk, .takes_any_bulk_out = quirk}));
    ASSERT_EQ(run({"revision", "0", "20"}), 0);
    ASSERT_TRUE(vtest::send_command(*ctl, 30));
    ASSERT_EQ(run({"revision", "0", "33"}), 0);
    ASSERT_TRUE(vtest::send_command(*ctl, 30));
    uint8_t r[2] = {};
    int32_t n = 2;
    ASSERT_TRUE(in->transfer(r, n));
    EXPECT_EQ(r[0], quirk ? 20 : 33);
    n = 2;
    if (quirk) {
      ASSERT_TRUE(in->transfer(r, n)) << "the second reply waits behind";
    }
    uint8_t data[16] = {1, 2, 3};
    int32_t len = 16;
    EXPECT_EQ(out_ep->transfer(data, len), quirk);
    EXPECT_EQ(len, quirk ? 16 : 0);
    ASSERT_EQ(run({"log", "0", "--clear"}), 0);
    EXPECT_EQ(out.find(" bulk-out 01020300000000000000000000000000\n") != std::string::npos, quirk)
        << out;
  }
}

// The raw stream: a 16-bit counter as fast as the host reads, until off
// (on through the client, off by the command).
TEST_F(CtlOnABoard, RawStreamCountsUntilOff) {
  ASSERT_TRUE(client->set_raw_stream(0, true));
  uint8_t b[8] = {};
  int32_t n = 8;
  ASSERT_TRUE(in->transfer(b, n));
  EXPECT_EQ(n, 8);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b[2 * i] | b[2 * i + 1] << 8, i) << "word " << i;
  ASSERT_EQ(run({"raw-stream", "0", "off"}), 0);
  n = 8;
  EXPECT_FALSE(in->transfer(b, n)) << "nothing streams once off";
}

}  // namespace
