// Two processes on one emulated board. Each opens the device itself (umockdev
// serves the helper process through the same test bed), claims the
// interface only while it has transfers on it, and the board guard decides
// which process talks to the board.
#include <thread>

#include "libusb_fixture.h"

namespace lutest {
namespace {

using Clock = std::chrono::steady_clock;

using UsbSharing = UsbBoardAt3V;

// One after the other under the per-call lock: the second process claims the
// interface as soon as the first has let it go, and both read the board.
TEST_F(UsbSharing, TwoProcessesTakeTurns) {
  fn<S (*)(uint8_t)>("Set_Verrouillage_Type")(1);
  Helper child(vsim::Profile::Tavix, 1);
  ASSERT_TRUE(child.running());
  const int claims = bridge_->count(USBDEVFS_CLAIMINTERFACE);
  U code = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(ain(&code), 0);
      EXPECT_EQ(code, code_of(3.0));
    }
    const Helper::Ains r = child.ain(10);
    EXPECT_EQ(r.ok, 10) << child.errors();
    EXPECT_EQ(r.code, code_of(3.0));
    // Idle, neither process keeps the interface.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(bridge_->claimed(0));
  }
  // Each turn took the interface again.
  EXPECT_GE(bridge_->count(USBDEVFS_CLAIMINTERFACE) - claims, 4);
}

// Both at once under the per-call lock: a call that finds the other process
// in the middle of one gets 202, every other call succeeds with the board's
// value; no call fails because the other still held the interface.
TEST_F(UsbSharing, TwoProcessesAtOnceGetTheBoardOrLocked) {
  fn<S (*)(uint8_t)>("Set_Verrouillage_Type")(1);
  Helper child(vsim::Profile::Tavix, 1);
  ASSERT_TRUE(child.running());
  ASSERT_EQ(child.ain(1).ok, 1);  // loaded and the board open
  // The child calls every 2 ms; this process calls as often while it runs.
  constexpr int kCalls = 200;
  child.ask("ain " + std::to_string(kCalls) + " 2");
  int ok = 0, locked = 0;
  U code = 0;
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < std::chrono::milliseconds(kCalls * 2)) {
    const S s = ain(&code);
    if (s == 0) {
      ++ok;
      EXPECT_EQ(code, code_of(3.0));
    } else {
      ASSERT_EQ(s, 202) << "after " << ok << " calls";
      ++locked;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const Helper::Ains r = child.ains();
  EXPECT_EQ(r.failed, 0) << "last failure " << r.last_failure << "; " << child.errors();
  EXPECT_EQ(r.ok + r.locked, kCalls);
  EXPECT_GT(r.ok, 0);
  EXPECT_GT(ok, 0);
  EXPECT_EQ(r.code, code_of(3.0));
}

// The rule beneath the guard: while this process holds the interface (reads
// queued through the kit, no guard involved), the other process's call
// retries its claim for 1 s and fails with busy (43); once the reads are
// gone and the claim has lapsed, the same call works.
TEST_F(UsbSharing, AClaimHeldByAnotherProcessGivesBusyAfterOneSecond) {
  Helper child(vsim::Profile::Tavix, 0);
  ASSERT_TRUE(child.running());
  // The child's board context is open, and its claim has lapsed.
  ASSERT_EQ(child.ain(1).ok, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  auto dev = usbkit::create_device(vsim::interface_guid_of(vsim::Profile::Tavix));
  ASSERT_TRUE(dev->is_open());
  usbkit::Endpoint* in = dev->bulk_in();
  ASSERT_NE(in, nullptr);
  // The child's command makes the board answer into the first read; the
  // others stay queued and keep the claim.
  std::vector<uint8_t> bufs(4 * 2048);
  std::vector<usbkit::Transfer*> reads;
  for (int i = 0; i < 4; ++i) {
    reads.push_back(in->begin_read(bufs.data() + 2048 * i, 2048));
    ASSERT_NE(reads.back(), nullptr);
  }
  const Helper::Ains busy = child.ain(1);
  EXPECT_EQ(busy.failed, 1);
  EXPECT_EQ(busy.last_failure, 43) << child.errors();
  EXPECT_GE(busy.ms, 1000);
  EXPECT_LT(busy.ms, 3500);

  in->abort_pipe();
  for (auto* t : reads) {
    int32_t len = 2048;
    in->finish(t, len);
  }
  const Helper::Ains after = child.ain(1);
  EXPECT_EQ(after.ok, 1) << "status " << after.last_failure << "; " << child.errors();
  EXPECT_EQ(after.code, code_of(3.0));
}

}  // namespace
}  // namespace lutest
