// The child processes every multi-process test is built on: what the helper
// gets (arguments, environment) and what the test sees of it (lines, exit
// codes, its end, its key).
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "vantrel/platform/platform.h"

namespace {

using Ms = std::chrono::milliseconds;

int64_t ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - t0).count();
}

void set_env(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

TEST(ChildProcess, ArgumentsArriveOneForOne) {
  // What a command line must quote: blanks, quotes, backslashes before a
  // quote or at the end, nothing at all.
  const std::vector<std::string> args = {
      "plain",          "two words",       "",           "tab\there", "quote\"inside", "trailing\\",
      "slashes\\\\\"q", "\\\\host\\share", "end blank ", "\"\""};
  vtest::Child c;
  ASSERT_TRUE(c.start(PLAT_HELPER_PATH, args));
  std::string expected;
  for (const std::string& a : args) expected += "[" + a + "]";
  ASSERT_TRUE(c.write_line("argv"));
  EXPECT_EQ(c.read_line(), expected);
}

TEST(ChildProcess, EnvironmentIsOursWithTheGivenEntries) {
  set_env("VANTREL_CHILD_KEPT", "kept");
  set_env("VANTREL_CHILD_SET", "old");
  vtest::Child c;
  ASSERT_TRUE(c.start(PLAT_HELPER_PATH, {}, {"VANTREL_CHILD_SET=new", "VANTREL_CHILD_ADDED=a b"}));
  const struct {
    const char* name;
    const char* seen;
  } cases[] = {{"VANTREL_CHILD_KEPT", "=kept"},
               {"VANTREL_CHILD_SET", "=new"},
               {"VANTREL_CHILD_ADDED", "=a b"},
               {"VANTREL_CHILD_NEVER_SET", "unset"}};
  for (const auto& k : cases) {
    ASSERT_TRUE(c.write_line(std::string("env ") + k.name));
    EXPECT_EQ(c.read_line(), k.seen) << k.name;
  }
}

TEST(ChildProcess, ExitCodesAndTheEndOfItsOutput) {
  for (int code : {0, 3, 200}) {
    SCOPED_TRACE(code);
    vtest::Child c;
    ASSERT_TRUE(c.start(PLAT_HELPER_PATH));
    EXPECT_EQ(c.wait(0), std::nullopt) << "it waits for its input";
    ASSERT_TRUE(c.write_line("exit " + std::to_string(code)));
    EXPECT_EQ(c.wait(10000), std::optional<int>(code));
    EXPECT_EQ(c.wait(0), std::optional<int>(code)) << "asked again";
    std::string l;
    EXPECT_FALSE(c.read_line(l, 10000)) << "its output ended: " << l;
  }
  vtest::Child closed;
  ASSERT_TRUE(closed.start(PLAT_HELPER_PATH));
  closed.close_input();
  EXPECT_EQ(closed.wait(10000), std::optional<int>(0)) << "the end of its input ends it";
}

TEST(ChildProcess, WaitAndReadKeepToTheirTimeOuts) {
  vtest::Child c;
  ASSERT_TRUE(c.start(PLAT_HELPER_PATH));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c.wait(200), std::nullopt);
  EXPECT_GE(ms_since(t0), 200);
  EXPECT_LT(ms_since(t0), 2000);
  t0 = std::chrono::steady_clock::now();
  std::string l;
  EXPECT_FALSE(c.read_line(l, 200)) << "it says nothing unasked";
  EXPECT_GE(ms_since(t0), 200);
  EXPECT_LT(ms_since(t0), 2000);
}

TEST(ChildProcess, AKilledChildIsDeadAndKeepsItsKey) {
  vtest::Child c;
  ASSERT_TRUE(c.start(PLAT_HELPER_PATH));
  ASSERT_NE(c.key(), 0u);
  EXPECT_EQ(vplat::pid_of_key(c.key()), c.pid());
  EXPECT_EQ(vplat::process_key_of(c.pid()), c.key());
  ASSERT_TRUE(c.write_line("key"));
  EXPECT_EQ(c.read_line(), "key=" + std::to_string(c.key())) << "its own view of its key";
  EXPECT_TRUE(vplat::process_alive(c.key()));
  c.kill();
  EXPECT_FALSE(vplat::process_alive(c.key()));
  EXPECT_EQ(c.wait(0), std::optional<int>(vtest::Child::kKilled));
  EXPECT_FALSE(c.write_line("key")) << "nobody reads its input";
}

TEST(ChildProcess, AProgramThatIsNotThereDoesNotStart) {
  vtest::Child c;
  EXPECT_FALSE(c.start(std::string(PLAT_HELPER_PATH) + "-not-there"));
  EXPECT_EQ(c.pid(), -1);
  EXPECT_EQ(c.wait(0), std::nullopt);
}

}  // namespace
