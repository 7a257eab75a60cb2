// The trigger wait (digital edges, analog levels, Escape), the trigger event
// it raises on every path, and the callback registry.
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "board_fixture.h"

namespace iotest {
namespace {

using namespace std::chrono_literals;

// Records each callback the library makes, so the tests can check that a trigger wait raises one
// event however it ends. A wait that must block runs on a second thread while the test moves the
// line, changes the signal or presses Escape. The callbacks are plain function pointers and cannot
// reach the fixture, so the records go to a global vector guarded by a lock and emptied before
// each test. The same recorders then check which registration gets an event.
struct Raised {
  int32_t event, board_type, board;
  uint64_t user;
  uint64_t outcome;
  char who;
};
std::mutex g_lock;
std::vector<Raised> g_raised;

// Each Who makes a function with its own address, so several recorders can be registered and told
// apart. The outcome is copied out of args during the call, so nothing here depends on args
// afterwards.
template <char Who>
void record(int32_t event, int32_t board_type, int32_t board, uint64_t user, void* args) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_raised.push_back({event, board_type, board, user, *static_cast<uint64_t*>(args), Who});
}
// Returns a copy made under the lock, so a test can inspect it without holding the lock.
std::vector<Raised> raised() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_raised;
}

class TriggerTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here.
    if (HasFatalFailure()) return;
    std::lock_guard<std::mutex> hold(g_lock);
    g_raised.clear();
  }
  // Catch-all recorder with user value 42.
  void listen() { ASSERT_EQ(x.EventCallBack__Set(type(), 0, 0xFFFF, &record<'*'>, 42), 0); }
  // The size check comes first, both to catch an event raised twice and to guard r[0].
  void expect_one_event(uint64_t outcome) {
    const auto r = raised();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].event, 2);
    EXPECT_EQ(r[0].board_type, type());
    EXPECT_EQ(r[0].board, 0);
    EXPECT_EQ(r[0].user, 42u);
    EXPECT_EQ(r[0].outcome, outcome);
  }
  std::future<int16_t> wait_async(uint16_t mode) {
    // The async policy forces a separate thread. With the default policy the call might be
    // deferred until get(), and wait_for would then never report a timeout. The future's
    // destructor waits for the call, so each test has to let its wait end.
    return std::async(std::launch::async, [this, mode] { return x.Tst_trigger(mode, type(), 0); });
  }
  // The 150 ms also give the wait time to read the present level before the test changes it.
  static bool still_waiting(std::future<int16_t>& f) {
    return f.wait_for(150ms) == std::future_status::timeout;
  }
  void line(bool high) { ASSERT_TRUE(sim_->set_trigger_line(board_, high)); }
  static void forget() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_raised.clear();
  }
};

TEST_P(TriggerTest, ModesThatNameNoConditionGive15) {
  listen();
  // Mode 0 is refused without touching the board, while 0x0003 below costs one port read before
  // the same 15.
  EXPECT_EQ(x.Tst_trigger(0, type(), 0), 15);
  EXPECT_TRUE(blocks().empty());
  expect_one_event(0);

  forget();
  EXPECT_EQ(x.Tst_trigger(0x0003, type(), 0), 15);
  const auto b = blocks();
  ASSERT_EQ(b.size(), 1u);  // one read of the trigger port
  EXPECT_EQ(word(b[0], 0), 10);
  EXPECT_EQ(word(b[0], 4), is(kPimsa) ? 1 : 0);
  expect_one_event(0);
}

TEST_P(TriggerTest, RisingEdgeFromALowLine) {
  listen();
  line(false);
  auto f = wait_async(0x0008);
  ASSERT_TRUE(still_waiting(f));
  line(true);
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), 0);
  expect_one_event(0);
}

TEST_P(TriggerTest, RisingEdgeFromAHighLineNeedsTheFallFirst) {
  listen();
  line(true);
  auto f = wait_async(0x0008);
  ASSERT_TRUE(still_waiting(f));
  // The line stays low through the next 150 ms check. Raising it at once could hide the fall
  // between two reads of the port.
  line(false);
  ASSERT_TRUE(still_waiting(f));
  line(true);
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), 0);
  expect_one_event(0);
}

TEST_P(TriggerTest, FallingEdge) {
  listen();
  line(false);
  auto f = wait_async(0x0004);
  ASSERT_TRUE(still_waiting(f));
  // From a low line the wait needs the rise before a fall can count, so this change must not end
  // it.
  line(true);
  ASSERT_TRUE(still_waiting(f));
  line(false);
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), 0);
  expect_one_event(0);
}

TEST_P(TriggerTest, LineThatStaysHighWaitsUntilEscape) {
  listen();
  line(true);
  auto f = wait_async(0x0008);
  ASSERT_TRUE(still_waiting(f));
  vplat::key_press(vplat::Key::Escape);
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), -1);
  // Outcome 8 is the mode bit that was still being waited for; a wait that is met reports 0.
  expect_one_event(8);
}

