// A process forked after it used a board: the child opens the board itself,
// with its own libusb context and event thread, and the parent's handle,
// claims and completions stay the parent's.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "child_io.h"
#include "libusb_fixture.h"

namespace lutest {
namespace {

class UsbFork : public UsbBoardAt3V {
 public:
  // `n` conversions in a forked child, "<right> <last failure>", then
  // `parent_reads` in this process while the child still lives; the child
  // ends after them.
  std::string in_child(int n, int parent_reads) {
    int p[2];
    if (pipe(p) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
      close(p[0]);
      int right = 0, last = 0;
      for (int i = 0; i < n; ++i) {
        U code = 0;
        const S s = ain(&code);
        if (s == 0 && code == code_of(3.0))
          ++right;
        else
          last = s != 0 ? s : -1;
      }
      const std::string line = std::to_string(right) + " " + std::to_string(last) + "\n";
      if (write(p[1], line.data(), line.size()) < 0) _exit(3);
      pause();
      _exit(0);
    }
    close(p[1]);
    std::string line;
    if (!vtest::read_line(p[0], 20000, line)) line = "no answer";
    close(p[0]);
    for (int i = 0; i < parent_reads; ++i) {
      U code = 0;
      EXPECT_EQ(ain(&code), 0) << "while the child lives, read " << i;
      EXPECT_EQ(code, code_of(3.0));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return line;
  }
};

// The umockdev bridge loses the parent's board when a child that used the
// board ends before the parent's next call (the bridge keys its clients by
// umockdev's client pointer), so the parent reads while its child lives.
TEST_F(UsbFork, ChildOpensTheBoardItselfAndTheParentGoesOn) {
  fn<S (*)(uint8_t)>("Set_Verrouillage_Type")(1);
  U code = 0;
  ASSERT_EQ(ain(&code), 0);  // the parent's context, event thread and usbfs file exist
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(in_child(20, 5), "20 0");
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(ain(&code), 0);
      EXPECT_EQ(code, code_of(3.0));
    }
  }
}

}  // namespace
}  // namespace lutest
