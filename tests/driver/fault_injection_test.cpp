// Faults injected where the libraries meet the system (VANTREL_FAULT): for
// each kind of call, the Nth one fails, for every N along a board's open, a
// single read and a background scan. Each run must end every call in a
// status (an honest error, or success with the right values), and leave
// nothing behind: the same calls work again, another process can take the
// board, and the runtime folder holds only what it held before.
#include <filesystem>
#include <map>
#include <set>

#include "harness.h"

namespace drvtest {
namespace {

// Everything in `dir`, recursively, by relative path.
std::set<std::string> files_in(const std::string& dir) {
  std::set<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    found.insert(std::filesystem::relative(it->path(), dir).string());
  return found;
}

// The calls of the board: opened (the first board call), one conversion, a
// background scan started, read and stopped.
const std::string kCalls =
    "Target_rev 300 0; Ain 0 0 0 300 0; Ainscan 50000 300 0; sleep 60; Test_buff 0 300 0; "
    "StopScan 300 0; ";
constexpr size_t kPass = 5;  // status lines of kCalls
constexpr long kLongestCallMs = 6000;
// Which Nth calls fail: every one up to kEveryUpTo, then kSpread more up to
// the last. Fewer under Windows (Wine), where a helper process and each
// board round trip cost about ten times as much; the calls past the open
// are the same shared code there.
#ifdef _WIN32
constexpr uint64_t kEveryUpTo = 12, kSpread = 6;
#else
constexpr uint64_t kEveryUpTo = 32, kSpread = 16;
#endif

// The calls three times: the fault lands in the first pass (or, as counts
// vary with the scan's timing, later); the second shows what the process
// answers after it; the third follows a Reset_carte, the cure for a board
// gone away. The library is then unloaded and the helper stays.
const std::string kScript = kCalls + "faults; " + kCalls + "faults; Reset_carte 0 300 0; " +
                            kCalls + "faults; unload; ready; hold";
constexpr size_t kLines = 3 * kPass + 2;

// Which part of kScript status line `i` belongs to: 1 and 2 the first two
// passes, 3 the reset and the third, 4 the unload.
int stage_of(size_t i) { return i < kPass ? 1 : i < 2 * kPass ? 2 : i < kLines - 1 ? 3 : 4; }

struct Line {
  std::string cmd;
  int status = 0;
  long ms = 0;
  std::string values;  // the fields that do not depend on timing
};

Line parse(const std::string& l) {
  Line r;
  std::istringstream in(l.substr(2));
  in >> r.cmd >> r.status;
  for (std::string f; in >> f;)
    if (f.rfind("ms=", 0) == 0)
      r.ms = std::stol(f.substr(3));
    else if (f.rfind("available=", 0) != 0 && f.rfind("available=", 0) != 0 &&
             f.rfind("pid=", 0) != 0)
      r.values += f + " ";
  return r;
}

// Status lines up to (not including) the one of `until`, and the counts
// of the "faults" lines; an empty line where the helper went silent or ended.
// `refused`: set where the load was refused (a failed attach refuses it
// where the system lets a library refuse its load), instead of a failure.
std::vector<Line> lines_until(Helper& h, const std::string& until,
                              std::vector<std::string>* faults = nullptr, bool* refused = nullptr) {
  std::vector<Line> out;
  for (;;) {
    const std::string l = h.line(20000);
    if (refused != nullptr && kFailedAttachRefusesTheLoad && l.rfind("! load", 0) == 0) {
      *refused = true;
      return out;
    }
    if (l.empty() || l[0] == '!') {
      ADD_FAILURE() << "helper hung or ended (" << l << ") after " << out.size() << " lines";
      return out;
    }
    Line p = parse(l);
    if (p.cmd == "loaded") continue;
    if (p.cmd == "faults") {
      if (faults != nullptr) faults->push_back(l);
      continue;
    }
    if (p.cmd == until) return out;
    out.push_back(p);
  }
}

uint64_t counted(const std::string& faults_line, const std::string& kind) {
  const std::string v = field(faults_line, kind);
  return v.empty() ? 0 : std::stoull(v);
}

class FaultTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    const int board = add();
    vsim::Signal s;
    s.offset = 1.25;
    ASSERT_TRUE(sim_->set_signal(board, 0, s));
    rt_ = vplat::runtime_dir();
    ASSERT_FALSE(rt_.empty());
  }

  std::string rt_;
};

class FaultInjection : public FaultTest, public ::testing::WithParamInterface<const char*> {};
using StopScanFault = FaultTest;

