// End-to-end runs of the vantrel tool against a simulator daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_env.h"

#ifndef VANTREL_BIN_DIR
#error "VANTREL_BIN_DIR must name the folder of vantrel and vantrel-sim"
#endif

namespace {

struct Result {
  int exit_code = -1;
  std::string out, err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = vtest::fresh_namespace("tool");
    dir_ = std::string(::testing::TempDir()) + ns_;
    std::string mk = "mkdir -p '" + dir_ + "'";
    ASSERT_EQ(std::system(mk.c_str()), 0);
  }
  void TearDown() override {
    if (sim_started_) run(sim_ + " stop");
  }

  Result run(const std::string& cmd) {
    std::string out = dir_ + "/out.txt", err = dir_ + "/err.txt";
    std::string full = cmd + " >'" + out + "' 2>'" + err + "'";
    int st = std::system(full.c_str());
    Result r;
    r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  void start_sim(const std::string& boards) {
    // Through the tool, which runs vantrel-sim for its `sim` subcommand.
    Result r = run(tool_ + " sim start " + boards);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    sim_started_ = true;
  }
  void ctl(const std::string& args) {
    Result r = run(sim_ + " ctl " + args);
    ASSERT_EQ(r.exit_code, 0) << args << ": " << r.out << r.err;
  }

  std::string ns_, dir_;
  std::string tool_ = std::string(VANTREL_BIN_DIR) + "/vantrel";
  std::string sim_ = std::string(VANTREL_BIN_DIR) + "/vantrel-sim";
  bool sim_started_ = false;
};

TEST_F(ToolTest, BadArgumentsExitNonZeroWithAMessage) {
  start_sim("--board tavix:1");
  struct Case {
    const char* args;
    const char* message;
  } cases[] = {
      {"read --profile nosuch", "unknown profile 'nosuch'"},
      {"read --profile tavix --board 3", "board 3 of tavix is absent (1 board found)"},
      {"read --profile tavix --channel 16", "Erreur"},
      {"scan --profile tavix --channels 14-17 --scans 10", "out of range"},
      {"scan --profile tavix --channels 3-1 --scans 10", "contiguous range"},
  };
  for (const auto& c : cases) {
    Result r = run(tool_ + " " + c.args);
    EXPECT_NE(r.exit_code, 0) << c.args;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << " said: " << r.err;
  }
}

TEST_F(ToolTest, EverySubcommandDescribesItself) {
  for (const char* sub : {"list", "status", "info", "read", "write", "dio", "counter", "scan", "wave",
                          "reset", "calibrate", "sim"}) {
    Result r = run(tool_ + " " + sub + " --help");
    EXPECT_EQ(r.exit_code, 0) << sub;
    EXPECT_NE(r.out.find("Options:"), std::string::npos) << sub << ": " << r.out;
  }
}

TEST_F(ToolTest, ListShowsEachBoardAsJson) {
  start_sim("--board tavix:2 --board pimsa");
  Result r = run(tool_ + " --json list");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Two tavix boards and one pimsa, with paths and revisions.
  EXPECT_NE(r.out.find("\"profile\": \"pimsa\""), std::string::npos) << r.out;
  size_t tavix = 0, pos = 0;
  while ((pos = r.out.find("\"profile\": \"tavix\"", pos)) != std::string::npos) ++tavix, ++pos;
  EXPECT_EQ(tavix, 2u) << r.out;
  EXPECT_NE(r.out.find("\"link_speed\": \"high\""), std::string::npos) << r.out;
}

TEST_F(ToolTest, ReadGivesTheSimulatedVolts) {
  start_sim("--board tavix:1");
  ctl("signal 0 2 constant 2.5");
  Result r = run(tool_ + " --json read --channel 2");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto p = r.out.find("\"volts\":");
  ASSERT_NE(p, std::string::npos) << r.out;
  double v = std::stod(r.out.substr(p + 8));
  EXPECT_NEAR(v, 2.5, 20.0 / 65536 * 1.5);
}

// One scan per row, a header, values following the simulator's signals.
TEST_F(ToolTest, ScanWritesCsvThatFollowsTheSignals) {
  start_sim("--board tavix:1");
  ctl("signal 0 0 constant -3.0");
  ctl("signal 0 1 square 2 5");
  for (const char* mode : {"", "--background"}) {
    std::string csv = dir_ + "/scan.csv";
    Result r = run(tool_ + " scan --channels 0-1 --rate 1000 --scans 1000 " + mode + " --output " + csv);
    ASSERT_EQ(r.exit_code, 0) << mode << r.err;
    std::ifstream in(csv);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "ch0,ch1");
    int rows = 0, high = 0, low = 0;
    while (std::getline(in, line)) {
      ++rows;
      double a = 0, b = 0;
      ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf", &a, &b), 2) << line;
      EXPECT_NEAR(a, -3.0, 0.001) << "row " << rows;
      if (std::fabs(b - 2.0) < 0.01) ++high;
      else if (std::fabs(b + 2.0) < 0.01) ++low;
    }
    EXPECT_EQ(rows, 1000) << mode;
    // About 1 s of a 5 Hz square: both levels, each about half of the rows.
    EXPECT_GT(high, 400) << mode;
    EXPECT_GT(low, 400) << mode;
    EXPECT_NE(r.err.find("samples 2000"), std::string::npos) << r.err;
  }
}

