// Several boards on one emulated bus through the libusb backend.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "libusb_fixture.h"

namespace lutest {
namespace {

using Clock = std::chrono::steady_clock;

// Ends the test process when `done` is not set within `seconds`: a hang
// would otherwise only end with ctest's time-out, without a word.
class Watchdog {
 public:
  Watchdog(int seconds, const char* what)
      : t_([this, seconds, what] {
          std::unique_lock<std::mutex> l(mu_);
          if (!cv_.wait_for(l, std::chrono::seconds(seconds), [this] { return done_; })) {
            std::fprintf(stderr, "FAILED: %s did not end within %d s (a deadlock)\n", what,
                         seconds);
            std::fflush(stderr);
            std::_Exit(1);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> g(mu_);
      done_ = true;
    }
    cv_.notify_all();
    t_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread t_;
};

// Two threads open board 1 at the same time while board 0 completes
// transfers all the while: the thread that loses the race gives its libusb
// handle back, and that must not wait for libusb's event lock while the
// event thread waits for the backend.
TEST_F(UsbBoard, TwoThreadsOpeningOneBoardWhileAnotherCompletesDoNotHang) {
  start(vsim::Profile::Tavix, 2, false);
  auto a = usbkit::create_device(vsim::interface_guid_of(vsim::Profile::Tavix));
  ASSERT_TRUE(a->is_open());
  ASSERT_EQ(a->path(), "usb:1-1");
  usbkit::Endpoint* in = a->bulk_in();
  ASSERT_NE(in, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> completed{0};
  std::thread churn([&] {
    std::vector<uint8_t> bufs(4 * 512);
    while (!stop.load()) {
      usbkit::Transfer* t[4];
      for (int i = 0; i < 4; ++i) t[i] = in->begin_read(bufs.data() + 512 * i, 512);
      in->abort_pipe();
      for (auto* x : t) {
        int32_t len = 512;
        if (x != nullptr) in->finish(x, len);
        completed.fetch_add(1);
      }
    }
  });
  Watchdog dog(30, "opening board 1 from two threads");
  int opened = 0;
  for (int round = 0; round < 40; ++round) {
    std::atomic<int> ready{0};
    usbkit::Handle h[2] = {usbkit::kInvalidHandle, usbkit::kInvalidHandle};
    std::thread t[2];
    for (int i = 0; i < 2; ++i)
      t[i] = std::thread([&, i] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        h[i] = usbkit::open_device_path("usb:1-2");
      });
    for (auto& x : t) x.join();
    for (auto x : h) {
      opened += x != usbkit::kInvalidHandle;
      if (x != usbkit::kInvalidHandle) usbkit::close_handle(x);
    }
  }
  stop.store(true);
  churn.join();
  EXPECT_EQ(opened, 80);
  EXPECT_GT(completed.load(), 0);
}

}  // namespace
}  // namespace lutest
