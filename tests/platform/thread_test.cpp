#include <atomic>
#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>  // before windows.h, as the support headers want
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "helper_process.h"
#include "ns_fixture.h"
#include "vantrel/platform/platform.h"

namespace plattest {
namespace {

using Clock = std::chrono::steady_clock;

int64_t ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// A thread body that blocks until the gate is opened `opens` times.
struct Gate {
  std::unique_ptr<vplat::Semaphore> sem = vplat::create_semaphore(0, 100);
  // The returned body captures this, so the Gate must outlive the thread. Releases are counted, so
  // an open() that comes before the matching wait is not lost.
  std::function<int32_t()> body(int opens, int32_t result) {
    return [this, opens, result] {
      for (int i = 0; i < opens; ++i) sem->wait(vplat::kInfinite);
      return result;
    };
  }
  void open() { sem->release(); }
};

TEST(Threads, ExitCodeIsStillActiveUntilTheBodyReturns) {
  Gate g;
  auto t = vplat::start_thread(g.body(1, 42));
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->running());
  EXPECT_EQ(t->exit_code(), vplat::kStillActive);
  auto t0 = Clock::now();
  EXPECT_FALSE(t->join(100));
  EXPECT_GE(ms_since(t0), 100);
  g.open();
  EXPECT_TRUE(t->join(2000));
  EXPECT_FALSE(t->running());
  EXPECT_EQ(t->exit_code(), 42);
}

// A body may legitimately return kStillActive, so the exit code alone cannot tell whether a thread
// has ended. A body that throws ends with -1.
TEST(Threads, RunningIsToldByTheThreadNotByItsCode) {
  struct Case {
    std::function<int32_t()> body;
    int32_t code;
  } cases[] = {{[] { return vplat::kStillActive; }, vplat::kStillActive},
               {[]() -> int32_t { throw std::runtime_error("x"); }, -1},
               {[] { return -35; }, -35}};
  for (auto& c : cases) {
    auto t = vplat::start_thread(c.body);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->join(2000));
    EXPECT_FALSE(t->running());
    EXPECT_EQ(t->exit_code(), c.code);
  }
  EXPECT_FALSE(vplat::start_thread(nullptr));
}

TEST(Threads, ForcedEndRepeatsUnblockUntilTheBodyReturns) {
  Gate g;
  auto t = vplat::start_thread(g.body(3, 0));
  ASSERT_TRUE(t);
  int calls = 0;
  // The body needs three releases and each callback gives one, so a single unblock call would not
  // be enough. The forced code 260 replaces the body's own 0.
  EXPECT_TRUE(t->force_end(
      260, [&] { ++calls, g.open(); }, 3000));
  EXPECT_GE(calls, 3);
  EXPECT_FALSE(t->running());
  EXPECT_EQ(t->exit_code(), 260);
  // Ended already: nothing changes.
  EXPECT_TRUE(t->force_end(7, {}, 0));
  EXPECT_EQ(t->exit_code(), 260);
}

TEST(Threads, ForcedEndThatCannotUnblockGivesUpOnTime) {
  Gate g;
  auto t = vplat::start_thread(g.body(1, 0));
  ASSERT_TRUE(t);
  auto t0 = Clock::now();
  EXPECT_FALSE(t->force_end(
      260, [] {}, 300));
  int64_t ms = ms_since(t0);
  EXPECT_GE(ms, 300);
  EXPECT_LT(ms, 600);
  // Still running for real, so nobody may free what it uses.
  EXPECT_TRUE(t->running());
  EXPECT_EQ(t->exit_code(), vplat::kStillActive);
  g.open();
  ASSERT_TRUE(t->join(2000));
  // The failed force_end still left its mark: the body returns 0 later, yet the code reported is
  // 260.
  EXPECT_EQ(t->exit_code(), 260);
}

TEST(Threads, JoinAllWaitsForEveryThreadWithinOneBound) {
  Gate g;
  auto quick = vplat::start_thread([] { return 1; });
  auto slow = vplat::start_thread(g.body(1, 2));
  ASSERT_TRUE(quick && slow);
  auto t0 = Clock::now();
  EXPECT_FALSE(vplat::join_all({quick.get(), slow.get()}, 200));
  int64_t ms = ms_since(t0);
  EXPECT_GE(ms, 200);
  EXPECT_LT(ms, 450);
  g.open();
  EXPECT_TRUE(vplat::join_all({quick.get(), slow.get()}, 2000));
  EXPECT_TRUE(vplat::join_all({}, 0));
}

// What the system says of a thread's priority.
#ifdef _WIN32
// Levels, which need no privilege to raise.
int os_thread_id() { return static_cast<int>(GetCurrentThreadId()); }
int level_of(int tid) {
  HANDLE h = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(tid));
  const int level = h != nullptr ? GetThreadPriority(h) : -99;
  if (h != nullptr) CloseHandle(h);
  return level;
}
bool may_raise() { return true; }
constexpr int kNormal = THREAD_PRIORITY_NORMAL, kAbove = THREAD_PRIORITY_ABOVE_NORMAL,
              kHighest = THREAD_PRIORITY_HIGHEST;