// A waveform from a CSV file reaches the board's bulk OUT pipe as the codes
// of the output scan conversion, big-endian, in row order.
TEST_F(ToolTest, WaveFromCsvStreamsItsCodes) {
  start_sim("--board tavix:1");
  std::string csv = dir_ + "/wave.csv";
  std::ofstream(csv) << "volts\n0.0\n2.5\n-5\n";
  Result r = run(tool_ + " wave --file " + csv + " --rate 100");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("played 3 points on 1 channel(s) at 100 Hz"), std::string::npos) << r.err;
  Result log = run(sim_ + " ctl log 0");
  EXPECT_NE(log.out.find("bulk-out 8000bfff0001"), std::string::npos) << log.out;
  // A rate outside the board's range is refused with the status text, nothing streamed.
  run(sim_ + " ctl clear-log 0");
  Result bad = run(tool_ + " wave --file " + csv + " --rate 5000");
  EXPECT_NE(bad.exit_code, 0);
  EXPECT_NE(bad.err.find("status 12"), std::string::npos) << bad.err;
  EXPECT_EQ(run(sim_ + " ctl log 0").out.find("bulk-out"), std::string::npos);
}

// The owner of a held board is named, and a call that meets it gets 202.
TEST_F(ToolTest, StatusNamesTheProcessHoldingABoard) {
  start_sim("--board tavix:2");
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[1]);
    std::string helper = std::string(VANTREL_BIN_DIR) + "/drv_helper";
    std::string lib = std::string(VANTREL_BIN_DIR) + "/../lib/libtavix.so";
    execl(helper.c_str(), "drv_helper", lib.c_str(), "Target_rev 300 0; hold",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  // The helper owns board 0 once its first call has run.
  Result r;
  for (int i = 0; i < 50; ++i) {
    r = run(tool_ + " --json status");
    if (r.out.find("\"drv_helper\"") != std::string::npos && r.out.find("\"held\"") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(r.out.find("\"pid\": " + std::to_string(pid)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"lock_type\": \"held\""), std::string::npos) << r.out;
  Result busy = run(tool_ + " read --board 0");
  EXPECT_NE(busy.exit_code, 0);
  EXPECT_NE(busy.err.find("status 202"), std::string::npos) << busy.err;
  EXPECT_EQ(run(tool_ + " read --board 1").exit_code, 0);
  close(in[1]);  // the helper unloads and exits
  int st = 0;
  waitpid(pid, &st, 0);
  Result after = run(tool_ + " status");
  EXPECT_NE(after.out.find("tavix: not loaded by any process"), std::string::npos) << after.out;
}

TEST_F(ToolTest, CtrlCStopsABackgroundScan) {
  start_sim("--board tavix:1");
  std::string csv = dir_ + "/long.csv";
  pid_t pid = fork();
  if (pid == 0) {
    std::string cmd = tool_ + " scan --channels 0 --rate 1000 --scans 60000 --background --output " +
                      csv + " 2>" + dir_ + "/scan_err.txt";
    execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  kill(pid, SIGINT);
  int st = 0;
  auto t0 = std::chrono::steady_clock::now();
  waitpid(pid, &st, 0);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(waited, std::chrono::seconds(10));
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << slurp(dir_ + "/scan_err.txt");
  // The board received the abort request, and part of the scan was kept.
  Result log = run(sim_ + " ctl log 0");
  EXPECT_NE(log.out.find("0xb1"), std::string::npos) << log.out;
  std::ifstream in(csv);
  int rows = -1;
  std::string line;
  while (std::getline(in, line)) ++rows;
  EXPECT_GT(rows, 500);
  EXPECT_LT(rows, 60000);
}

}  // namespace
