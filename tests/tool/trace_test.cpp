// The debug trace as a user switches it on for a bug report: what each level
// writes, where it goes, and that nothing is written when it is off.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_env.h"

#ifndef VANTREL_BIN_DIR
#error "VANTREL_BIN_DIR must name the folder of vantrel and vantrel-sim"
#endif

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Line {
  double t = -1;
  std::string pid, thread, kind, detail;
};

// Trace lines of `text`; other lines (the tool's own output) are left out.
std::vector<Line> trace_lines(const std::string& text) {
  std::vector<Line> out;
  std::stringstream ss(text);
  std::string raw;
  while (std::getline(ss, raw)) {
    std::stringstream fields(raw);
    Line l;
    if (!(fields >> l.t >> l.pid >> l.thread >> l.kind)) continue;
    std::getline(fields >> std::ws, l.detail);
    out.push_back(l);
  }
  return out;
}

std::map<std::string, int> kinds(const std::vector<Line>& lines) {
  std::map<std::string, int> n;
  for (const Line& l : lines) ++n[l.kind];
  return n;
}

bool has(const std::vector<Line>& lines, const std::string& kind, const std::string& part) {
  for (const Line& l : lines)
    if (l.kind == kind && l.detail.find(part) != std::string::npos) return true;
  return false;
}

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = vtest::fresh_namespace("trace");
    dir_ = std::filesystem::path(::testing::TempDir()) / ns_;
    std::filesystem::create_directories(dir_);
    ASSERT_EQ(run("unset VANTREL_DEBUG VANTREL_DEBUG_FILE; " + sim_ + " start --board tavix"), 0);
    ASSERT_EQ(run(sim_ + " ctl signal 0 2 constant 1.5"), 0);
  }
  void TearDown() override {
    run(sim_ + " stop");
    std::error_code ec;
    if (!HasFailure()) std::filesystem::remove_all(dir_, ec);
  }
  // Runs `cmd` with its standard error in err_; the exit status.
  int run(const std::string& cmd) {
    const std::string full = "(" + cmd + ") >/dev/null 2>'" + (dir_ / "err").string() + "'";
    const int st = std::system(full.c_str());
    err_ = slurp(dir_ / "err");
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  std::string ns_, err_;
  std::filesystem::path dir_;
  std::string tool_ = std::string(VANTREL_BIN_DIR) + "/vantrel";
  std::string sim_ = std::string(VANTREL_BIN_DIR) + "/vantrel-sim";
};

TEST_F(TraceTest, OffWritesNothing) {
  ASSERT_EQ(run("unset VANTREL_DEBUG; " + tool_ + " read --channel 2"), 0) << err_;
  EXPECT_TRUE(trace_lines(err_).empty()) << err_;
}

// Each level adds its kinds of line and keeps those below.
TEST_F(TraceTest, LevelsAddCommandsThenTransfers) {
  const struct {
    const char* how;
    bool commands, transfers;
  } cases[] = {
      {"unset VANTREL_DEBUG; VTOOL -v read --channel 2", false, false},
      {"VANTREL_DEBUG=1 VTOOL read --channel 2", false, false},
      {"VANTREL_DEBUG=2 VTOOL read --channel 2", true, false},
      {"unset VANTREL_DEBUG; VTOOL -vvv read --channel 2", true, true},
  };
  for (const auto& c : cases) {
    std::string cmd = c.how;
    cmd.replace(cmd.find("VTOOL"), 5, tool_);
    ASSERT_EQ(run(cmd), 0) << c.how << ": " << err_;
    const std::vector<Line> lines = trace_lines(err_);
    // The export with its arguments, then its status.
    EXPECT_TRUE(has(lines, "export", "Ainf(value=0x")) << c.how << "\n" << err_;
    EXPECT_TRUE(has(lines, "export", "channel=2, gain=0")) << c.how << "\n" << err_;
    EXPECT_TRUE(has(lines, "status", "Ainf 0")) << c.how << "\n" << err_;
    const auto n = kinds(lines);
    // Command 3 (a single conversion) of channel 2, and the board's answer.
    EXPECT_EQ(has(lines, "cmd", "board 0 0003000000000000000200"), c.commands) << c.how;
    EXPECT_EQ(n.count("reply") == 1, c.commands) << c.how;
    EXPECT_EQ(has(lines, "kit-submit", "op control ep 0x00 length 60"), c.transfers) << c.how;
    EXPECT_EQ(n.count("kit-done") == 1, c.transfers) << c.how;
  }
}

// A background scan end to end, into the file VANTREL_DEBUG_FILE names: the
// start, its queued reads of the bulk IN endpoint, the abort, the statuses.
TEST_F(TraceTest, BackgroundScanEndToEndInAFile) {
  const std::string file = dir_ / "trace.txt";
  ASSERT_EQ(run("VANTREL_DEBUG=3 VANTREL_DEBUG_FILE='" + file + "' " + tool_ +
                " scan --channels 0-1 --rate 2000 --scans 3000 --background -o '" +
                (dir_ / "scan.csv").string() + "'"),
            0)
      << err_;
  EXPECT_TRUE(trace_lines(err_).empty()) << "trace went to standard error too:\n" << err_;
  const std::vector<Line> lines = trace_lines(slurp(file));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().kind, "trace-start");
  EXPECT_TRUE(has(lines, "cmd", "board 0 000c"));  // the scan command
  EXPECT_TRUE(has(lines, "kit-submit", "op bulk-in ep 0x86 length 2048"));
  EXPECT_TRUE(has(lines, "kit-done", "error 0 usbd 0x00000000 length 2048"));
  EXPECT_TRUE(has(lines, "export", "scan_buff(")) << slurp(file);
  EXPECT_TRUE(has(lines, "status", "scan_buff 0"));
  EXPECT_TRUE(has(lines, "export", "StopScan("));
  // Time stamps of one thread never go back.
  std::map<std::string, double> last;
  for (const Line& l : lines) {
    EXPECT_GE(l.t, last[l.pid + "/" + l.thread]) << l.kind << " " << l.detail;
    last[l.pid + "/" + l.thread] = l.t;
  }
}

}  // namespace
