// The board model behind the real transport and kit, on the wall clock:
// clocked scans and output scans take the time their rate says.
#include <chrono>
#include <vector>

#include "../usbkit/sim_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

class RealTime : public vtest::SimTest {
 protected:
  vsim::Options options() override { return {}; }  // the board model
  void SetUp() override {
    SimTest::SetUp();
    ASSERT_GE(add(), 0);
    dev_ = usbkit::create_device(guid());
    ASSERT_TRUE(dev_->is_open());
    ASSERT_NE(dev_->bulk_in(), nullptr);
    ASSERT_NE(dev_->bulk_out(), nullptr);
    ASSERT_NE(dev_->control(), nullptr);
  }
  void TearDown() override {
    dev_.reset();
    SimTest::TearDown();
  }

  // Scan-type command: first channel, count, points, rate, mode.
  void scan_command(uint16_t cmd, uint16_t count, uint32_t points, uint32_t rate,
                    uint16_t mode = 0x10) {
    ASSERT_TRUE(vtest::send_command(*dev_->control(), cmd,
                                    {{10, count},
                                     {44, static_cast<uint16_t>(points >> 16)},
                                     {46, static_cast<uint16_t>(points)},
                                     {48, static_cast<uint16_t>(rate >> 16)},
                                     {50, static_cast<uint16_t>(rate)},
                                     {52, mode}}));
  }

  std::unique_ptr<usbkit::Device> dev_;
};

TEST_F(RealTime, ClockedScanOfNAtFHertzTakesNOverF) {
  const uint32_t scans = 5000, freq = 10000;  // 2 channels, 0.5 s
  const auto start = Clock::now();
  scan_command(12, 2, scans, freq);
  // Read as the driver does: chunks of 2048, the last one the remainder.
  const size_t total = size_t{scans} * 2 * 2 + 2;
  std::vector<uint8_t> data(total);
  usbkit::Endpoint& in = *dev_->bulk_in();
  in.set_timeout(4000 + 2048);
  for (size_t got = 0; got < total;) {
    int32_t len = static_cast<int32_t>(std::min<size_t>(2048, total - got));
    const int32_t asked = len;
    ASSERT_TRUE(in.transfer(data.data() + got, len)) << "at byte " << got;
    ASSERT_EQ(len, asked);
    got += static_cast<size_t>(len);
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_NEAR(took, 0.5, 0.5 * 0.05);
  EXPECT_EQ(data[total - 2], 0);
  EXPECT_EQ(data[total - 1], 0);
}

TEST_F(RealTime, OutputScanTakesItsStreamAtTheRate) {
  const uint32_t points = 450, rate = 900;  // 0.5 s
  const auto start = Clock::now();
  scan_command(15, 1, points, rate);
  std::vector<uint8_t> stream(size_t{points} * 2, 0x80);
  usbkit::Endpoint& out = *dev_->bulk_out();
  out.set_timeout(4000 + 2 * 1000);
  int32_t len = static_cast<int32_t>(stream.size());
  ASSERT_TRUE(out.transfer(stream.data(), len));
  ASSERT_EQ(len, static_cast<int32_t>(stream.size()));
  uint8_t report[2] = {0xEE, 0xEE};
  int32_t n = 2;
  usbkit::Endpoint& in = *dev_->bulk_in();
  in.set_timeout(4000 + 2 * 2 * 2048);
  ASSERT_TRUE(in.transfer(report, n));
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(n, 2);
  EXPECT_EQ(report[0], 0);
  EXPECT_EQ(report[1], 0);
  EXPECT_NEAR(took, 0.5, 0.5 * 0.05);
}

}  // namespace

// The board's zero-length answer to an abort request, left unread, is
// unread data like any other: the next command drops it, and its reply is
// the next thing a read gets.
TEST_F(RealTime, UnreadAbortAnswerIsDroppedByTheNextCommand) {
  scan_command(12, 1, 1024, 10000, 0x2010);  // one whole background transfer
  usbkit::Endpoint& in = *dev_->bulk_in();
  in.set_timeout(4000 + 2048);
  std::vector<uint8_t> data(2048);
  int32_t len = 2048;
  ASSERT_TRUE(in.transfer(data.data(), len));
  ASSERT_EQ(len, 2048);
  usbkit::ControlEndpoint& c = *dev_->control();
  c.req_code = 0xB1;
  int32_t none = 0;
  ASSERT_TRUE(c.transfer(nullptr, none));
  ASSERT_TRUE(vtest::send_command(c, 30));
  uint8_t reply[2] = {0xEE, 0xEE};
  len = 2;
  ASSERT_TRUE(in.transfer(reply, len));
  EXPECT_EQ(len, 2);
  EXPECT_EQ(reply[0], 20);  // the firmware revision
}
