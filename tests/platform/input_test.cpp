#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include "vantrel/platform/platform.h"

namespace plattest {
namespace {

using vplat::Key;

// Steps: P/E press F10/Escape, D/U F10 down/up, R reset; f/n query F10
// expecting down/not, e/x query Escape expecting down/not.
TEST(Keyboard, DownNowOrPressedSinceTheLastQuery) {
  struct Case {
    const char* name;
    const char* steps;
  } cases[] = {
      {"pressed once is seen once", "Pfn"},
      {"nothing pressed", "nx"},
      {"held is seen at every query",
       "Dfff"
       "Un"},
      {"pressed and released between queries", "DUfn"},
      {"two presses between queries are one", "PPfn"},
      {"keys are independent", "Enex"},
      {"F10 with Escape",
       "PEfe"
       "nx"},
      {"reset forgets", "PDRnx"},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left behind, since key state outlives the loop. In "DUfn" the
    // key is up again at the query, yet f sees the press and uses it up, so n finds nothing.
    vplat::key_reset();
    int at = 0;
    for (const char* s = c.steps; *s; ++s, ++at) {
      switch (*s) {
        case 'P':
          vplat::key_press(Key::F10);
          break;
        case 'E':
          vplat::key_press(Key::Escape);
          break;
        case 'D':
          vplat::key_set_down(Key::F10, true);
          break;
        case 'U':
          vplat::key_set_down(Key::F10, false);
          break;
        case 'R':
          vplat::key_reset();
          break;
        case 'f':
          EXPECT_TRUE(vplat::key_query(Key::F10)) << c.name << " step " << at;
          break;
        case 'n':
          EXPECT_FALSE(vplat::key_query(Key::F10)) << c.name << " step " << at;
          break;
        case 'e':
          EXPECT_TRUE(vplat::key_query(Key::Escape)) << c.name << " step " << at;
          break;
        case 'x':
          EXPECT_FALSE(vplat::key_query(Key::Escape)) << c.name << " step " << at;
          break;
        default:
          FAIL() << "bad step";
      }
    }
  }
}

TEST(Keyboard, StateIsTheProcessesNotTheThreads) {
  vplat::key_reset();
  std::thread([] { vplat::key_press(Key::F10); }).join();
  EXPECT_TRUE(vplat::key_query(Key::F10));
  bool seen_again = true;
  std::thread([&] { seen_again = vplat::key_query(Key::F10); }).join();
  EXPECT_FALSE(seen_again);
}

#ifndef _WIN32  // SIGINT: the Windows console's Ctrl-C is another path
std::atomic<int> g_host_interrupts{0};
void host_on_interrupt(int) { g_host_interrupts.fetch_add(1); }

// The host's interrupt handling, as a test installs it and reads it back.
struct HostHandler {
  struct sigaction before {};
  // SIGUSR2 in the mask and SA_NODEFER are there as marks: a restore that brought back only the
  // handler would lose them, and in_place() would notice. The counter starts again at 0 for each
  // test.
  HostHandler() {
    struct sigaction sa {};
    sa.sa_handler = host_on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGUSR2);
    sa.sa_flags = SA_NODEFER;
    sigaction(SIGINT, &sa, &before);
    g_host_interrupts = 0;
  }
  ~HostHandler() { sigaction(SIGINT, &before, nullptr); }
  static bool in_place() {
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    return now.sa_handler == host_on_interrupt && (now.sa_flags & SA_NODEFER) != 0 &&
           sigismember(&now.sa_mask, SIGUSR2) == 1;
  }
};

TEST(Keyboard, InterruptBecomesTheKeyWhileTaken) {
  HostHandler host;
  vplat::key_reset();
  {
    vplat::InterruptAsKey f10(Key::F10);
    ASSERT_TRUE(f10.active());
    vplat::InterruptAsKey second(Key::F10);
    EXPECT_FALSE(second.active()) << "one at a time";
    raise(SIGINT);
    EXPECT_EQ(g_host_interrupts, 0);
    EXPECT_TRUE(vplat::key_query(Key::F10));
    EXPECT_FALSE(vplat::key_query(Key::Escape));
  }
  EXPECT_EQ(g_host_interrupts, 0) << "the press was read: the interrupt was used";
  EXPECT_TRUE(HostHandler::in_place()) << "handler, mask and flags as they were";
  raise(SIGINT);
  EXPECT_EQ(g_host_interrupts, 1);
  EXPECT_FALSE(vplat::key_query(Key::F10));

  {
    vplat::InterruptAsKey f10(Key::F10);
    ASSERT_TRUE(f10.active());
    raise(SIGINT);
  }
  EXPECT_EQ(g_host_interrupts, 2) << "an unread press goes back to the host";
  EXPECT_FALSE(vplat::key_query(Key::F10)) << "and is not left pending";

  {
    vplat::InterruptAsKey esc(Key::Escape);
    raise(SIGINT);
    EXPECT_TRUE(vplat::key_query(Key::Escape));
  }
  {
    vplat::InterruptAsKey quiet(Key::F10);
    EXPECT_TRUE(quiet.active()) << "free again";
  }
  EXPECT_EQ(g_host_interrupts, 2);
  EXPECT_TRUE(HostHandler::in_place());
}
#endif

// The handler keeps the bare pointer, so the log must outlive the message, even while it waits in
// a queue.
vplat::Message logged(uint32_t code, std::vector<uint32_t>* log) {
  vplat::Message m;
  m.code = code;
  m.handler = [log](const vplat::Message& x) { log->push_back(x.code); };
  return m;
}

TEST(Messages, OneMessageIsDispatchedPerCallInOrder) {
  std::vector<uint32_t> log;
  uint64_t me = vplat::current_thread_id();
  for (uint32_t c : {1u, 2u, 3u}) ASSERT_TRUE(vplat::post_thread_message(me, logged(c, &log)));
  // A handler that posts: the new message waits for a later call.
  vplat::Message chain;
  chain.code = 4;
  chain.handler = [&](const vplat::Message&) {
    log.push_back(4);
    vplat::post_thread_message(me, logged(5, &log));
  };
  ASSERT_TRUE(vplat::post_thread_message(me, chain));
  // Message 5 is posted while 4 is running. It appears only in the fifth row, so a pump does not
  // go on to work that its own handler added.
  std::vector<std::vector<uint32_t>> after = {
      {1}, {1, 2}, {1, 2, 3}, {1, 2, 3, 4}, {1, 2, 3, 4, 5}};
  for (const auto& want : after) {
    EXPECT_TRUE(vplat::pump_one_message());
    EXPECT_EQ(log, want);
  }
  EXPECT_FALSE(vplat::pump_one_message());
}

TEST(Messages, PeekAndRemoveWithoutDispatch) {
  std::vector<uint32_t> log;
  uint64_t me = vplat::current_thread_id();
  vplat::Message m = logged(7, &log);
  m.wparam = 11;
  m.lparam = 12;
  ASSERT_TRUE(vplat::post_thread_message(me, m));
  vplat::Message out;
  // Looking without removing leaves the message queued, so the second peek finds it again and
  // takes it out. The copy still carries its handler, which runs only at dispatch_message.
  ASSERT_TRUE(vplat::peek_message(&out, false));
  EXPECT_EQ(out.code, 7u);
  ASSERT_TRUE(vplat::peek_message(&out, true));
  EXPECT_EQ(out.wparam, 11u);
  EXPECT_EQ(out.lparam, 12u);
  EXPECT_FALSE(vplat::peek_message(&out, false));
  EXPECT_TRUE(log.empty());
  vplat::translate_message(out);
  vplat::dispatch_message(out);
  EXPECT_EQ(log, std::vector<uint32_t>{7});
  // A handler that throws, or none at all, still counts as dispatched.
  vplat::Message bad;
  // The exception must end inside the pump; if it escaped, it would fail the test.
  bad.handler = [](const vplat::Message&) { throw std::runtime_error("x"); };
  ASSERT_TRUE(vplat::post_thread_message(me, bad));
  ASSERT_TRUE(vplat::post_thread_message(me, vplat::Message{}));
  EXPECT_TRUE(vplat::pump_one_message());
  EXPECT_TRUE(vplat::pump_one_message());
}

TEST(Messages, QueuesBelongToTheirThread) {
  uint64_t me = vplat::current_thread_id();
  std::vector<uint32_t> log;
  bool other_saw = true;
  std::thread([&] {
    // A failed ASSERT leaves only the lambda, not the test. The join comes before the pump, so log
    // is never used by two threads at once.
    ASSERT_TRUE(vplat::post_thread_message(me, logged(9, &log)));
    other_saw = vplat::pump_one_message();
  }).join();
  EXPECT_FALSE(other_saw);
  EXPECT_TRUE(vplat::pump_one_message());
  EXPECT_EQ(log, std::vector<uint32_t>{9});
  // A thread that has ended has no queue any more.
  uint64_t gone = 0;
  auto t = vplat::start_thread([&] {
    gone = vplat::current_thread_id();
    return 0;
  });
  ASSERT_TRUE(t && t->join(2000));
  // The thread has been joined and its object dropped, so the saved id no longer names a queue and
  // the post is refused.
  t.reset();
  EXPECT_FALSE(vplat::post_thread_message(gone, vplat::Message{}));
  EXPECT_FALSE(vplat::post_thread_message(0, vplat::Message{}));
}

TEST(Messages, AFloodedQueueRefusesPosts) {
  uint64_t me = vplat::current_thread_id();
  // The loop's own limit of 20000 makes it end even if the queue never refused. It holds 10000
  // messages, and the drain below makes room again.
  int accepted = 0;
  while (accepted < 20000 && vplat::post_thread_message(me, vplat::Message{})) ++accepted;
  EXPECT_EQ(accepted, 10000);
  vplat::Message out;
  while (vplat::peek_message(&out, true)) {
  }
  EXPECT_TRUE(vplat::post_thread_message(me, vplat::Message{}));
}

}  // namespace
}  // namespace plattest
