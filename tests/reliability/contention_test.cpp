// Several processes and threads on two boards with both lock types: every
// call answers a status of the allowed set, every value is the board's own,
// and no call takes longer than one 4 s wait plus 1 s.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vantrel/platform/platform.h>
#include <vantrel/sim.h>

#include "rel_boards.h"
#include "test_env.h"

namespace {

struct Result {
  unsigned long long calls = 0, bad_status = 0, wrong = 0;
  double max_ms = 0;
  std::string first_bad;
};

// Runs the workers at once; their summary lines, in order.
std::vector<std::string> run_all(const std::vector<std::vector<std::string>>& args) {
  std::vector<FILE*> pipes;
  for (const auto& a : args) {
    std::string cmd = REL_WORKER;
    for (const auto& w : a) cmd += " " + w;
    pipes.push_back(popen(cmd.c_str(), "r"));
  }
  std::vector<std::string> out;
  for (FILE* p : pipes) {
    char line[512] = "";
    if (p == nullptr || std::fgets(line, sizeof line, p) == nullptr) line[0] = '\0';
    out.emplace_back(line);
    if (p != nullptr) pclose(p);
  }
  return out;
}

Result parse(const std::string& line) {
  Result r;
  char bad[256] = "";
  std::sscanf(line.c_str(), "calls=%llu bad_status=%llu wrong=%llu max_ms=%lf first_bad=%255[^\n]",
              &r.calls, &r.bad_status, &r.wrong, &r.max_ms, bad);
  r.first_bad = bad;
  return r;
}

TEST(Contention, ProcessesAndThreadsOnTwoBoardsGetRightAnswersInTime) {
  vtest::fresh_namespace("ct");
  auto sim = vsim::Simulator::start();
  ASSERT_TRUE(sim);
  ASSERT_TRUE(rel::add_boards(*sim));
  setenv("VANTREL_DRIVER_DIR", VANTREL_DRIVER_DIR, 1);
  const char* secs = std::getenv("VANTREL_CONTENTION_SECONDS");
  const std::string seconds = secs != nullptr ? secs : "6";
  // Two processes let each board go after every call; the third keeps what
  // it takes until it ends, so the others meet both kinds of owner.
  const auto lines = run_all({{"contend", "1", seconds, "4"},
                              {"contend", "1", seconds, "4"},
                              {"contend", "0", seconds, "2"}});
  unsigned long long total = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("worker " + std::to_string(i) + ": " + lines[i]);
    const Result r = parse(lines[i]);
    EXPECT_GT(r.calls, 0u);
    EXPECT_EQ(r.bad_status, 0u) << r.first_bad;
    EXPECT_EQ(r.wrong, 0u) << r.first_bad;
#ifdef REL_SANITIZED
    EXPECT_LE(r.max_ms, 15000.0);
#else
    EXPECT_LE(r.max_ms, 5000.0);
#endif
    total += r.calls;
  }
  std::printf("contention: %llu calls in %s s\n", total, seconds.c_str());
  sim.reset();
  std::error_code ec;
  std::filesystem::remove_all(vplat::runtime_dir(), ec);
}

}  // namespace