TEST_P(TriggerTest, AnalogLevelAlreadyMetEndsAfterOneConversion) {
  listen();
  ASSERT_EQ(x.SetTriggerAD(3, 2.5f, 0, type(), 0), 0);
  constant(3, 3.0);
  sim_->clear_log(board_);
  // 3.0 V is already above the 2.5 V level, so a single conversion of channel 3 settles it. The
  // full mode word travels in the block at byte 52.
  EXPECT_EQ(x.Tst_trigger(0x4200, type(), 0), 0);
  const auto b = blocks();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(word(b[0], 0), 3);
  EXPECT_EQ(word(b[0], 8), 3);
  EXPECT_EQ(word(b[0], 12), 0);
  EXPECT_EQ(word(b[0], 52), 0x4200);
  expect_one_event(0);
}

TEST_P(TriggerTest, FallingLevelWaitsForTheSignalAndEscapeEndsIt) {
  listen();
  ASSERT_EQ(x.SetTriggerAD(1, 2.5f, 0, type(), 0), 0);
  constant(1, 3.0);
  auto f = wait_async(0x4100);
  // 0x4100 waits for the signal to drop under the level: 3.0 V keeps it waiting, 2.0 V ends it.
  ASSERT_TRUE(still_waiting(f));
  constant(1, 2.0);
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), 0);
  expect_one_event(0);

  forget();
  constant(1, 3.0);
  auto g = wait_async(0x4100);
  ASSERT_TRUE(still_waiting(g));
  vplat::key_press(vplat::Key::Escape);
  ASSERT_EQ(g.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(g.get(), -1);
  // Just the level bit is reported; the 0x4000 in the mode is left out.
  expect_one_event(0x100);
}

TEST_P(TriggerTest, TriggerChannelPastTheLimitFailsTheFirstConversion) {
  listen();
  // Channel 16 is accepted here and refused with 5 only when the wait tries to convert it, before
  // any block is sent.
  ASSERT_EQ(x.SetTriggerAD(16, 1.0f, 0, type(), 0), 0);
  EXPECT_EQ(x.Tst_trigger(0x0200, type(), 0), 5);
  EXPECT_TRUE(blocks().empty());
  expect_one_event(0x200);
}

TEST_P(TriggerTest, FailedFirstReadsEndTheWaitWithTheirStatus) {
  listen();
  fault(vsim::Fault::ShortReply);
  EXPECT_EQ(x.Tst_trigger(0x0008, type(), 0), 46);
  expect_one_event(0);  // a digital wait that never started

  forget();
  ASSERT_EQ(x.SetTriggerAD(0, 1.0f, 0, type(), 0), 0);
  fault(vsim::Fault::ShortReply);
  EXPECT_EQ(x.Tst_trigger(0x0200, type(), 0), 46);
  expect_one_event(0x200);  // an analog one carries its level bit
}

TEST_P(TriggerTest, SettingsAreKeptAndShownInTheConfiguration) {
  ASSERT_EQ(x.SetTriggerAD(3, 2.5f, 0, type(), 0), 0);
  uint16_t ch = 0;
  float level = 0;
  ASSERT_EQ(x.GetTriggerAD(&ch, &level, 0, type(), 0), 0);
  EXPECT_EQ(ch, 3);
  // 2.5 is exact in binary, so an exact comparison holds.
  EXPECT_EQ(level, 2.5f);
  EXPECT_EQ(x.GetTriggerAD(&ch, nullptr, 0, type(), 0), 51);
  uint8_t conf[514] = {};
  ASSERT_EQ(x.Get_Conf(conf), 0);
  // The channel is stored low byte first, unlike the words in the command blocks. The level is
  // copied out with memcpy because a float pointer into a byte buffer may be misaligned.
  EXPECT_EQ(conf[476] | conf[477] << 8, 3);
  float stored = 0;
  std::memcpy(&stored, conf + 482, 4);
  EXPECT_EQ(stored, 2.5f);
}