#else
// Nice values, which only root or a high enough RLIMIT_NICE may lower.
int os_thread_id() { return gettid(); }
int level_of(int tid) { return getpriority(PRIO_PROCESS, static_cast<id_t>(tid)); }
bool may_raise() {
  rlimit rl{};
  getrlimit(RLIMIT_NICE, &rl);
  return geteuid() == 0 || rl.rlim_cur >= 30;
}
constexpr int kNormal = 0, kAbove = -5, kHighest = -10;
#endif

TEST(Threads, PriorityIsRaisedWhereAllowedAndKeptNormalOtherwise) {
  Gate g;
  std::atomic<int> tid{0};
  auto t = vplat::start_thread([&] {
    tid = os_thread_id();
    g.sem->wait(vplat::kInfinite);
    return 0;
  });
  ASSERT_TRUE(t);
  while (tid == 0) vplat::sleep_ms(1);
  auto level_now = [&] { return level_of(tid.load()); };
  // Could this process raise a thread above normal?
  const bool raise = may_raise();
  struct Case {
    vplat::Priority p;
    int level;
  } cases[] = {{vplat::Priority::AboveNormal, kAbove}, {vplat::Priority::Highest, kHighest}};
  for (const Case& c : cases) {
    EXPECT_EQ(t->set_priority(c.p), raise);
    EXPECT_EQ(level_now(), raise ? c.level : kNormal);
  }
  EXPECT_TRUE(t->set_priority(vplat::Priority::Normal));
  EXPECT_EQ(level_now(), kNormal);
  g.open();
  ASSERT_TRUE(t->join(2000));
  EXPECT_FALSE(t->set_priority(vplat::Priority::Normal));
}

TEST(Threads, IdsNameTheThread) {
  std::atomic<uint64_t> inside{0};
  auto t = vplat::start_thread([&] {
    inside = vplat::current_thread_id();
    return 0;
  });
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->join(2000));
  EXPECT_EQ(t->id(), inside.load());
  EXPECT_NE(inside.load(), vplat::current_thread_id());
  EXPECT_EQ(vplat::current_thread_id(), vplat::current_thread_id());
}

// Order is judged by wrapped distance: from 0xFFFFFFF0 to 0x10 is 32 ticks ahead, so not reached,
// while the reverse is 32 ticks past. Equal values count as reached.
TEST(Tick, DeadlineComparisonAcrossTheWrap) {
  struct Case {
    uint32_t now, deadline;
    bool reached;
  } cases[] = {{0xFFFFFFF0u, 0x10u, false},
               {0x10u, 0xFFFFFFF0u, true},
               {0x11u, 0x10u, true},
               {0x0Fu, 0x10u, false},
               {5u, 5u, true},
               {0u, 0x7FFFFFFFu, false}};
  for (const Case& c : cases)
    EXPECT_EQ(vplat::tick_reached(c.now, c.deadline), c.reached) << c.now << " vs " << c.deadline;
}

TEST(Tick, ADeadlineBeyondTheWrapIsReachedOnTime) {
  // Starts about 100 ms before the 32-bit wrap, so start + 250 comes out near 149, numerically
  // below start.
  vplat::set_tick_origin(0xFFFFFFFFu - 100);
  uint32_t start = vplat::tick_ms();
  uint32_t deadline = start + 250;
  ASSERT_LT(deadline, start);  // it lies beyond the wrap
  auto t0 = Clock::now();
  // The 3000 ms limit keeps a broken comparison from hanging the test.
  while (!vplat::tick_reached(vplat::tick_ms(), deadline) && ms_since(t0) < 3000)
    vplat::sleep_ms(5);
  int64_t ms = ms_since(t0);
  EXPECT_GE(ms, 249);
  EXPECT_LT(ms, 450);
  EXPECT_LT(vplat::tick_ms(), 1000u);
}

TEST(Tick, StartValueFromTheEnvironment) {
  // This lies 67296 ms below the wrap, so the 10 s window checked below cannot cross it.
  constexpr uint64_t kStart = 4294900000u;
  Helper h({"VANTREL_TICK_START=" + std::to_string(kStart)});
  std::string a = h.call("tick");
  ASSERT_EQ(a.rfind("tick=", 0), 0u) << a;
  uint64_t tick = std::stoull(a.substr(5));
  EXPECT_GE(tick, kStart);
  EXPECT_LT(tick, kStart + 10000);
}

TEST(Tick, PerformanceCounterCountsNanoseconds) {
  int64_t f = 0, a = 0, b = 0;
  ASSERT_TRUE(vplat::perf_frequency(&f));
#ifdef _WIN32
  LARGE_INTEGER qpf{};
  ASSERT_TRUE(QueryPerformanceFrequency(&qpf));
  EXPECT_EQ(f, qpf.QuadPart) << "the performance counter's own frequency";
#else
  EXPECT_EQ(f, 1000000000);
#endif
  ASSERT_TRUE(vplat::perf_counter(&a));
  vplat::sleep_ms(50);
  ASSERT_TRUE(vplat::perf_counter(&b));
  ASSERT_GT(f, 0);
  const int64_t ns =
      static_cast<int64_t>(static_cast<double>(b - a) * 1e9 / static_cast<double>(f));
  EXPECT_GE(ns, 50000000);
  EXPECT_LT(ns, 250000000);
  EXPECT_FALSE(vplat::perf_counter(nullptr));
  EXPECT_FALSE(vplat::perf_frequency(nullptr));
}

}  // namespace
}  // namespace plattest
