// Several boards on one emulated bus through the libusb backend.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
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

// Board 1 of three is unplugged and plugged in again (a new address) while
// board 0 runs a background scan: board 1's calls fail until USB_ResetPort
// reopens it, then read its own value; board 0's scan loses no sample and
// board 2 answers throughout.
TEST_F(UsbBoard, ABoardReplugsWhileAnotherScans) {
  start(vsim::Profile::Tavix, 3);
  for (int i = 0; i < 3; ++i) constant(0, 0.5 + i, i);
  sim_->set_unpaced(ids_[0], false);
  U gains[16] = {};
  uint32_t hz = 10000;
  constexpr uint32_t kScans = 20000;
  ASSERT_EQ(fn<ScanFn>("Ainscan")(0, 0, 1, 1, gains, kScans, &hz, kScan | kBackground, nullptr, 1,
                                  bt_, 0),
            0);
  std::vector<U> all, buf(4096);
  U ended = 0;
  auto drain = [&] {
    uint32_t n = static_cast<uint32_t>(buf.size());
    ASSERT_EQ(fn<BuffFn>("Ainscan_buff")(buf.data(), &n, &ended, 0, bt_, 0), 0);
    all.insert(all.end(), buf.begin(), buf.begin() + n);
  };
  U code = 0;
  for (U b : {1, 2}) ASSERT_EQ(ain(&code, 0, b), 0) << b;  // both open
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  drain();
  ASSERT_TRUE(bridge_->replug(1));
  EXPECT_NE(ain(&code, 0, 1), 0);
  EXPECT_EQ(fn<S (*)(U, U)>("_Z13USB_ResetPorttt")(bt_, 1), 0);
  for (U b : {1, 2}) {
    ASSERT_EQ(ain(&code, 0, b), 0) << b;
    EXPECT_EQ(code, code_of(0.5 + b)) << b;
  }
  const auto t0 = Clock::now();
  while (!ended && Clock::now() - t0 < std::chrono::seconds(10)) {
    drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(ended, 1);
  ASSERT_EQ(all.size(), kScans);
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], code_of(0.5)) << i;
}

struct Layout {
  const char* name;
  std::vector<vsim::BoardSpec> boards;
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

vsim::BoardSpec board(vsim::Profile p, const char* serial = "") {
  vsim::BoardSpec s;
  s.profile = p;
  s.serial = serial;
  return s;
}

class UsbLayouts : public UsbBoard, public ::testing::WithParamInterface<Layout> {};

// Every call reaches the board it names, whatever was opened before: each
// board reads its own constant, and its command log holds its own calls
// only. The boards of each profile are numbered in port order.
TEST_P(UsbLayouts, EachCallReachesTheBoardItNames) {
  const std::vector<vsim::BoardSpec>& specs = GetParam().boards;
  start_boards(specs);
  std::map<vsim::Profile, void*> libs{{specs[0].profile, lib_}};
  std::map<vsim::Profile, std::vector<size_t>> numbered;  // board number -> index in specs
  for (size_t i = 0; i < specs.size(); ++i) {
    numbered[specs[i].profile].push_back(i);
    constant(0, 0.5 + static_cast<double>(i), static_cast<int>(i));
    if (libs.count(specs[i].profile) == 0) {
      void* l = dlopen(vtest::driver_path(vsim::profile_name(specs[i].profile)).c_str(),
                       RTLD_NOW | RTLD_LOCAL);
      ASSERT_NE(l, nullptr) << dlerror();
      libs[specs[i].profile] = l;
    }
  }
  for (auto& [p, l] : libs) {
    auto nb = reinterpret_cast<NbFn>(dlsym(l, "Get_Nb_Cartes"));
    ASSERT_NE(nb, nullptr);
    EXPECT_EQ(nb(), static_cast<S>(numbered[p].size())) << vsim::profile_name(p);
  }
  for (int id : ids_) sim_->clear_log(id);
  std::vector<std::vector<U>> want(specs.size());
  for (int round = 0; round < 3; ++round) {
    for (auto& [p, l] : libs) {
      auto ainf = reinterpret_cast<S (*)(float*, U, U, U, U, U, U)>(dlsym(l, "Ainf"));
      auto devices = reinterpret_cast<DevFn>(dlsym(l, "Get_devices"));
      for (size_t n = 0; n < numbered[p].size(); ++n) {
        const size_t i = numbered[p][n];
        SCOPED_TRACE(std::string(vsim::profile_name(p)) + " board " + std::to_string(n));
        float volts = 0;
        ASSERT_EQ(ainf(&volts, 0, 0, 0, 0, vsim::board_type_of(p), static_cast<U>(n)), 0);
        EXPECT_NEAR(volts, 0.5 + static_cast<double>(i), 0.01);
        S count = 0, id = 0;
        char path[261] = {};
        EXPECT_EQ(devices(&count, path, &id, vsim::board_type_of(p), static_cast<U>(n)), 0);
        EXPECT_EQ(std::string(path), "usb:1-" + std::to_string(i + 1));
        want[i].insert(want[i].end(), {3, 0});
      }
    }
  }
  for (size_t i = 0; i < specs.size(); ++i)
    EXPECT_EQ(commands(static_cast<int>(i)), want[i]) << "simulator board " << i;
  for (auto& [p, l] : libs)
    if (l != lib_) dlclose(l);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, UsbLayouts,
    ::testing::Values(Layout{"two_tavix_one_serial",
                             {board(vsim::Profile::Tavix, "twin"),
                              board(vsim::Profile::Tavix, "twin")}},
                      Layout{"tavix_pimsa_tavix",
                             {board(vsim::Profile::Tavix), board(vsim::Profile::Pimsa),
                              board(vsim::Profile::Tavix)}}),
    [](const ::testing::TestParamInfo<Layout>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace lutest