TEST_P(TriggerTest, RangeCallsWaitForTheTriggerTheirModeNames) {
  uint16_t gains[16] = {};
  uint16_t codes[2] = {};
  float values[2] = {};
  // Ainv ignores the analog trigger bits: no conversion before its block.
  ASSERT_EQ(x.SetTriggerAD(0, 100.0f, 0, type(), 0), 0);
  // The level of 100 is far out of the signal's reach, so a call that did wait would show
  // conversions (3) before its 36.
  ASSERT_EQ(x.Ainv(codes, 0, 2, gains, 0x0200, 0, type(), 0), 0);
  EXPECT_EQ(commands(), std::vector<uint16_t>{36});

  // Ainfv waits for the level: met at once here.
  ASSERT_EQ(x.SetTriggerAD(0, -100.0f, 0, type(), 0), 0);
  sim_->clear_log(board_);
  ASSERT_EQ(x.Ainfv(values, 0, 2, gains, 0x0200, 0, type(), 0), 0);
  EXPECT_EQ(commands(), (std::vector<uint16_t>{3, 36}));

  // A digital edge holds the block back until the line rises.
  line(false);
  sim_->clear_log(board_);
  auto f = std::async(std::launch::async,
                      [&] { return x.Ainv(codes, 0, 2, gains, 0x0008, 0, type(), 0); });
  ASSERT_EQ(f.wait_for(150ms), std::future_status::timeout);
  line(true);
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), 0);
  const auto cmds = commands();
  ASSERT_GE(cmds.size(), 2u);
  EXPECT_EQ(cmds.back(), 36);
  // The number of port reads depends on timing, so each one is checked but not counted. Writing i
  // + 1 < size() avoids subtracting from an unsigned size.
  for (size_t i = 0; i + 1 < cmds.size(); ++i) EXPECT_EQ(cmds[i], 10);
}

INSTANTIATE_TEST_SUITE_P(Builds, TriggerTest, ::testing::ValuesIn(kAllBuilds), build_name);

// ------------------------------------------------------------ registry
class EventTest : public TriggerTest {};

TEST_P(EventTest, RegistrationIsKeptReplacedAndRemoved) {
  EventCallback cb = nullptr;
  uint64_t user = 99;
  // With nothing registered, both outputs are still written: user goes from 99 to 0.
  EXPECT_EQ(x.EventCallBack__Get(type(), 0, 2, &cb, &user), 200);
  EXPECT_EQ(cb, nullptr);
  EXPECT_EQ(user, 0u);
  EXPECT_EQ(x.EventCallBack__Set(type(), 0, 2, nullptr, 0), 0);  // nothing to remove

  ASSERT_EQ(x.EventCallBack__Set(type(), 0, 2, &record<'a'>, 7), 0);
  // Read twice, because a lookup must not use up the registration.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(x.EventCallBack__Get(type(), 0, 2, &cb, &user), 0);
    EXPECT_EQ(cb, &record<'a'>);
    EXPECT_EQ(user, 7u);
  }
  // The catch-all has an entry of its own, so a registration for event 2 does not show up under
  // 0xFFFF.
  EXPECT_EQ(x.EventCallBack__Get(type(), 0, 0xFFFF, &cb, &user), 200);
  ASSERT_EQ(x.EventCallBack__Set(type(), 0, 2, &record<'b'>, 8), 0);
  ASSERT_EQ(x.EventCallBack__Get(type(), 0, 2, &cb, &user), 0);
  EXPECT_EQ(cb, &record<'b'>);
  EXPECT_EQ(user, 8u);
  ASSERT_EQ(x.EventCallBack__Set(type(), 0, 2, nullptr, 0), 0);
  EXPECT_EQ(x.EventCallBack__Get(type(), 0, 2, &cb, &user), 200);
  EXPECT_EQ(x.EventCallBack__Get(type(), 0, 2, nullptr, &user), 51);
}

TEST_P(EventTest, OwnRegistrationWinsOverTheCatchAll) {
  ASSERT_EQ(x.EventCallBack__Set(type(), 0, 0xFFFF, &record<'*'>, 1), 0);
  // Mode 0 ends at once with 15 and still raises the event, which makes it a quick way to fire a
  // callback.
  ASSERT_EQ(x.Tst_trigger(0, type(), 0), 15);
  ASSERT_EQ(x.EventCallBack__Set(type(), 0, 2, &record<'a'>, 2), 0);
  ASSERT_EQ(x.Tst_trigger(0, type(), 0), 15);
  const auto r = raised();
  // Two records for two waits: once event 2 has its own recorder, the catch-all is not called as
  // well.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].who, '*');
  EXPECT_EQ(r[0].event, 2);
  EXPECT_EQ(r[1].who, 'a');
  EXPECT_EQ(r[1].user, 2u);
}

TEST_P(EventTest, RegistrationSurvivesAResetWithEnumeration) {
  ASSERT_EQ(x.EventCallBack__Set(type(), 0, 2, &record<'a'>, 5), 0);
  ASSERT_EQ(x.Reset_carte(0, 0, type(), 0), 0);
  ASSERT_EQ(x.Tst_trigger(0, type(), 0), 15);
  const auto r = raised();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].who, 'a');
  EXPECT_EQ(r[0].user, 5u);
}

INSTANTIATE_TEST_SUITE_P(Builds, EventTest, ::testing::Values(kTavix, kPimsa), build_name);

}  // namespace
}  // namespace iotest
