#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "handles.h"
#include "helper_process.h"
#include "ns_fixture.h"
#include "vantrel/platform/platform.h"

namespace plattest {
namespace {

using Processes = NsTest;

// The name a process goes by: its program's file name (on Windows with the
// suffix).
std::string file_name(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

uint64_t key_of(Helper& h) {
  std::string a = h.call("key");
  return a.rfind("key=", 0) == 0 ? std::stoull(a.substr(4)) : 0;
}

// The helper's descriptor of a pipe that holds `text`.
vplat::Handle pipe_in(Helper& h, const std::string& text) {
  std::string a = h.call("pipe " + text);
  return a.rfind("fd=", 0) == 0 ? std::stoll(a.substr(3)) : vplat::kInvalidHandle;
}

TEST_F(Processes, KeysAndLiveness) {
  uint64_t self = vplat::current_process_key();
  const int32_t pid = vplat::current_pid();
  EXPECT_EQ(vplat::pid_of_key(self), pid);
  EXPECT_TRUE(vplat::process_alive(self));
  // A bare pid is tested by the pid alone.
  EXPECT_TRUE(vplat::process_alive(static_cast<uint64_t>(pid)));
  // The own pid with another start time is a different, ended process.
  EXPECT_FALSE(vplat::process_alive(self + (uint64_t{1} << 32)));
  EXPECT_FALSE(vplat::process_alive(0));
  EXPECT_FALSE(vplat::process_alive(0xFFFFFFFFu));
  EXPECT_EQ(vplat::process_key_of(-1), 0u);
  EXPECT_EQ(vplat::process_name(pid), file_name(vtest::own_program()));
  EXPECT_EQ(vplat::process_name(0), "");
}

TEST_F(Processes, EndedProcessIsNotAliveAlsoAsZombie) {
  Helper h;
  uint64_t key = key_of(h);
  ASSERT_NE(key, 0u);
  EXPECT_EQ(vplat::pid_of_key(key), h.pid());
  EXPECT_EQ(vplat::process_key_of(h.pid()), key);
  EXPECT_EQ(vplat::process_name(h.pid()), file_name(PLAT_HELPER_PATH));
  EXPECT_TRUE(vplat::process_alive(key));
  h.kill_leave_zombie();
  EXPECT_FALSE(vplat::process_alive(key));
  EXPECT_FALSE(vplat::process_alive(static_cast<uint32_t>(h.pid())));
  EXPECT_EQ(vplat::process_key_of(h.pid()), 0u);
  h.kill_and_reap();
  EXPECT_FALSE(vplat::process_alive(key));
}

// A process whose first thread has ended lives on in its other threads.
TEST_F(Processes, ProcessLivesWhileAnyThreadRuns) {
  Helper h;
  const uint64_t key = key_of(h);
  ASSERT_NE(key, 0u);
  ASSERT_EQ(h.call("main_exits"), "ok");
  EXPECT_EQ(h.call("key"), "key=" + std::to_string(key));
  EXPECT_TRUE(vplat::process_alive(key));
  EXPECT_EQ(vplat::process_key_of(h.pid()), key);
  h.kill_leave_zombie();
  EXPECT_FALSE(vplat::process_alive(key));
  EXPECT_EQ(vplat::process_key_of(h.pid()), 0u);
}

// Forces the next process to get the pid of an ended one.
TEST_F(Processes, ReusedPidDoesNotMakeTheOldKeyAlive) {
  const char* knob = "/proc/sys/kernel/ns_last_pid";
  if (access(knob, W_OK) != 0) GTEST_SKIP() << "cannot steer pid allocation here";
  for (int attempt = 0; attempt < 10; ++attempt) {
    uint64_t old_key;
    int32_t old_pid;
    {
      Helper first;
      old_key = key_of(first);
      old_pid = first.pid();
      std::this_thread::sleep_for(std::chrono::milliseconds(30));  // start times count in ticks
      first.kill_and_reap();
    }
    {
      std::ofstream f(knob);
      f << (old_pid - 1);
    }
    Helper second;
    if (second.pid() != old_pid) continue;  // someone else took it first
    uint64_t new_key = key_of(second);
    EXPECT_NE(new_key, old_key);
    EXPECT_TRUE(vplat::process_alive(new_key));
    EXPECT_FALSE(vplat::process_alive(old_key));
    return;
  }
  GTEST_SKIP() << "the pid could not be reused";
}

#ifndef _WIN32
// A process of another user may not take our descriptors: the kernel's
// refusal must come back as a clean failure.
TEST_F(Processes, DuplicationTheKernelRefusesFailsCleanly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  Helper h;
  uint64_t key = key_of(h);
  vplat::Handle theirs = pipe_in(h, "secret");
  ASSERT_NE(theirs, vplat::kInvalidHandle);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    bool alive = vplat::process_alive(key);
    vplat::Handle got = vplat::duplicate_from_process(key, theirs);
    _exit(alive && got == vplat::kInvalidHandle ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

TEST_F(Processes, DuplicatedHandleOfALiveProcessReadsItsData) {
  Helper h;
  uint64_t key = key_of(h);
  vplat::Handle theirs = pipe_in(h, "payload-from-helper");
  ASSERT_NE(theirs, vplat::kInvalidHandle);
  vplat::Handle dup = vplat::duplicate_from_process(key, theirs);
  ASSERT_NE(dup, vplat::kInvalidHandle);
  EXPECT_EQ(read_all(dup), "payload-from-helper");
  EXPECT_TRUE(vplat::close_handle(dup));
  EXPECT_FALSE(vplat::close_handle(dup));
  // Descriptors the process does not have, or no descriptor at all.
  EXPECT_EQ(vplat::duplicate_from_process(key, 999), vplat::kInvalidHandle);
  EXPECT_EQ(vplat::duplicate_from_process(key, -1), vplat::kInvalidHandle);
  // A key whose start time does not match is refused, pid alive or not.
  EXPECT_EQ(vplat::duplicate_from_process(key + (uint64_t{1} << 32), theirs),
            vplat::kInvalidHandle);
}

TEST_F(Processes, DuplicationFromAnEndedProcessFailsCleanly) {
  Helper h;
  uint64_t key = key_of(h);
  vplat::Handle theirs = pipe_in(h, "x");
  ASSERT_NE(theirs, vplat::kInvalidHandle);
  h.kill_leave_zombie();
  EXPECT_EQ(vplat::duplicate_from_process(key, theirs), vplat::kInvalidHandle);
  h.kill_and_reap();
  EXPECT_EQ(vplat::duplicate_from_process(key, theirs), vplat::kInvalidHandle);
}

TEST_F(Processes, OwnHandleDuplication) {
  const vplat::Handle own = pipe_holding("ab");
  ASSERT_NE(own, vplat::kInvalidHandle);
  vplat::Handle dup = vplat::duplicate_handle(own);
  ASSERT_NE(dup, vplat::kInvalidHandle);
  EXPECT_TRUE(vplat::close_handle(own));
  EXPECT_EQ(read_all(dup), "ab");
  EXPECT_TRUE(vplat::close_handle(dup));
  EXPECT_EQ(vplat::duplicate_handle(dup), vplat::kInvalidHandle);
  EXPECT_EQ(vplat::duplicate_handle(vplat::kInvalidHandle), vplat::kInvalidHandle);
}

}  // namespace
}  // namespace plattest
