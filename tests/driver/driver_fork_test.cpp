// A forked child is a process of its own for the library: its own key,
// connections and claims. The parent here is this test process, with the
// library loaded; children read, reset and end while it goes on.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include "child_io.h"
#include "harness.h"

namespace drvtest {
namespace {

using U = uint16_t;
constexpr U kTavix = 300;

// What a child reports: reads that gave the channel's own value, reads that
// gave status 0 with another value, and reads refused (status, count).
struct Reads {
  int right = 0;
  int wrong = 0;
  int locked = 0;  // 202: another process holds the board
  int failed = 0;  // any other status
  int last_failure = 0;
};

Reads read_channel(const vtl_driver_exports& x, U board, U channel, float volts, int n,
                   int pause_us = 0) {
  Reads r;
  for (int i = 0; i < n; ++i) {
    if (i > 0 && pause_us > 0) usleep(static_cast<useconds_t>(pause_us));
    float v = 0;
    const int16_t s = x.Ainf(&v, channel, 0, 0, 0, kTavix, board);
    if (s == 0) {
      ++(std::fabs(v - volts) < 0.01f ? r.right : r.wrong);
    } else if (s == 202) {
      ++r.locked;
    } else {
      ++r.failed;
      r.last_failure = s;
    }
  }
  return r;
}

std::string text(const Reads& r) {
  return "right=" + std::to_string(r.right) + " wrong=" + std::to_string(r.wrong) +
         " locked=" + std::to_string(r.locked) + " failed=" + std::to_string(r.failed) +
         " last=" + std::to_string(r.last_failure);
}

// A forked child running `body`; its one line comes back through a pipe.
class Child {
 public:
  // `exit_normally`: the child ends through exit(), running the library's
  // unload; otherwise through _exit(), as a multiprocessing worker does.
  Child(std::function<std::string()> body, bool exit_normally = false) {
    int p[2];
    if (pipe(p) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(p[0]);
      const std::string line = body() + "\n";
      if (write(p[1], line.data(), line.size()) < 0) _exit(3);
      close(p[1]);
      if (exit_normally) std::exit(0);
      _exit(0);
    }
    close(p[1]);
    from_ = p[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (from_ >= 0) close(from_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The child's line ("" when it hung or died first) and its exit.
  std::string result(int timeout_ms = 20000) {
    std::string line;
    if (!vtest::read_line(from_, timeout_ms, line)) line.clear();
    int st = 0;
    if (pid_ > 0 && waitpid(pid_, &st, 0) == pid_) {
      pid_ = -1;
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) line += " (exit " + std::to_string(st) + ")";
    }
    return line;
  }

 private:
  pid_t pid_ = -1;
  int from_ = -1;
};

class ForkTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    for (int b = 0; b < 2; ++b) {
      ids_[b] = add();
      for (int ch = 0; ch < 4; ++ch) {
        vsim::Signal s;
        s.offset = volts(b, ch);
        ASSERT_TRUE(sim_->set_signal(ids_[b], ch, s));
      }
    }
  }
  // A value of its own per board and channel: a reply that reached the
  // wrong process shows.
  static float volts(int board, int channel) {
    return static_cast<float>(board == 0 ? 1.0 - 1.75 * channel : 4.0 + 0.5 * channel);
  }
  int ids_[2] = {};
};

// Children reading at once, each a channel of its own: every read is its
// own channel's value, or refused while another process's call is on the
// board (a pause between reads lets each in). The parent has only loaded the library, or used the
// board first.
TEST_F(ForkTest, ChildrenReadingAtOnceGetTheirOwnReplies) {
  struct Case {
    const char* name;
    bool parent_reads_first;
    int children;
  };
  for (const Case& c : {Case{"loaded only", false, 2}, Case{"parent read first", true, 2},
                        Case{"four children", true, 4}}) {
    SCOPED_TRACE(c.name);
    Driver d("tavix");
    ASSERT_TRUE(d.loaded());
    ASSERT_EQ(d.x().Set_Verrouillage_Type(1), 0);  // children inherit the per-call lock
    if (c.parent_reads_first) {
      EXPECT_EQ(read_channel(d.x(), 0, 3, volts(0, 3), 1).right, 1);
    }
    std::vector<std::unique_ptr<Child>> kids;
    for (int k = 0; k < c.children; ++k) {
      const U channel = static_cast<U>(k % 4);
      kids.push_back(std::make_unique<Child>([&d, channel] {
        return text(read_channel(d.x(), 0, channel, volts(0, channel), 200, 300));
      }));
    }
    int right = 0;
    for (auto& k : kids) {
      const std::string r = k->result();
      EXPECT_NE(r.find(" wrong=0 "), std::string::npos) << r;
      EXPECT_NE(r.find(" failed=0 "), std::string::npos) << r;
      right += std::atoi(r.c_str() + 6);  // "right=<n> ..."
    }
    EXPECT_GT(right, 0);
    // The parent's own connection is untouched.
    EXPECT_EQ(text(read_channel(d.x(), 0, 1, volts(0, 1), 5)).rfind("right=5 wrong=0", 0), 0u);
  }
}

// A parent that owns a board under the held lock keeps it: its children get
// 202 there at once, reach the other board, and end (through the library's
// unload or not) without giving the parent's claim away.
TEST_F(ForkTest, ChildrenInTurnLeaveTheParentsClaimAndConnections) {
  Driver d("tavix");
  ASSERT_TRUE(d.loaded());
  ASSERT_EQ(text(read_channel(d.x(), 0, 0, volts(0, 0), 1)),
            "right=1 wrong=0 locked=0 failed=0 last=0");
  for (bool exit_normally : {false, true, false, true}) {
    Child kid(
        [&d] {
          const auto t0 = std::chrono::steady_clock::now();
          const Reads own = read_channel(d.x(), 0, 0, volts(0, 0), 3);
          const double ms = ms_since(t0);
          return text(own) + " | " + text(read_channel(d.x(), 1, 2, volts(1, 2), 3)) +
                 (ms < 1000 ? " quick" : " slow");
        },
        exit_normally);
    EXPECT_EQ(kid.result(),
              "right=0 wrong=0 locked=3 failed=0 last=0 | "
              "right=3 wrong=0 locked=0 failed=0 last=0 quick")
        << "exit through unload: " << exit_normally;
    EXPECT_EQ(text(read_channel(d.x(), 0, 2, volts(0, 2), 3)),
              "right=3 wrong=0 locked=0 failed=0 last=0");
  }
  // Another process still finds board 0 the parent's.
  Helper other("tavix", "Target_rev 300 0");
  EXPECT_EQ(other.status_of("Target_rev"), 202);
}

// A child that resets and re-enumerates is one more process that did: the
// parent and later children resynchronise and go on.
TEST_F(ForkTest, ChildsResetLeavesTheParentAndLaterChildrenWorking) {
  Driver d("tavix");
  ASSERT_TRUE(d.loaded());
  ASSERT_EQ(d.x().Set_Verrouillage_Type(1), 0);
  ASSERT_EQ(text(read_channel(d.x(), 0, 1, volts(0, 1), 2)),
            "right=2 wrong=0 locked=0 failed=0 last=0");
  for (int flags : {0, 1}) {
    Child resetter([&d, flags] {
      const int16_t s = d.x().Reset_carte(static_cast<int16_t>(flags), 0, kTavix, 0);
      return "reset=" + std::to_string(s) + " " + text(read_channel(d.x(), 0, 2, volts(0, 2), 3));
    });
    EXPECT_EQ(resetter.result(), "reset=0 right=3 wrong=0 locked=0 failed=0 last=0") << flags;
    EXPECT_EQ(text(read_channel(d.x(), 0, 1, volts(0, 1), 3)),
              "right=3 wrong=0 locked=0 failed=0 last=0");
    EXPECT_EQ(text(read_channel(d.x(), 1, 3, volts(1, 3), 3)),
              "right=3 wrong=0 locked=0 failed=0 last=0");
    Child later([&d] { return text(read_channel(d.x(), 0, 0, volts(0, 0), 3)); });
    EXPECT_EQ(later.result(), "right=3 wrong=0 locked=0 failed=0 last=0");
  }
  EXPECT_EQ(d.x().Get_Nb_Cartes(), 2);
}

// A grandchild is a process of its own too: the count of forks is per line.
TEST_F(ForkTest, GrandchildIsAProcessOfItsOwn) {
  Driver d("tavix");
  ASSERT_TRUE(d.loaded());
  ASSERT_EQ(text(read_channel(d.x(), 0, 0, volts(0, 0), 1)),
            "right=1 wrong=0 locked=0 failed=0 last=0");
  Child kid([&d] {
    const std::string own = text(read_channel(d.x(), 1, 0, volts(1, 0), 2));
    Child grandkid([&d] { return text(read_channel(d.x(), 1, 1, volts(1, 1), 2)); });
    const std::string theirs = grandkid.result();
    return own + " | " + theirs;
  });
  // Board 1 is the child's under the held lock: the grandchild is refused.
  EXPECT_EQ(kid.result(),
            "right=2 wrong=0 locked=0 failed=0 last=0 | "
            "right=0 wrong=0 locked=2 failed=0 last=0");
}

}  // namespace
}  // namespace drvtest
