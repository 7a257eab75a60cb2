// Background scans: the acquisition thread, the sample ring, StopScan and
// the retrieval calls.
#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <thread>

#include "acq_fixture.h"
#include "child.h"
#include "resources.h"

namespace acqtest {
namespace {

using vsim::Profile;
using Clock = std::chrono::steady_clock;

class Background : public Board {
 protected:
  // Background Ainscan of `cc` channels from `fc`, the ring sized by `row`.
  S start_scan(U fc, U cc, uint32_t scans, uint32_t hz, U row = 0, const char* call = "Ainscan") {
    return scan(call, 0, fc, row ? row : cc, cc, gains_, scans, hz, kScan | kBackground, nullptr);
  }
  // Drains until `wanted` samples came or the thread ended.
  std::vector<U> drain(uint32_t wanted, S* status = nullptr) {
    std::vector<U> all;
    std::vector<U> buf(1000);
    U ended = 0;
    while (all.size() < wanted) {
      uint32_t n = std::min<uint32_t>(1000, wanted - static_cast<uint32_t>(all.size()));
      const S s = read_codes(buf.data(), &n, &ended, 0);
      all.insert(all.end(), buf.begin(), buf.begin() + n);
      if (s != 0 || ended) {
        if (status) *status = s;
        break;
      }
    }
    return all;
  }
  void wait_available(uint32_t samples) {
    const auto t0 = Clock::now();
    uint32_t avail = 0;
    U ended = 0;
    while (elapsed_ms(t0) < 5000) {
      ASSERT_EQ(test_buff(&avail, &ended), 0);
      if (avail >= samples) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "only " << avail << " samples arrived";
  }
};

TEST_F(Background, SamplesArriveInOrderAndComplete) {
  start();
  constant(3, 1.0);
  constant(4, -3.0);
  constexpr uint32_t kScans = 8192;  // 16 transfers
  ASSERT_EQ(start_scan(3, 2, kScans, 100000), 0);
  const std::vector<U> all = drain(2 * kScans);
  ASSERT_EQ(all.size(), 2 * kScans);
  for (size_t i = 0; i < all.size(); ++i)
    ASSERT_EQ(all[i], i % 2 == 0 ? code_of(1.0) : code_of(-3.0)) << i;
  EXPECT_EQ(commands(), std::vector<U>{12});
  EXPECT_EQ(stop(), 0);
}

// A board that streams more than the scan asked for overflows the ring,
// which holds exactly the scan: the thread ends with 24 and tells the board.
TEST_F(Background, RingNeverDrainedEndsWith24) {
  start(Profile::Korvel, /*unpaced=*/true, 1, {.scans_times = 4});
  ASSERT_EQ(start_scan(0, 1, 1536, 10000), 0);  // a ring of 3072 bytes
  const auto t0 = Clock::now();
  uint32_t avail = 7;
  U ended = 0;
  S s = 0;
  while ((s = test_buff(&avail, &ended)) == 0 && elapsed_ms(t0) < 3000)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(s, 24);
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(avail, 0u);
  EXPECT_EQ(abort_requests(), 1);  // the thread's
  EXPECT_EQ(stop(), 0);
}

// A background scan of limited length ends with its last transfer, short or
// full: every sample is delivered, also after the thread has ended, and the
// scan ends with status 0 at once, not after a transfer time-out. Under one
// transfer of data a background scan is refused.
struct SizeCase {
  const char* name;
  U channels;
  uint32_t scans;
  S start;  // the scan call's status
};
const SizeCase kSizes[] = {
    {"whole transfers", 2, 2048, 0},     // 8192 bytes: 4 full transfers
    {"one sample over", 1, 4097, 0},     // 8194 bytes: the last transfer has 2
    {"one sample short", 1, 4095, 0},    // 8190 bytes: the last has 2046
    {"one transfer", 1, 1024, 0},        // 2048 bytes
    {"many transfers", 2, 60000, 0},     // 240000 bytes: 117 full and 384 bytes
    {"three channels", 3, 1001, 0},      // 6006 bytes: 2 full and 1910 bytes
    {"one scan only", 2, 1, 90},         // 4 bytes
    {"under one transfer", 1, 1000, 90}  // 2000 bytes
};

class ScanEnd : public Background, public ::testing::WithParamInterface<Profile> {};

TEST_P(ScanEnd, EverySampleOfEverySizeComesAndTheScanEndsWithZero) {
  start(GetParam());
  U expected[3] = {};  // each channel's code, as the board converts it
  for (U ch = 0; ch < 3; ++ch) {
    constant(ch, 0.75 * ch - 1.0);
    ASSERT_EQ(ACQ_CALL(Ain)(&expected[ch], ch, 0, 0, 0, bt_, 0), 0);
  }
  for (const SizeCase& c : kSizes) {
    SCOPED_TRACE(c.name);
    for (const auto& b : sim_->list())
      if (b.present) sim_->clear_log(b.id);
    const auto t0 = Clock::now();
    ASSERT_EQ(start_scan(0, c.channels, c.scans, 1000), c.start);
    if (c.start != 0) {
      EXPECT_TRUE(commands().empty()) << "nothing is sent for a refused scan";
      continue;
    }
    const uint32_t total = c.channels * c.scans;
    // Give the thread time to end before the last samples are taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    S status = -1;
    const std::vector<U> all = drain(total, &status);
    EXPECT_LT(elapsed_ms(t0), 3000u) << "no transfer time-out at the end";
    ASSERT_EQ(all.size(), total);
    for (size_t i = 0; i < all.size(); ++i)
      ASSERT_EQ(all[i], expected[i % c.channels]) << "sample " << i;
    uint32_t avail = 7;
    U ended = 0;
    EXPECT_EQ(test_buff(&avail, &ended), 210) << "ended with status 0";
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(avail, 0u);
    U buf[4];
    uint32_t n = 4;
    EXPECT_EQ(read_codes(buf, &n, &ended, -1), 210);
    EXPECT_EQ(commands(), std::vector<U>{12});
    EXPECT_EQ(abort_requests(), 0) << "the scan ended by itself";
    U code = 0;
    EXPECT_EQ(ain(&code), 0) << "the board is free without StopScan";
    EXPECT_EQ(code, expected[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(Acq, ScanEnd,
                         ::testing::Values(Profile::Tavix, Profile::Korvel, Profile::Lundra,
                                           Profile::Pimsa),
                         [](const auto& i) { return std::string(vsim::profile_name(i.param)); });

// A ring of nearly 4 GiB holds memory for what waits in it, not for what
// passed: 64 MiB streamed and drained as they come leave the process at
// most a few MiB above the samples waiting, every sample intact; at the
// scan's end, and at StopScan, the memory goes back.
TEST_F(Background, TheLargestRingHoldsOnlyWhatWaits) {
  start(Profile::Tavix, /*unpaced=*/true);
  constant(0, 1.0);
  U expected = 0;
  ASSERT_EQ(ain(&expected), 0);
  std::vector<U> buf(1u << 20, 1);
  constexpr long kMarginKib = 8 * 1024;
  constexpr uint32_t kScans = 32u << 20;
  const long before = vtest::resident_kib();
  // 2 x 63 x 32 Mi bytes of ring: the largest row that still fits 32 bits.
  ASSERT_EQ(start_scan(0, 1, kScans, 100000, 63), 0);
  uint64_t seen = 0, wrong = 0;
  long excess = 0;  // resident growth beyond the samples waiting
  U ended = 0;
  S s = 0;
  while (seen < kScans && s == 0) {
    uint32_t n = static_cast<uint32_t>(buf.size());
    s = read_codes(buf.data(), &n, &ended, 2000);
    for (uint32_t i = 0; i < n; ++i) wrong += buf[i] != expected;
    seen += n;
    // Memory first: the samples waiting can only grow until Test_buff.
    const long rss = vtest::resident_kib();
    uint32_t avail = 0;
    if (test_buff(&avail, &ended) == 0)
      excess = std::max(excess, rss - before - static_cast<long>(avail / 512));
  }
  EXPECT_EQ(s, 0);
  EXPECT_EQ(seen, kScans);
  EXPECT_EQ(wrong, 0u);
  const long after_end = vtest::resident_kib() - before;

  ASSERT_EQ(start_scan(0, 1, 0x7FFFFFFFu, 100000), 0);
  wait_available(8u << 20);
  const long waiting = vtest::resident_kib() - before;
  EXPECT_EQ(stop(), 0);
  const long after_stop = vtest::resident_kib() - before;
  if (vtest::kResidentMemoryTells) {
    EXPECT_LE(excess, kMarginKib);
    EXPECT_LE(after_end, kMarginKib) << "after the last sample was taken";
    EXPECT_GE(waiting, 16 * 1024) << "16 MiB waiting";
    EXPECT_LE(after_stop, kMarginKib) << "after StopScan";
  }
}

struct StopCase {
  const char* name;
  Profile profile;
  vsim::AbortReaction reaction;
  S stop_status, after;  // StopScan's result; what the retrieval calls answer then
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopScanTest : public Background, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopScanTest, EndsTheThreadAsTheProfileSays) {
  const StopCase& c = GetParam();
  start(c.profile, /*unpaced=*/false);
  ASSERT_TRUE(sim_->set_abort_reaction(id_, c.reaction));
  ASSERT_EQ(start_scan(0, 2, 1000000, 10000), 0);
  wait_available(1024);
  uint32_t avail = 0;
  U ended = 1;
  ASSERT_EQ(test_buff(&avail, &ended), 0);
  EXPECT_EQ(ended, 0);
  EXPECT_GE(avail, 1024u);
  const auto t0 = Clock::now();
  EXPECT_EQ(stop(), c.stop_status);
  EXPECT_LT(elapsed_ms(t0), 1000u);
  EXPECT_EQ(abort_requests(), 1);
  avail = 7;
  EXPECT_EQ(test_buff(&avail, &ended), c.after);
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(avail, 0u);
  U buf[4];
  uint32_t n = 4;
  EXPECT_EQ(read_codes(buf, &n, &ended, -1), c.after);
  // The board is free again for guarded calls.
  U code = 0;
  EXPECT_EQ(ACQ_CALL(Ain)(&code, 0, 0, 0, 0, bt_, 0), 0);
}

const StopCase kStops[] = {
    {"TavixZeroLength", Profile::Tavix, vsim::AbortReaction::ZeroLength, 0, 210},
    {"KorvelZeroLength", Profile::Korvel, vsim::AbortReaction::ZeroLength, 46, 46},
    {"KorvelShortTransfer", Profile::Korvel, vsim::AbortReaction::ShortTransfer, 46, 46},
};
INSTANTIATE_TEST_SUITE_P(Acq, StopScanTest, ::testing::ValuesIn(kStops),
                         [](const auto& i) { return std::string(i.param.name); });

// A scan that failed on its own (the IN endpoint stalled, the port dropped)
// before anybody noticed: StopScan, called first, answers the failure, and
// the retrieval calls keep answering it; never the clean end (210).
struct FailCase {
  const char* name;
  vsim::Fault fault;
};
const FailCase kFails[] = {{"stall", vsim::Fault::StallIn}, {"port drop", vsim::Fault::PortDrop}};

class FailedScan : public Background, public ::testing::WithParamInterface<Profile> {};

TEST_P(FailedScan, StopScanAndRetrievalReportTheFailure) {
  for (const FailCase& c : kFails) {
    SCOPED_TRACE(c.name);
    start(GetParam(), /*unpaced=*/false);
    ASSERT_EQ(start_scan(0, 2, 1000000, 1000), 0);
    wait_available(1024);
    ASSERT_TRUE(sim_->inject_fault(id_, vsim::FaultSpec{c.fault}));
    // The thread ends with the failure of its reads, unnoticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(stop(), -35);
    uint32_t avail = 7;
    U ended = 0;
    EXPECT_EQ(test_buff(&avail, &ended), -35);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(avail, 0u);
    U buf[4];
    uint32_t n = 4;
    EXPECT_EQ(read_codes(buf, &n, &ended, -1), -35);
    TearDown();
  }
}

INSTANTIATE_TEST_SUITE_P(Acq, FailedScan,
                         ::testing::Values(Profile::Tavix, Profile::Korvel, Profile::Lundra,
                                           Profile::Pimsa),
                         [](const auto& i) { return std::string(vsim::profile_name(i.param)); });

// StopScan from another thread while a retrieval call waits, on a board
// that answers the abort with a short transfer (46 where the profile does
// not take it as the end). A limited wait returns 0 with the samples it got
// and `ended` 1, the status comes with the next call; a wait without a limit
// returns the status with its samples; the converting calls return it with
// samples either way.
struct WaitCase {
  const char* name;
  bool converting;
  int32_t timeout;
  S status;  // with the samples
};
const WaitCase kWaits[] = {
    {"codes, limited", false, 3000, 0},
    {"codes, without limit", false, 0, 46},
    {"values, limited", true, 3000, 46},
    {"values, without limit", true, 0, 46},
};

class StopWhileWaiting : public Background, public ::testing::WithParamInterface<Profile> {};

TEST_P(StopWhileWaiting, LimitedWaitsGiveTheStatusOnTheNextCall) {
  for (const WaitCase& c : kWaits) {
    SCOPED_TRACE(c.name);
    start(GetParam(), /*unpaced=*/false);
    ASSERT_TRUE(sim_->set_abort_reaction(id_, vsim::AbortReaction::ShortTransfer));
    const uint32_t hz = 1000;
    ASSERT_EQ(start_scan(0, 2, 1000000, hz, 0, c.converting ? "Ainfscan" : "Ainscan"), 0);
    std::vector<U> codes(100000);
    std::vector<float> values(codes.size());
    auto waiting = std::async(std::launch::async, [&] {
      uint32_t n = static_cast<uint32_t>(codes.size());
      U ended = 0;
      const S s = c.converting ? ACQ_CALL(Ainfscan_buff)(0, 2, gains_, values.data(), &n, &hz,
                                                         &ended, c.timeout, bt_, 0)
                               : read_codes(codes.data(), &n, &ended, c.timeout);
      return std::make_tuple(s, n, ended);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(stop(), 46);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    const auto [s, n, ended] = waiting.get();
    EXPECT_EQ(s, c.status);
    EXPECT_GE(n, 2048u) << "the samples that came";
    EXPECT_EQ(ended, 1);
    U buf[4];
    uint32_t more = 4;
    U ended2 = 0;
    EXPECT_EQ(read_codes(buf, &more, &ended2, 1000), 46) << "the next call";
    TearDown();
  }
}

INSTANTIATE_TEST_SUITE_P(Acq, StopWhileWaiting,
                         ::testing::Values(Profile::Korvel, Profile::Lundra, Profile::Pimsa),
                         [](const auto& i) { return std::string(vsim::profile_name(i.param)); });

TEST_F(Background, StopScanWithoutThreadAbortsAndAnswersTheRequest) {
  start();
  EXPECT_EQ(stop(), 200);  // not opened by this process yet
  U code = 0;
  ASSERT_EQ(ACQ_CALL(Ain)(&code, 0, 0, 0, 0, bt_, 0), 0);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(abort_requests(), 1);
  EXPECT_EQ(ACQ_CALL(StopScan)(0, bt_, 5), 200);  // no context for that board
}

// StopScan after a scan that sent its last byte: the board has nothing to
// end, and the next command does not wait out the clearing of an answer
// that never comes (50 ms before).
TEST_F(Background, CommandAfterStoppingAnEndedScanDoesNotWait) {
  start(Profile::Tavix, /*unpaced=*/true);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(start_scan(0, 2, 4096, 1000), 0);
    S status = -1;
    ASSERT_EQ(drain(2 * 4096, &status).size(), 2u * 4096);
    ASSERT_EQ(stop(), 0);
    const auto t0 = Clock::now();
    U code = 0;
    ASSERT_EQ(ain(&code), 0);
    EXPECT_LT(elapsed_ms(t0), 40u) << "round " << round;
  }
  EXPECT_EQ(abort_requests(), 3);
}

// A board that keeps the rest of its scan after the last whole transfer:
// the thread's wait times out (-35), the retrieval calls say so; StopScan
// after that has no thread left and answers its abort request.
TEST_F(Background, TimedOutThreadStopsWithZero) {
  start(Profile::Tavix, /*unpaced=*/true, 1, {.keeps_the_tail = true});
  ASSERT_EQ(start_scan(0, 1, 1536, 10000), 0);
  std::vector<U> all = drain(1024);
  EXPECT_EQ(all.size(), 1024u);
  const auto t0 = Clock::now();
  uint32_t avail = 0;
  U ended = 0;
  S s = 0;
  while ((s = test_buff(&avail, &ended)) == 0 && elapsed_ms(t0) < 9000)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(s, -35);
  EXPECT_GE(elapsed_ms(t0), 5000u);  // 1 x 2048 + 4000 ms after the last transfer
  EXPECT_EQ(stop(), 0);
  // Nobody read the board's answer to that abort request: the next command
  // still gets its own reply.
  EXPECT_EQ(ain(), 0);
}

TEST_F(Background, DeadlineReturnsWhatArrived) {
  start(Profile::Tavix, /*unpaced=*/false);
  ASSERT_EQ(start_scan(0, 1, 10000000, 100000), 0);
  std::vector<U> buf(1000000);
  uint32_t n = 1000000;
  U ended = 1;
  const auto t0 = Clock::now();
  EXPECT_EQ(read_codes(buf.data(), &n, &ended, 300), 0);
  const uint32_t ms = elapsed_ms(t0);
  EXPECT_GE(ms, 299u);
  EXPECT_LT(ms, 600u);
  EXPECT_GT(n, 10000u);  // 100000 samples/s for 300 ms, in transfers of 1024
  EXPECT_LT(n, 60000u);
  EXPECT_EQ(n % 1024, 0u);
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(stop(), 0);
}

// Mended: a retrieval call with no time limit, asking for more samples than
// the scan will bring, returns when the thread ends: what it got, and the
// thread's status.
TEST_F(Background, UnlimitedWaitEndsWithTheThread) {
  start(Profile::Tavix, /*unpaced=*/false);
  ASSERT_EQ(start_scan(0, 1, 1000000, 10000), 0);
  std::vector<U> buf(1000000);
  auto waiting = std::async(std::launch::async, [&] {
    uint32_t n = 1000000;
    U ended = 0;
    const S s = read_codes(buf.data(), &n, &ended, 0);
    return std::make_tuple(s, n, ended);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(stop(), 0);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  const auto [s, n, ended] = waiting.get();
  EXPECT_EQ(s, 0);
  EXPECT_GE(n, 2048u);
  EXPECT_EQ(ended, 1);
}

TEST_F(Background, ConvertedRetrievalKeepsTheChannelSequence) {
  start();
  constant(4, 1.0);
  constant(5, -2.0);
  const uint32_t hz = 1000;
  ASSERT_EQ(start_scan(4, 2, 4096, hz, 0, "Ainfscan"), 0);
  auto read = [&] {
    float v[3] = {};
    uint32_t n = 3;
    U ended = 0;
    EXPECT_EQ(ACQ_CALL(Ainfscan_buff)(4, 2, gains_, v, &n, &hz, &ended, 2000, bt_, 0), 0);
    EXPECT_EQ(n, 3u);
    return std::vector<float>(v, v + 3);
  };
  const auto a = read(), b = read();
  EXPECT_NEAR(a[0], 1.0f, 1e-3);
  EXPECT_NEAR(a[1], -2.0f, 1e-3);
  EXPECT_NEAR(a[2], 1.0f, 1e-3);
  EXPECT_NEAR(b[0], -2.0f, 1e-3);
  EXPECT_NEAR(b[1], 1.0f, 1e-3);
  EXPECT_NEAR(b[2], -2.0f, 1e-3);
  EXPECT_EQ(stop(), 0);
}

TEST_F(Background, RetrievalArgumentsAndMissingScan) {
  start();
  U buf[4];
  uint32_t n = 0;
  U ended = 7;
  EXPECT_EQ(ACQ_CALL(Ainscan_buff)(buf, &n, &ended, 0, bt_, 99), 0);  // count 0: nothing to do
  n = 4;
  EXPECT_EQ(read_codes(nullptr, &n, &ended, 0), 51);
  EXPECT_EQ(ACQ_CALL(Ainscan_buff)(buf, &n, &ended, 0, bt_, 99), 212);  // no such board
  EXPECT_EQ(read_codes(buf, &n, &ended, 0), 212);                       // not opened yet
  U code = 0;
  ASSERT_EQ(ACQ_CALL(Ain)(&code, 0, 0, 0, 0, bt_, 0), 0);
  EXPECT_EQ(read_codes(buf, &n, &ended, 0), 210);  // never started
  float v[4];
  uint32_t hz = 0;
  EXPECT_EQ(ACQ_CALL(Ainfscan_buff)(0, 1, gains_, v, &n, &hz, &ended, 0, bt_, 0), 12);
  uint32_t avail = 7;
  EXPECT_EQ(test_buff(&avail, &ended), 210);
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(avail, 0u);
}

// While the thread holds the board guard, guarded calls of the process wait
// for it and fail with the guard's time-out.
TEST_F(Background, ThreadHoldsTheBoardGuard) {
  start(Profile::Tavix, /*unpaced=*/false);
  ASSERT_EQ(start_scan(0, 1, 1000000, 10000), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  U code = 0;
  EXPECT_EQ(ACQ_CALL(Ain)(&code, 0, 0, 0, 0, bt_, 0), 206);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(ACQ_CALL(Ain)(&code, 0, 0, 0, 0, bt_, 0), 0);
}

// Another process enumerates again: this process's next guarded call stops
// the acquisition (the thread sits in a long transfer wait, so the abort
// flag is not enough and its end is forced after 5000 ms), and succeeds:
// the forced end left the board guard released.
TEST_F(Background, ReenumerationElsewhereStopsTheScan) {
  start(Profile::Tavix, /*unpaced=*/false, /*boards=*/2);
  ASSERT_EQ(start_scan(0, 1, 1000000, 10), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  vtest::Child helper;
  ASSERT_TRUE(helper.start(ACQ_HELPER, {vtest::driver_path("tavix"), "300", "1"}));
  EXPECT_EQ(helper.read_line(20000), "0") << "its reset of board 1";
  ASSERT_EQ(helper.wait(10000), 0);
  const auto t0 = Clock::now();
  U code = 0;
  EXPECT_EQ(ACQ_CALL(Ain)(&code, 0, 0, 0, 0, bt_, 0), 0);
  EXPECT_LT(elapsed_ms(t0), 6500u);
  uint32_t avail = 7;
  U ended = 0;
  EXPECT_EQ(test_buff(&avail, &ended), 210);
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(ACQ_CALL(Ain)(&code, 0, 0, 0, 0, bt_, 0), 0);
}

// The starting call hands its board guard to the acquisition thread: a call
// made the moment the start returns waits for it and gets the guard's
// time-out, and the scan goes on untouched. Four boards at once, as the
// window without the hand-over is narrow.
TEST_F(Background, CallRightAfterTheStartWaitsForTheThreadsGuard) {
  constexpr int kBoards = 4;
  start(Profile::Tavix, /*unpaced=*/false, kBoards);
  auto din = ACQ_CALL(Din);
  S started[kBoards], served[kBoards];
  std::vector<std::thread> callers;
  for (int b = 0; b < kBoards; ++b)
    callers.emplace_back([&, b] {
      started[b] = scan("Ainscan", 0, 0, 1, 1, gains_, 1000000, 10000, kScan | kBackground, nullptr,
                        static_cast<U>(b));
      U value = 0;
      served[b] = din(&value, 0, 0, bt_, static_cast<U>(b));
    });
  for (auto& t : callers) t.join();
  std::vector<vsim::BoardInfo> boards;  // in the driver's order
  for (const vsim::BoardInfo& b : sim_->list())
    if (b.present) boards.push_back(b);
  ASSERT_EQ(boards.size(), size_t{kBoards});
  for (int b = 0; b < kBoards; ++b) {
    SCOPED_TRACE("board " + std::to_string(b));
    EXPECT_EQ(started[b], 0);
    EXPECT_EQ(served[b], 206);
    uint32_t avail = 0;
    U ended = 1;
    EXPECT_EQ(ACQ_CALL(Test_buff)(&avail, &ended, 0, bt_, static_cast<U>(b)), 0);
    EXPECT_EQ(ended, 0);
    std::vector<U> sent;
    for (const auto& e : sim_->log(boards[size_t(b)].id))
      if (e.kind == vsim::LogEntry::Kind::Control && e.request == 0xB0) sent.push_back(e.command());
    EXPECT_EQ(sent, std::vector<U>{12});
    EXPECT_EQ(ACQ_CALL(StopScan)(0, bt_, static_cast<U>(b)), 0);
  }
}

struct AbortCase {
  const char* name;
  Profile profile;
  bool keeps_unread;
};
void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.name; }

class AfterAnAbort : public Background, public ::testing::WithParamInterface<AbortCase> {};

// A thread that ended by time-out (the board sent its last whole transfer and
// kept the rest) is stopped: the abort request's reply, an empty transfer,
// finds no read waiting for it. The next command, and the next
// background scan, work all the same.
TEST_P(AfterAnAbort, TheNextCommandGetsItsOwnReply) {
  const AbortCase& c = GetParam();
  start(c.profile, /*unpaced=*/true, 1, {.keeps_unread = c.keeps_unread, .keeps_the_tail = true});
  constant(0, 2.5);
  U expected = 0, code = 0;
  ASSERT_EQ(ain(&expected), 0);
  ASSERT_EQ(start_scan(0, 1, 1536, 10000), 0);
  EXPECT_EQ(drain(1024).size(), 1024u);
  const auto t0 = Clock::now();
  uint32_t avail = 0;
  U ended = 0;
  S s = 0;
  while ((s = test_buff(&avail, &ended)) == 0 && elapsed_ms(t0) < 9000)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(s, -35);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(abort_requests(), 1);
  EXPECT_EQ(ain(&code), 0);
  EXPECT_EQ(code, expected);

  ASSERT_EQ(start_scan(0, 1, 1000000, 10000), 0);
  wait_available(1024);
  stop();
  EXPECT_EQ(ain(&code), 0);
  EXPECT_EQ(code, expected);
}

const AbortCase kAborts[] = {
    {"Tavix", Profile::Tavix, false},
    {"Korvel", Profile::Korvel, false},
    {"Lundra", Profile::Lundra, false},
    {"Pimsa", Profile::Pimsa, false},
    {"TavixKeepsUnread", Profile::Tavix, true},
    {"KorvelKeepsUnread", Profile::Korvel, true},
    {"LundraKeepsUnread", Profile::Lundra, true},
    {"PimsaKeepsUnread", Profile::Pimsa, true},
};
INSTANTIATE_TEST_SUITE_P(Acq, AfterAnAbort, ::testing::ValuesIn(kAborts),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace acqtest
