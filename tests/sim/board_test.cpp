// The board model behind the kit: what survives a restart of the simulator.
#include "../usbkit/sim_fixture.h"

namespace {

using vsim::Profile;

class Board : public vtest::SimTest {
 protected:
  vsim::Options options() override {
    vsim::Options o;  // the board model, memory files in a folder of our own
    o.state_dir = dir_ + "/keep";
    return o;
  }
  void open_board() {
    dev = usbkit::create_device(guid());
    ASSERT_TRUE(dev->open(0));
    in = usbkit::make_bulk_endpoint(dev->handle(), dev->endpoints()[1]);
    ctl = usbkit::make_control_endpoint(dev->handle(), dev->endpoints()[0]);
    ASSERT_TRUE(in && ctl);
    in->set_timeout(4004);
  }
  // Command then its little-endian reply of n bytes; empty on failure.
  std::vector<uint8_t> ask(uint16_t cmd, std::initializer_list<std::pair<size_t, uint16_t>> w,
                           int32_t n) {
    if (!vtest::send_command(*ctl, cmd, w)) return {};
    std::vector<uint8_t> r(static_cast<size_t>(n));
    if (!in->transfer(r.data(), n) || n != static_cast<int32_t>(r.size())) return {};
    return r;
  }
  static uint16_t le(const std::vector<uint8_t>& r, size_t i) {
    return static_cast<uint16_t>(r.at(i) | r.at(i + 1) << 8);
  }

  std::unique_ptr<usbkit::Device> dev;
  std::unique_ptr<usbkit::Endpoint> in;
  std::unique_ptr<usbkit::ControlEndpoint> ctl;
};

TEST_F(Board, MemoryAndIdentifierSurviveARestart) {
  ASSERT_GE(add(), 0);
  open_board();
  // tavix acknowledges every write-type command with a 2-byte status
  ASSERT_EQ(le(ask(1, {{2, 0x1234}}, 2), 0), 0);
  ASSERT_EQ(le(ask(21, {{2, 0xBEEF}, {4, 0x0005}}, 2), 0), 0);
  ASSERT_EQ(le(ask(24, {{2, 0x5A5A}, {4, 0x0306}}, 2), 0), 0);  // word 3 of sensor 3

  dev.reset();
  in.reset();
  ctl.reset();
  sim.reset();
  sim = vsim::Simulator::start(options());
  ASSERT_NE(sim, nullptr);
  ASSERT_GE(add(), 0);
  open_board();
  EXPECT_EQ(le(ask(0, {}, 2), 0), 0x1234);
  auto user = ask(22, {{4, 0x0005}}, 4);
  ASSERT_EQ(user.size(), 4u);
  EXPECT_EQ(le(user, 0), 0xBEEF);
  EXPECT_EQ(le(user, 2), 0);
  auto sensor = ask(23, {{4, 0x0306}}, 4);
  ASSERT_EQ(sensor.size(), 4u);
  EXPECT_EQ(le(sensor, 0), 0x5A5A);
  auto other = ask(22, {{4, 0x0006}}, 4);
  ASSERT_EQ(other.size(), 4u);
  EXPECT_NE(le(other, 0), 0xBEEF) << "only the word written changed";
}

TEST_F(Board, MalformedCommandsGetStatus31AndTheBoardGoesOn) {
  ASSERT_GE(add(), 0);
  open_board();
  auto unknown = ask(99, {}, 2);
  ASSERT_EQ(unknown.size(), 2u);
  EXPECT_EQ(le(unknown, 0), 31) << "unknown command: acknowledged with 31";
  ctl->req_code = 0xB0;
  uint8_t shortblock[10] = {0, 37};
  int32_t len = 10;
  ASSERT_TRUE(ctl->transfer(shortblock, len));
  std::vector<uint8_t> r(4);
  int32_t n = 4;
  ASSERT_TRUE(in->transfer(r.data(), n));
  EXPECT_EQ(le(r, 2), 31) << "a short block of command 37: its reply carries 31";
  auto rev = ask(30, {}, 2);
  ASSERT_EQ(rev.size(), 2u);
  EXPECT_EQ(rev[0], 20);
}

// During a paced scan the board reads a streaming connection's requests
// with its next transfer: an abort of the queued reads is still answered
// within about one transfer (10 ms here), and the reads end cancelled.
TEST_F(Board, AbortOfQueuedReadsDuringAPacedScanIsAnsweredWithinATransfer) {
  ASSERT_GE(add(), 0);
  open_board();
  // Two channels at 50000 Hz in the background: a 2048-byte transfer every 10.24 ms.
  const auto sent_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(vtest::send_command(
      *ctl, 12, {{10, 2}, {44, 0x7FFF}, {46, 0xFFFF}, {48, 0}, {50, 50000}, {52, 0x2010}}));
  constexpr int kReads = 8;
  std::vector<uint8_t> storage(kReads * 2048);
  std::vector<usbkit::Transfer*> reads;
  for (int i = 0; i < kReads; ++i) reads.push_back(in->begin_read(&storage[i * 2048], 2048));
  for (int i = 0; i < 2; ++i) {
    int32_t n = 0;
    ASSERT_TRUE(in->wait(reads[i], 2000));
    ASSERT_TRUE(in->finish(reads[i], n));
    EXPECT_EQ(n, 2048);
  }
  using ms = std::chrono::duration<double, std::milli>;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(in->abort_pipe());
  EXPECT_LT(ms(std::chrono::steady_clock::now() - t0).count(), 200)
      << "the abort waited for the queued reads";
  // Reads whose data the board sent before it saw the abort complete, as on
  // a bus: those that fell due before the abort was asked (none, unless a
  // loaded machine held this thread up) and one within the transfer the
  // abort may take. All later ones end cancelled.
  const int may_complete = static_cast<int>(ms(t0 - sent_at).count() / 10.24) - 2 + 1;
  int completed = 0;
  bool cancelled = false;
  for (int i = 2; i < kReads; ++i) {
    int32_t n = 0;
    ASSERT_TRUE(in->wait(reads[i], 2000));
    if (in->finish(reads[i], n)) {
      EXPECT_FALSE(cancelled) << "read " << i << " completed after an earlier one was cancelled";
      EXPECT_EQ(n, 2048);
      ++completed;
    } else {
      cancelled = true;
      EXPECT_EQ(in->last_error(), usbkit::kErrorCancelled);
    }
  }
  EXPECT_LE(completed, may_complete) << "queued reads were served after the abort";
}

}  // namespace
