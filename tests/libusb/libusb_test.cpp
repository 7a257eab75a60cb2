// Driver calls through the libusb backend, end to end, against simulated
// boards on an emulated USB bus.
#include <thread>

#include "libusb_fixture.h"

namespace lutest {
namespace {

TEST_F(UsbBoard, SingleConversionReachesTheBoardThroughUsbfs) {
  start();
  EXPECT_EQ(fn<NbFn>("Get_Nb_Cartes")(), 1);
  constant(2, 1.5);
  U code = 0;
  ASSERT_EQ(ain(&code, 2), 0);
  EXPECT_EQ(code, code_of(1.5));
  EXPECT_EQ(commands(), std::vector<U>{3});
  EXPECT_GT(bridge_->count(USBDEVFS_SUBMITURB), 0);
  S count = 0, id = 0;
  char path[261] = {};
  ASSERT_EQ(fn<DevFn>("Get_devices")(&count, path, &id, bt_, 0), 0);
  EXPECT_STREQ(path, "usb:1-1");
}

}  // namespace
}  // namespace lutest

namespace lutest {
namespace {

using Clock = std::chrono::steady_clock;

S background(U fc, U cc, uint32_t scans, uint32_t hz, UsbBoard& t) {
  U gains[16] = {};
  uint32_t f = hz;
  return t.fn<ScanFn>("Ainscan")(0, fc, cc, cc, gains, scans, &f, kScan | kBackground, nullptr, 1,
                                 t.bt_, 0);
}

class UsbCalls : public UsbBoard {
 public:
  using UsbBoard::bt_;
  using UsbBoard::fn;
};

TEST_F(UsbCalls, BlockingScanFillsTheMatrix) {
  start();
  constant(0, 0.5);
  constant(1, -1.25);
  U gains[16] = {};
  uint32_t f = 100000;
  std::vector<U> m(2 * 3000, 0xEEEE);
  ASSERT_EQ(fn<ScanFn>("Ainscan")(0, 0, 2, 2, gains, 3000, &f, kScan, m.data(), 1, bt_, 0), 0);
  for (size_t i = 0; i < m.size(); ++i) ASSERT_EQ(m[i], i % 2 ? code_of(-1.25) : code_of(0.5)) << i;
}

// 64 reads stay queued through usbfs; every sample arrives, in order.
TEST_F(UsbCalls, BackgroundScanOf122880SamplesArrivesSampleBySample) {
  start();
  constant(0, -4.5);
  constant(1, 2.0);
  constexpr uint32_t kScans = 61440;  // 120 transfers of 2048 bytes
  ASSERT_EQ(background(0, 2, kScans, 100000, *this), 0);
  std::vector<U> all;
  std::vector<U> buf(4096);
  U ended = 0;
  const auto t0 = Clock::now();
  while (all.size() < 2 * kScans && Clock::now() - t0 < std::chrono::seconds(30)) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(buf.size(), 2 * kScans - all.size()));
    const S s = fn<BuffFn>("Ainscan_buff")(buf.data(), &n, &ended, 0, bt_, 0);
    ASSERT_EQ(s, 0) << all.size();
    all.insert(all.end(), buf.begin(), buf.begin() + n);
    if (ended) break;
  }
  ASSERT_EQ(all.size(), 2 * kScans);
  for (size_t i = 0; i < all.size(); ++i)
    ASSERT_EQ(all[i], i % 2 ? code_of(2.0) : code_of(-4.5)) << i;
  EXPECT_EQ(fn<StopFn>("StopScan")(0, bt_, 0), 0);
  EXPECT_GE(bridge_->count(USBDEVFS_SUBMITURB), 58);
}

// A scan that does not fill its last transfer: the board's short last URB
// ends it at once with 0, and every sample comes, the last ones after the end.
TEST_F(UsbCalls, BackgroundScanWithAShortLastTransferEndsWithZero) {
  start();
  constant(0, 1.5);
  constant(1, -0.5);
  constexpr uint32_t kScans = 60000;  // 117 transfers of 2048 bytes and 384 bytes
  const auto t0 = Clock::now();
  ASSERT_EQ(background(0, 2, kScans, 100000, *this), 0);
  std::vector<U> all;
  std::vector<U> buf(4096);
  U ended = 0;
  while (!ended && Clock::now() - t0 < std::chrono::seconds(30)) {
    uint32_t n = static_cast<uint32_t>(buf.size());
    const S s = fn<BuffFn>("Ainscan_buff")(buf.data(), &n, &ended, 0, bt_, 0);
    ASSERT_EQ(s, 0) << all.size();
    all.insert(all.end(), buf.begin(), buf.begin() + n);
  }
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5)) << "no transfer time-out at the end";
  ASSERT_EQ(all.size(), 2 * kScans);
  for (size_t i = 0; i < all.size(); ++i)
    ASSERT_EQ(all[i], i % 2 ? code_of(-0.5) : code_of(1.5)) << i;
  uint32_t avail = 7;
  EXPECT_EQ(fn<TestBuffFn>("Test_buff")(&avail, &ended, 0, bt_, 0), 210);
  EXPECT_EQ(avail, 0u);
}

