// The board model behind the real transport and kit, on the wall clock:
// clocked scans and output scans take the time their rate says.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <vantrel/sim.h>
#include <vantrel/usbkit.h>
#include <vantrel/usbkit_wire.h>

namespace {

using Clock = std::chrono::steady_clock;

class RealTime : public testing::Test {
 protected:
  void SetUp() override {
    const std::string ns = "fwrt-" + std::to_string(::getpid()) + "-" +
                           testing::UnitTest::GetInstance()->current_test_info()->name();
    ::setenv("VANTREL_NAMESPACE", ns.c_str(), 1);
    dir_ = usbkit::wire::runtime_dir();
    sim_ = vsim::Simulator::start();
    ASSERT_NE(sim_, nullptr);
    ASSERT_GE(sim_->add_board(vsim::BoardSpec{}), 0);
    dev_ = usbkit::create_device(vsim::interface_guid_of(vsim::Profile::Tavix));
    ASSERT_TRUE(dev_->is_open());
    ASSERT_NE(dev_->bulk_in(), nullptr);
    ASSERT_NE(dev_->bulk_out(), nullptr);
    ASSERT_NE(dev_->control(), nullptr);
  }
  void TearDown() override {
    dev_.reset();
    sim_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void command(const uint8_t (&block)[60]) {
    usbkit::ControlEndpoint& c = *dev_->control();
    c.target = usbkit::ControlEndpoint::Target::Device;
    c.req_type = usbkit::ControlEndpoint::ReqType::Vendor;
    c.direction = usbkit::ControlEndpoint::Direction::ToDevice;
    c.req_code = 0xB0;
    c.value = 0;
    c.index = 0;
    c.set_timeout(4060);
    uint8_t copy[60];
    std::copy(std::begin(block), std::end(block), copy);
    int32_t len = 60;
    ASSERT_TRUE(c.transfer(copy, len));
    ASSERT_EQ(len, 60);
  }
  // Scan-type block: first channel, count, points, rate, mode.
  static void scan_block(uint8_t (&b)[60], uint16_t cmd, uint16_t count, uint32_t points, uint32_t rate) {
    auto put = [&](size_t off, uint16_t v) {
      b[off] = static_cast<uint8_t>(v >> 8);
      b[off + 1] = static_cast<uint8_t>(v & 0xFF);
    };
    put(0, cmd);
    put(10, count);
    put(44, static_cast<uint16_t>(points >> 16));
    put(46, static_cast<uint16_t>(points));
    put(48, static_cast<uint16_t>(rate >> 16));
    put(50, static_cast<uint16_t>(rate));
    put(52, 0x10);
  }

  std::string dir_;
  std::unique_ptr<vsim::Simulator> sim_;
  std::unique_ptr<usbkit::Device> dev_;
};

TEST_F(RealTime, ClockedScanOfNAtFHertzTakesNOverF) {
  const uint32_t scans = 5000, freq = 10000;  // 2 channels, 0.5 s
  uint8_t block[60] = {};
  scan_block(block, 12, 2, scans, freq);
  const auto start = Clock::now();
  command(block);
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
  uint8_t block[60] = {};
  scan_block(block, 15, 1, points, rate);
  const auto start = Clock::now();
  command(block);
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