TEST_P(FaultInjection, EveryNthCallEndsInAStatusAndLeavesNothing) {
  const std::string kind = GetParam();
  // A failed connection is the board gone for this process, as after an
  // unplug: its calls answer so until a Reset_carte opens it again. Every
  // other fault is over with the call it failed.
  const bool connection = kind == "connect" || kind == "send" || kind == "recv";
  const std::set<std::string> before = files_in(rt_);

  // Without a fault: what the calls answer, and how many calls of the kind
  // the first pass makes.
  std::vector<Line> good;
  uint64_t total = 0;
  {
    Helper h("tavix", kScript, "", {"VANTREL_FAULT=" + kind + ":0"});
    std::vector<std::string> faults;
    good = lines_until(h, "ready", &faults);
    ASSERT_EQ(good.size(), kLines);
    ASSERT_EQ(faults.size(), 3u);
    for (const Line& l : good) ASSERT_EQ(l.status, 0) << l.cmd << " " << l.values;
    total = counted(faults[0], kind);
    h.close_input();
    ASSERT_EQ(h.wait_exit(), 0);
  }
  ASSERT_GT(total, 0u) << kind << ": no such call along the way";

  // Every N while there are few; beyond, a spread that reaches the last.
  std::vector<uint64_t> ns;
  for (uint64_t n = 1; n <= total;
       n += n < kEveryUpTo ? 1 : std::max<uint64_t>(1, (total - kEveryUpTo) / kSpread))
    ns.push_back(n);
  if (ns.back() != total) ns.push_back(total);

  for (uint64_t n : ns) {
    SCOPED_TRACE(kind + ":" + std::to_string(n) + " of " + std::to_string(total));
    Helper h("tavix", kScript, "", {"VANTREL_FAULT=" + kind + ":" + std::to_string(n)});
    std::vector<std::string> faults;
    bool refused = false;
    const std::vector<Line> got = lines_until(h, "ready", &faults, &refused);
    ASSERT_EQ(got.size(), refused ? 0u : kLines);
    ASSERT_EQ(faults.size(), refused ? 0u : 3u);
    int landed = 1;
    while (!refused && landed <= 3 && counted(faults[size_t(landed - 1)], kind) < n) ++landed;
    for (size_t i = 0; i < got.size(); ++i) {
      const Line& g = got[i];
      const int stage = stage_of(i);
      // The locks' waits are bounded by 4 s; nothing waits much longer.
      EXPECT_LT(g.ms, kLongestCallMs) << g.cmd << " (line " << i << ") took so long";
      // Where the fault struck, and (a connection) until the reset, a call
      // may fail; one that answers 0 must answer the truth.
      const bool may_fail = stage == landed || (connection && stage == 2 && landed == 1);
      if (may_fail && g.status != 0) continue;
      EXPECT_EQ(g.status, 0) << g.cmd << " (line " << i << ") after the fault";
      EXPECT_EQ(g.values, good[i].values) << g.cmd << " (line " << i << ") answered wrong values";
    }
    // The library unloaded, the helper alive: nothing of its still holds
    // the board for another process.
    Helper other("tavix", "Set_Verrouillage_Type 1; Target_rev 300 0; Ain 0 0 0 300 0; unload");
    const std::vector<Line> next = lines_until(other, "unload");
    ASSERT_EQ(next.size(), 3u);
    EXPECT_EQ(next[1].status, 0) << "another process cannot open the board";
    EXPECT_EQ(next[1].values, good[0].values);
    EXPECT_EQ(next[2].status, 0) << "another process cannot read";
    EXPECT_EQ(next[2].values, good[1].values);
    EXPECT_EQ(other.wait_exit(), 0);
    h.close_input();
    EXPECT_EQ(h.wait_exit(), refused ? 1 : 0) << "the helper crashed or hung at its end";
    EXPECT_EQ(files_in(rt_), before) << "left behind in " << rt_;
    if (HasFailure()) break;
  }
}

// StopScan whose abort request never reaches the board: the board streams
// on and the thread cannot end by itself, so waiting for it only runs out
// the bound (at 1000 Hz 16 s; at 1 Hz over half an hour) before 206.
TEST_F(StopScanFault, AbortRequestThatFailsEndsTheScanAtOnce) {
  const std::string script =
      "Ainscan 1000 300 0; sleep 50; faults; StopScan 300 0; faults; Reset_carte 0 300 0; "
      "Target_rev 300 0; Ain 0 0 0 300 0; unload";
  uint64_t before_stop = 0;
  {
    Helper h("tavix", script, "", {"VANTREL_FAULT=send:0"});
    std::vector<std::string> faults;
    const std::vector<Line> got = lines_until(h, "unload", &faults);
    ASSERT_EQ(got.size(), 5u);
    ASSERT_EQ(faults.size(), 2u);
    for (const Line& l : got) ASSERT_EQ(l.status, 0) << l.cmd;
    before_stop = counted(faults[0], "send");
  }
  // The first send of StopScan is its abort request.
  Helper h("tavix", script, "", {"VANTREL_FAULT=send:" + std::to_string(before_stop + 1)});
  std::vector<std::string> faults;
  const std::vector<Line> got = lines_until(h, "unload", &faults);
  ASSERT_EQ(got.size(), 5u);
  ASSERT_EQ(faults.size(), 2u);
  ASSERT_EQ(counted(faults[0], "send"), before_stop) << "the scan's own sends moved";
  const Line& stop = got[1];
  EXPECT_EQ(stop.status, 43) << "the request's failure is the result";
  EXPECT_LT(stop.ms, 2000) << "StopScan waited for a thread that could not end";
  for (size_t i = 2; i < got.size(); ++i) EXPECT_EQ(got[i].status, 0) << got[i].cmd;
  EXPECT_EQ(h.wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Calls, FaultInjection,
                         ::testing::Values("open", "connect", "mmap", "ftruncate", "fcntl", "send",
                                           "recv", "alloc"),
                         [](const auto& p) { return std::string(p.param); });

}  // namespace
}  // namespace drvtest