TEST_F(UsbCalls, OutputScanDigitalMemoryAndCalibration) {
  start();
  const U table[] = {0x1234, 0x5678, 0x9ABC};
  uint32_t hz = 500;
  ASSERT_EQ(fn<OutScanFn>("Aoutscan")(0, 0, 1, 1, 3, &hz, 0, kScan, 0, table, 0, bt_, 0), 0);
  std::vector<uint8_t> out;
  for (const auto& e : sim_->log(ids_[0]))
    if (e.kind == vsim::LogEntry::Kind::BulkOut)
      out.insert(out.end(), e.data.begin(), e.data.end());
  EXPECT_EQ(out, (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}));

  ASSERT_EQ(fn<S (*)(U, U, U, U, U)>("Dout")(0x5A, 0, 0, bt_, 0), 0);
  EXPECT_EQ(sim_->digital_output(ids_[0], 0), 0x5A);
  ASSERT_TRUE(sim_->set_digital_inputs(ids_[0], 0, 0x3C));
  U din = 0;
  ASSERT_EQ(fn<S (*)(U*, U, U, U, U)>("Din")(&din, 0, 0, bt_, 0), 0);
  EXPECT_EQ(din & 0xFF, 0x3C);

  ASSERT_EQ(fn<S (*)(U, U, U, U, U)>("User_WriteEep")(0x0A0B, 5, 0, bt_, 0), 0);
  U v = 0;
  ASSERT_EQ(fn<S (*)(U*, U, U, U, U)>("User_ReadEep")(&v, 5, 0, bt_, 0), 0);
  EXPECT_EQ(v, 0x0A0B);

  // The trim resets the board (port reset through usbfs) and converges.
  // Inputs a few potentiometer steps (2 mV) from the targets: each step is
  // 100 conversions, and through the emulated bus the 125 steps from 0 V
  // to 0.25 V took 60-120 s.
  constant(1, 0.003);
  constant(0, 0.245);
  const int resets = bridge_->count(USBDEVFS_RESET);
  ASSERT_EQ(fn<S (*)(U, U, U, U, float, U, U)>("Calibrage_An")(4, 0, 0, 0, 0.25f, bt_, 0), 0);
  EXPECT_GT(bridge_->count(USBDEVFS_RESET), resets);
  U code = 0;
  EXPECT_EQ(ain(&code), 0);
  // Channel 0 now reads the target within one step.
  EXPECT_NEAR(code, code_of(0.25), 7);
}

TEST_F(UsbCalls, StopScanAndF10EndScans) {
  start();
  // A paced background scan stopped early.
  sim_->set_unpaced(ids_[0], false);
  ASSERT_EQ(background(0, 1, 1000000, 10000, *this), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto t0 = Clock::now();
  EXPECT_EQ(fn<StopFn>("StopScan")(0, bt_, 0), 0);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
  U code = 0;
  EXPECT_EQ(ain(&code), 0);

  // F10 during a blocking scan: -3, the board gets the abort request.
  U gains[16] = {};
  uint32_t f = 1000;
  std::vector<U> m(20000);
  std::thread presser([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    vplat::key_press(vplat::Key::F10);
  });
  EXPECT_EQ(fn<ScanFn>("Ainscan")(0, 0, 1, 1, gains, 20000, &f, kScan, m.data(), 1, bt_, 0), -3);
  presser.join();
  int aborts = 0;
  for (const auto& e : sim_->log(ids_[0]))
    aborts += e.kind == vsim::LogEntry::Kind::Control && e.request == 0xB1;
  EXPECT_GE(aborts, 2);
  vplat::key_reset();
  EXPECT_EQ(ain(&code), 0);
}

}  // namespace
}  // namespace lutest
