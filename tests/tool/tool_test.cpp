// End-to-end runs of the vantrel tool against a simulator daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <vantrel/common/profiles.h>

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

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// "tavix, korvel, lundra or pimsa", from the profile table, so that a new
// profile needs no edit here.
std::string profile_names() {
  std::string out;
  for (size_t i = 0; i < vtl::kProfiles.size(); ++i)
    out += (i == 0                           ? ""
            : i + 1 == vtl::kProfiles.size() ? " or "
                                             : ", ") +
           std::string(vtl::kProfiles[i]->name);
  return out;
}

// Data rows of a scan CSV: neither comments nor the column names; a last
// line without its newline (the tool killed mid-write) is not a row.
std::vector<std::vector<double>> csv_rows(const std::string& text) {
  std::vector<std::vector<double>> rows;
  std::string body =
      text.substr(0, text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  for (const auto& line : lines_of(body)) {
    if (line.empty() || line[0] == '#' || line[0] == 't' || line[0] == 'c') continue;
    std::vector<double> r;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) r.push_back(std::stod(cell));
    rows.push_back(r);
  }
  return rows;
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
    // A failed test keeps its files for a look.
    std::error_code ec;
    if (!HasFailure()) std::filesystem::remove_all(dir_, ec);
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
  // Command blocks board `id` received, as hex, one per line.
  std::string commands(int id = 0) {
    std::string out;
    for (const auto& line : lines_of(run(sim_ + " ctl log " + std::to_string(id)).out))
      if (line.find(" 0xb0 ") != std::string::npos) out += line.substr(line.rfind(' ') + 1) + "\n";
    return out;
  }
  bool abort_requested(int id = 0) {
    return run(sim_ + " ctl log " + std::to_string(id)).out.find(" 0xb1 ") != std::string::npos;
  }
  // Starts the tool in the background with its output in files of dir_.
  pid_t spawn(const std::string& args, const std::string& tag) {
    pid_t pid = fork();
    if (pid == 0) {
      std::string cmd = "exec " + tool_ + " " + args + " >" + dir_ + "/" + tag + ".out 2>" + dir_ +
                        "/" + tag + ".err";
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }
  // Waits (at most 20 s) until the file holds at least n data rows.
  void wait_for_rows(const std::string& path, size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (csv_rows(slurp(path)).size() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A process that loads the tavix library, calls board 0 and holds it
  // until *release is closed.
  pid_t hold_tavix_board(int* release) {
    int in[2];
    if (pipe(in) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      close(in[1]);
      std::string helper = std::string(VANTREL_BIN_DIR) + "/drv_helper";
      std::string lib = vtest::driver_path("tavix");
      execl(helper.c_str(), "drv_helper", lib.c_str(), "Target_rev 300 0; hold",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    *release = in[1];
    return pid;
  }
  int wait_exit(pid_t pid) {
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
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
  for (const char* sub : {"list", "status", "info", "read", "write", "dio", "counter", "scan",
                          "wave", "reset", "calibrate", "sim"}) {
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
    Result r =
        run(tool_ + " scan --channels 0-1 --rate 1000 --scans 1000 " + mode + " --output " + csv);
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
      if (std::fabs(b - 2.0) < 0.01)
        ++high;
      else if (std::fabs(b + 2.0) < 0.01)
        ++low;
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
  int release = -1;
  pid_t pid = hold_tavix_board(&release);
  // The helper owns board 0 once its first call has run.
  Result r;
  for (int i = 0; i < 50; ++i) {
    r = run(tool_ + " --json status");
    if (r.out.find("\"drv_helper\"") != std::string::npos &&
        r.out.find("\"held\"") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(r.out.find("\"pid\": " + std::to_string(pid)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"lock_type\": \"held\""), std::string::npos) << r.out;
  Result busy = run(tool_ + " read --board 0");
  EXPECT_NE(busy.exit_code, 0);
  EXPECT_NE(busy.err.find("status 202"), std::string::npos) << busy.err;
  EXPECT_EQ(run(tool_ + " read --board 1").exit_code, 0);
  close(release);  // the helper unloads and exits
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
    std::string cmd = tool_ +
                      " scan --channels 0 --rate 1000 --scans 60000 --background --output " + csv +
                      " 2>" + dir_ + "/scan_err.txt";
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
  EXPECT_EQ(WEXITSTATUS(st), 130) << slurp(dir_ + "/scan_err.txt");
  EXPECT_NE(slurp(dir_ + "/scan_err.txt").find("interrupted by SIGINT"), std::string::npos);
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

// Every case has the same shape: the command, its exit status, the first
// line the user sees (standard error, or standard output on success), what
// reached board 0 (nullptr: nothing at all; "": not looked at; "-HEX": no
// command block starting so), and the first line of the file written to @
// (nullptr: no file).
TEST_F(ToolTest, ExitsMessagesAndWhatReachedTheBoard) {
  start_sim("--board tavix:1 --board pimsa");
  const std::string unknown_tavx = "vantrel: unknown profile 'tavx' (use " + profile_names() + ")";
  struct Case {
    const char* args;
    int exit;
    const char* message;
    const char* sent;
    const char* file;
  } cases[] = {
      // usage, version, unknown commands
      {"lst", 2,
       "vantrel: unknown command lst (commands: list, status, info, read, write, dio, counter, "
       "scan, wave, reset, calibrate, sim, doctor, view; see vantrel --help)",
       nullptr, nullptr},
      {"--version", 0, "vantrel 0.1", nullptr, nullptr},
      {"", 2, "vantrel: A subcommand is required (see vantrel --help)", nullptr, nullptr},
      {"read --channel two", 2,
       "vantrel read: Could not convert: --channel = two (see vantrel read --help)", nullptr,
       nullptr},
      {"read --profile tavx", 2, unknown_tavx.c_str(), nullptr, nullptr},
      // --json after the command, and before it
      {"list --json", 0, "[", "", nullptr},
      {"read --channel 2 --json", 0,
       "{\"board\":0,\"channel\":2,\"gain_code\":0,\"profile\":\"tavix\",\"volts\":0.0}",
       "0003000000000000000200", nullptr},
      {"--json read --channel 2", 0,
       "{\"board\":0,\"channel\":2,\"gain_code\":0,\"profile\":\"tavix\",\"volts\":0.0}", "",
       nullptr},
      // analog input limits of the profile
      {"read --channel 16", 2,
       "vantrel: status 5: channel 16 out of range 0-15 (Erreur : sur le numero de la voie)",
       nullptr, nullptr},
      {"read --channel 65536", 2,
       "vantrel: status 5: channel 65536 out of range 0-15 (Erreur : sur le numero de la voie)",
       nullptr, nullptr},
      {"read --channel 8 --mode 0x4000", 2,
       "vantrel: status 5: channel 8 out of range 0-7 (differential) (Erreur : sur le numero de la "
       "voie)",
       nullptr, nullptr},
      {"read -p pimsa --channel 8", 2,
       "vantrel: status 5: channel 8 out of range 0-7 (Erreur : sur le numero de la voie)", nullptr,
       nullptr},
      {"read --gain 4", 2,
       "vantrel: status 9: gain code 4 out of range 0-3 (Erreur : sur la valeur du gain)", nullptr,
       nullptr},
      {"read -p pimsa --gain 7", 0, "0.000000", "", nullptr},
      {"read --mode 65536", 2, "vantrel: --mode 65536 out of range 0-65535", nullptr, nullptr},
      {"read --board 65536", 2, "vantrel: board 65536 out of range 0-127", nullptr, nullptr},
      {"read --board 3", 1, "vantrel: board 3 of tavix is absent (1 board found)", "", nullptr},
      // analog output: channels, volts within full scale (refused, not clipped), codes
      {"write", 2, "vantrel: give --volts or --code", nullptr, nullptr},
      {"write --volts 1 --code 5", 2,
       "vantrel write: --volts excludes --code (see vantrel write --help)", nullptr, nullptr},
      {"write --volts 5.01", 2, "vantrel: --volts 5.01 V out of range -5 to 5 V of tavix's outputs",
       nullptr, nullptr},
      {"write -p pimsa --volts 3", 2,
       "vantrel: --volts 3 V out of range -2.048 to 2.048 V of pimsa's outputs", nullptr, nullptr},
      {"write --channel 2 --volts 0", 2,
       "vantrel: status 5: output channel 2 out of range 0-1 (Erreur : sur le numero de la voie)",
       nullptr, nullptr},
      {"write --code 65536", 2, "vantrel: --code 65536 out of range 0-65535", nullptr, nullptr},
      {"write --volts 0", 0, "", "00048000", nullptr},
      {"write --volts -5", 0, "", "00040000", nullptr},
      {"write --code 65535 --channel 1", 0, "", "0004ffff000000000001", nullptr},
      // digital ports and lines
      {"dio --port 1", 2,
       "vantrel: status 60: port 1 out of range 0-0 (Erreur : numero de port invalide)", nullptr,
       nullptr},
      {"dio -p pimsa --port 0", 2,
       "vantrel: status 60: port 0 of pimsa is output only (Erreur : numero de port invalide)",
       nullptr, nullptr},
      {"dio -p pimsa --port 1 --write 3", 2,
       "vantrel: status 60: port 1 of pimsa is input only (Erreur : numero de port invalide)",
       nullptr, nullptr},
      {"dio --line 8", 2,
       "vantrel: status 55: line 8 out of range 0-7 (Erreur : numero de ligne invalide)", nullptr,
       nullptr},
      {"dio --line 3 --write 2", 2, "vantrel: a line is written 0 or 1, not 2", nullptr, nullptr},
      {"dio --write 65536", 2, "vantrel: --write 65536 out of range 0-65535", nullptr, nullptr},
      {"dio --write 0x1234", 0, "", "000b1234", nullptr},
      // counter
      {"counter", 2, "vantrel counter: action is required (see vantrel counter --help)", nullptr,
       nullptr},
      {"counter read --counter 1", 2,
       "vantrel: status 62: counter 1 out of range: the board has counter 0 (Erreur : numero de "
       "composant invalide)",
       nullptr, nullptr},
      {"counter config --config 65536", 2, "vantrel: --config 65536 out of range 0-65535", nullptr,
       nullptr},
      {"counter config --config 7", 0, "", "00100007", nullptr},
      // scan values
      {"scan --split 0 -o @", 2, "vantrel: --split '0': must be above 0", nullptr, nullptr},
      {"scan --split -5 -o @", 2, "vantrel: --split '-5': must be above 0", nullptr, nullptr},
      {"scan --split '' -o @", 2,
       "vantrel scan: --split: the value is empty (see vantrel scan --help)", nullptr, nullptr},
      {"scan --split 0.0k -o @", 2, "vantrel: --split '0.0k': must be above 0", nullptr, nullptr},
      {"scan --split 99999999999999999999G -o @", 2,
       "vantrel: --split '99999999999999999999G': out of range (at most 8589934591G)", nullptr,
       nullptr},
      {"scan --split 10000000000 -o @", 2,
       "vantrel: --split '10000000000': out of range (at most 1000000000 seconds)", nullptr,
       nullptr},
      {"scan --split 10m -o @", 2,
       "vantrel: --split '10m': unknown suffix 'm'; give SECONDS (e.g. 3600) or SIZE with k, M or "
       "G, 1024-based (e.g. 500M)",
       nullptr, nullptr},
      {"scan --split 1e3 -o @", 2,
       "vantrel: --split '1e3': unknown suffix 'e3'; give SECONDS (e.g. 3600) or SIZE with k, M "
       "or G, 1024-based (e.g. 500M)",
       nullptr, nullptr},
      {"scan --split 0.0001 -o @", 2, "vantrel: --split '0.0001': shorter than one scan at 1000 Hz",
       nullptr, nullptr},
      {"scan --split 1", 2,
       "vantrel: --split writes numbered files: it needs --output FILE, not standard output",
       nullptr, nullptr},
      {"scan --split 1 -o -", 2,
       "vantrel: --split writes numbered files: it needs --output FILE, not standard output",
       nullptr, nullptr},
      {"scan --split 1 -o @ --plot p.png", 2,
       "vantrel: --plot draws one file: it does not go with --split", nullptr, nullptr},
      {"scan --channels 0-2 --gain 1,2", 2,
       "vantrel: --gain has 2 values for 3 channels: give one for all, or one per channel", nullptr,
       nullptr},
      {"scan --gain 4", 2,
       "vantrel: status 9: gain code 4 out of range 0-3 (Erreur : sur la valeur du gain)", nullptr,
       nullptr},
      {"scan --channels 14-17", 2,
       "vantrel: status 6: channels 14-17 out of range: tavix has channels 0-15 (Erreur : sur le "
       "nombre de voie)",
       nullptr, nullptr},
      {"scan --channels 0-15 --rate 15626", 2,
       "vantrel: status 12: rate 15626 Hz on 16 channels is 250016 samples/s; tavix takes at most "
       "250000 (15625 Hz on 16 channels) (Erreur : sur la frequence)",
       nullptr, nullptr},
      {"scan -p pimsa --rate 61", 2,
       "vantrel: status 12: rate 61 Hz out of range 62-10000 Hz for 1 channel on pimsa (Erreur : "
       "sur la frequence)",
       nullptr, nullptr},
      {"scan --scans 0", 2, "vantrel: --scans must be at least 1 (or use --continuous)", nullptr,
       nullptr},
      {"scan --scans 10 --duration 1", 2,
       "vantrel scan: --scans excludes --duration (see vantrel scan --help)", nullptr, nullptr},
      {"scan --priority 4", 2, "vantrel: --priority 4 out of range 1-3", nullptr, nullptr},
      {"scan --plot x.png", 2, "vantrel: --plot needs --output FILE.csv", nullptr, nullptr},
      {"scan --scans 10 --channels 0-1 --gain 1,3 --time -o @", 0, "",
       "000c00000000000000000002000100030000", "t_s,ch0,ch1"},
      {"scan --scans 10 --header -o @", 0, "", "", "# vantrel scan"},
      // numbers beyond the width they are read into: refused with the range,
      // never wrapped, before the board is opened or the file made
      {"scan --channels 0-2147483647 --scans 5 -o @", 2,
       "vantrel: status 6: channels 0-2147483647 out of range: tavix has channels 0-15 (Erreur : "
       "sur le nombre de voie)",
       nullptr, nullptr},
      {"scan --channels 1-2147483647 -o @", 2,
       "vantrel: status 6: channels 1-2147483647 out of range: tavix has channels 0-15 (Erreur : "
       "sur le nombre de voie)",
       nullptr, nullptr},
      {"scan --channels 4294967296 -o @", 2,
       "vantrel: status 5: channel 4294967296 out of range 0-15 (Erreur : sur le numero de la "
       "voie)",
       nullptr, nullptr},
      {"scan --channels 99999999999999999999 -o @", 2,
       "vantrel: --channels 99999999999999999999 out of range 0-9223372036854775807", nullptr,
       nullptr},
      {"scan --channels 0--1 -o @", 2,
       "vantrel: --channels must be a channel or a contiguous range such as 0-3", nullptr, nullptr},
      {"scan --rate 99999999999999999999 -o @", 2,
       "vantrel scan: --rate: 99999999999999999999 out of range -9223372036854775808 to "
       "9223372036854775807 (see vantrel scan --help)",
       nullptr, nullptr},
      {"scan --scans 9223372036854775808 -o @", 2,
       "vantrel scan: --scans: 9223372036854775808 out of range -9223372036854775808 to "
       "9223372036854775807 (see vantrel scan --help)",
       nullptr, nullptr},
      {"read --channel 4294967296", 2,
       "vantrel read: --channel: 4294967296 out of range -2147483648 to 2147483647 (see vantrel "
       "read --help)",
       nullptr, nullptr},
      {"counter config --config 4294967296", 2, "vantrel: --config 4294967296 out of range 0-65535",
       nullptr, nullptr},
      {"wave --points 99999999999999999999", 2,
       "vantrel wave: --points: 99999999999999999999 out of range -9223372036854775808 to "
       "9223372036854775807 (see vantrel wave --help)",
       nullptr, nullptr},
      // an empty value (a script's unset variable) is refused, never read
      // as 0 or as an absent option
      {"dio --port 0 --write ''", 2,
       "vantrel dio: --write: the value is empty (see vantrel dio --help)", nullptr, nullptr},
      {"write -c '' -v 1", 2,
       "vantrel write: --channel: the value is empty (see vantrel write --help)", nullptr, nullptr},
      {"read -c '' -b '' -g ''", 2,
       "vantrel read: --board: the value is empty (see vantrel read --help)", nullptr, nullptr},
      {"read -p ''", 2, "vantrel read: --profile: the value is empty (see vantrel read --help)",
       nullptr, nullptr},
      {"scan --scans '' -o @", 2,
       "vantrel scan: --scans: the value is empty (see vantrel scan --help)", nullptr, nullptr},
      {"scan --scans 10 -o ''", 2,
       "vantrel scan: --output: the value is empty (see vantrel scan --help)", nullptr, nullptr},
      {"scan --duration '' -o @", 2,
       "vantrel scan: --duration: the value is empty (see vantrel scan --help)", nullptr, nullptr},
      {"scan --channels 0-2 --gain 1,,2 -o @", 2,
       "vantrel scan: --gain: '1,,2' has an empty item (see vantrel scan --help)", nullptr,
       nullptr},
      {"wave --file ''", 2, "vantrel wave: --file: the value is empty (see vantrel wave --help)",
       nullptr, nullptr},
      // --json prints one object for the commands that act, too
      {"--json write --volts 0", 0,
       "{\"board\":0,\"channel\":0,\"profile\":\"tavix\",\"volts\":0.0}", "00048000", nullptr},
      {"counter config --config 7 --json", 0, "{\"config\":7,\"counter\":0}", "00100007", nullptr},
      {"counter stop --json", 0, "{\"counter\":0,\"stopped\":true}", "", nullptr},
      {"dio --write 3 --json", 0, "{\"port\":0,\"written\":3}", "000b0003", nullptr},
      {"wave --json --points 10", 0, "{\"channels\":1,\"points\":10,\"rate_hz\":900}", "", nullptr},
      {"-q read --channel 2", 0, "0.000000", "", nullptr},
      // board options belong to the command
      {"-p tavix read", 2,
       "vantrel: -p belongs after the command: vantrel read -p ... (see vantrel read --help)",
       nullptr, nullptr},
      // above 18000 samples/s the board amplifies every channel with gain entry 0
      {"scan --channels 0-3 --gain 0,1,2,3 --rate 10000", 2,
       "vantrel: status 9: gains 0,1,2,3 differ at 40000 samples/s: above 18000 samples/s (rate x "
       "channels) tavix uses gain entry 0 for every channel; give one gain, or a rate of at most "
       "4500 Hz (Erreur : sur la valeur du gain)",
       nullptr, nullptr},
      {"scan --scans 10 --channels 2-3 --gain 3 --rate 10000 -o @", 0, "",
       "000c000000000000000200020003000000030003", "ch2,ch3"},
      // output scans
      {"wave --channels -1 --points 10", 2,
       "vantrel: status 6: --channels -1 out of range 1-2 (Erreur : sur le nombre de voie)",
       nullptr, nullptr},
      {"wave --points 0", 2, "vantrel: --points 0 out of range 1-16777216", nullptr, nullptr},
      {"wave --amplitude 4 --offset 2", 2,
       "vantrel: --offset 2 and --amplitude 4 reach 6 V, beyond tavix's outputs (-5 to 5 V)",
       nullptr, nullptr},
      {"wave --rate 901", 2,
       "vantrel: status 12: rate 901 Hz out of range 1-900 Hz of tavix's output scans (Erreur : "
       "sur la frequence)",
       nullptr, nullptr},
      // calibration needs an action; it is not guessed
      {"calibrate", 2, "vantrel calibrate: action is required (see vantrel calibrate --help)",
       nullptr, nullptr},
      {"calibrate restore --set 1", 2,
       "vantrel: status 51: --set 1 out of range: 0 or 2 (Erreur : paramatre(s) invalide(s))",
       nullptr, nullptr},
      {"calibrate -p pimsa trim", 2, "vantrel: calibration is not available in the pimsa build",
       nullptr, nullptr},
  };
  const std::string file = dir_ + "/case.csv";
  for (const auto& c : cases) {
    ctl("clear-log 0");
    ::unlink(file.c_str());
    std::string args = c.args;
    if (auto at = args.find('@'); at != std::string::npos) args.replace(at, 1, file);
    Result r = run(tool_ + " " + args);
    EXPECT_EQ(r.exit_code, c.exit) << c.args << "\n" << r.err;
    EXPECT_EQ(first_line(c.exit == 0 ? r.out : r.err), c.message) << c.args;
    const std::string sent = commands();
    if (c.sent == nullptr)
      EXPECT_EQ(sent, "") << c.args;
    else if (c.sent[0] == '-')
      EXPECT_EQ(sent.find(std::string("\n") + (c.sent + 1)), std::string::npos) << c.args;
    else
      EXPECT_NE(sent.find(c.sent), std::string::npos) << c.args << " sent:\n" << sent;
    if (c.file == nullptr)
      EXPECT_FALSE(exists(file)) << c.args;
    else
      EXPECT_EQ(first_line(slurp(file)), c.file) << c.args;
  }
}

// A driver status that no check of the tool foresees is shown with its code,
// an English reading and the board's own text, and exits 1.
TEST_F(ToolTest, BoardStatusIsExplainedInEnglishBesideTheBoardsText) {
  start_sim("--board tavix:1");
  // The load's own first reply (the firmware revision) takes one.
  ctl("fault 0 error-status --status 5 --count 2");
  Result r = run(tool_ + " write --volts 1");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(first_line(r.err),
            "vantrel: status 5: channel number out of range (Erreur : sur le numero de la voie)");
}

// Rows reach a pipe while the scan still runs, in both modes; closing the
// pipe stops the board.
TEST_F(ToolTest, ScanStreamsRowsToAPipeWhileItRuns) {
  start_sim("--board tavix:1");
  ctl("signal 0 0 constant 1.5");
  for (const char* mode : {"", "--background"}) {
    ctl("clear-log 0");
    std::string cmd = tool_ + " scan --channels 0-1 --rate 2000 --duration 10 " + mode + " 2>" +
                      dir_ + "/pipe.err";
    auto t0 = std::chrono::steady_clock::now();
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256];
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    EXPECT_STREQ(line, "ch0,ch1\n");
    for (int i = 0; i < 3; ++i) {
      ASSERT_NE(fgets(line, sizeof line, p), nullptr) << mode;
      double a = 0, b = 0;
      ASSERT_EQ(std::sscanf(line, "%lf,%lf", &a, &b), 2) << line;
      EXPECT_NEAR(a, 1.5, 0.001);
    }
    // The first rows came long before the 10 s of the scan.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4)) << mode;
    pclose(p);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6)) << mode;
    EXPECT_TRUE(abort_requested()) << mode << ": the board was not stopped";
    EXPECT_NE(slurp(dir_ + "/pipe.err").find("output closed"), std::string::npos)
        << slurp(dir_ + "/pipe.err");
  }
}

// Killed mid-scan, the tool leaves on disk every row it wrote, whole and
// following the signal: a constant on channel 0, a ramp of 0.01 V per scan
// on channel 1.
TEST_F(ToolTest, RowsOnDiskAfterAKillFollowTheSignal) {
  start_sim("--board tavix:1");
  ctl("signal 0 0 constant -3.0");
  ctl("signal 0 1 ramp 5 1");
  for (const char* mode : {"", "--background"}) {
    const std::string csv = dir_ + "/killed.csv";
    ::unlink(csv.c_str());
    pid_t pid = spawn("scan --channels 0-1 --rate 1000 --continuous --time -o " + csv + " " + mode,
                      "killed");
    wait_for_rows(csv, 1500);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, SIGKILL);
    wait_exit(pid);
    auto rows = csv_rows(slurp(csv));
    ASSERT_GT(rows.size(), 1000u) << mode;
    for (size_t i = 0; i < rows.size(); ++i) {
      ASSERT_EQ(rows[i].size(), 3u) << mode << " row " << i;
      EXPECT_NEAR(rows[i][0], double(i) / 1000.0, 1e-6);
      EXPECT_NEAR(rows[i][1], -3.0, 0.001) << mode << " row " << i;
      if (i == 0 || i % 1000 == 0) continue;  // blocking: a new block restarts the board's clock
      double step = rows[i][2] - rows[i - 1][2];
      if (step < -5) step += 10;  // the ramp wraps from +5 to -5
      EXPECT_NEAR(step, 0.01, 0.002) << mode << " row " << i;
    }
  }
}

// SIGINT and SIGTERM stop the board, keep what came (in a blocking scan
// also the part of the block being read) and exit 130 and 143.
TEST_F(ToolTest, InterruptionKeepsEveryRowAndExitsWithTheSignal) {
  start_sim("--board tavix:1");
  ctl("signal 0 0 constant 2.0");
  struct Case {
    int sig;
    const char* mode;
    int exit;
    const char* said;
  } cases[] = {{SIGINT, "", 130, "interrupted by SIGINT"},
               {SIGTERM, "", 143, "interrupted by SIGTERM"},
               {SIGTERM, "--background", 143, "interrupted by SIGTERM"}};
  for (const auto& c : cases) {
    ctl("clear-log 0");
    const std::string csv = dir_ + "/int.csv";
    // Blocks of 4000 scans (1 s), read in chunks of 512 scans.
    ::unlink(csv.c_str());
    pid_t pid =
        spawn("scan --channels 0-1 --rate 4000 --scans 400000 -o " + csv + " " + c.mode, "int");
    // Into the second block: its first chunks are in, the rest not yet.
    wait_for_rows(csv, 4000);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    kill(pid, c.sig);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_exit(pid), c.exit) << c.mode << slurp(dir_ + "/int.err");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    const std::string err = slurp(dir_ + "/int.err");
    EXPECT_NE(err.find(c.said), std::string::npos) << err;
    EXPECT_TRUE(abort_requested()) << c.mode;
    auto rows = csv_rows(slurp(csv));
    EXPECT_GT(rows.size(), 4000u) << c.mode;
    EXPECT_LT(rows.size(), 16000u) << c.mode;
    EXPECT_NE(err.find("scans " + std::to_string(rows.size()) + ","), std::string::npos) << err;
    if (c.mode[0] == 0) {
      EXPECT_NE(rows.size() % 4000, 0u) << "the part of the interrupted block was lost";
    }
    for (const auto& r : rows) ASSERT_NEAR(r[0], 2.0, 0.001);
  }
}

// An output scan interrupted: the board is told to stop, exit 130.
TEST_F(ToolTest, InterruptedWaveStopsTheBoard) {
  start_sim("--board tavix:1");
  ctl("clear-log 0");
  // Blocks of 1024 points: the driver looks for F10 about every 1.1 s.
  pid_t pid = spawn("wave --rate 900 --points 90000", "wave");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  kill(pid, SIGINT);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_exit(pid), 130) << slurp(dir_ + "/wave.err");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(abort_requested());
}

// The summary gives the board's clock and the wall clock apart.
TEST_F(ToolTest, ScanSummaryGivesBoardClockAndThroughput) {
  start_sim("--board tavix:1");
  Result r = run(tool_ + " scan --json --rate 500 --duration 0.5 -o " + dir_ + "/s.csv");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("\"scans\":250,"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"rate_hz\":500,"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"board_seconds\":0.5,"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"throughput_scans_per_s\":"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"interrupted\":false"), std::string::npos) << r.err;
}

// --plot: a name that cannot be written fails before the scan; the image
// never reaches standard output; a planted link is replaced, not followed.
TEST_F(ToolTest, PlotGoesOnlyToItsFile) {
  start_sim("--board tavix:1");
  const std::string csv = dir_ + "/p.csv";
  ctl("clear-log 0");
  Result bad = run(tool_ + " scan --scans 100 -o " + csv + " --plot /nonexistent-dir/x.png");
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(first_line(bad.err),
            "vantrel: cannot write /nonexistent-dir/x.png: No such file or directory");
  EXPECT_EQ(commands().find("000c"), std::string::npos) << "the scan ran";
  EXPECT_EQ(bad.out, "");

  const std::string target = dir_ + "/precious.txt", png = dir_ + "/p.png";
  std::ofstream(target) << "keep me\n";
  ASSERT_EQ(::symlink(target.c_str(), png.c_str()), 0);
  Result ok = run(tool_ + " scan --scans 100 -o " + csv + " --plot " + png);
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "");
  EXPECT_EQ(slurp(target), "keep me\n");
  EXPECT_EQ(slurp(png).substr(0, 4), "\x89PNG");
}

// A CSV name that gnuplot would read as a command ("<cmd") or that holds
// its quote, backquotes or a line break only names the file: gnuplot reads
// the data through a descriptor.
TEST_F(ToolTest, PlotNeverRunsTheCsvNameAsACommand) {
  start_sim("--board tavix:1");
  for (const char* name : {"<touch planted; true", "|touch planted", "it's `touch planted`.csv"}) {
    SCOPED_TRACE(name);
    std::string quoted = "'";
    for (const char* c = name; *c != '\0'; ++c)
      quoted += *c == '\'' ? std::string("'\\''") : std::string(1, *c);
    quoted += "'";
    Result r =
        run("cd '" + dir_ + "' && " + tool_ + " scan --scans 100 -o " + quoted + " --plot p.png");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/planted"));
    EXPECT_EQ(slurp(dir_ + "/p.png").substr(0, 4), "\x89PNG");
    EXPECT_EQ(slurp(dir_ + "/" + name).substr(0, 2), "ch");
    std::filesystem::remove(dir_ + "/p.png");
  }
}

// The CSV is written in place (a reader sees rows during the scan) but
// never through a link planted at its name, nor, in a folder others can
// write, into a file another user owns or a second hard link.
TEST_F(ToolTest, ScanOutputNeverFollowsAPlantedLink) {
  start_sim("--board tavix:1");
  const std::string target = dir_ + "/precious.txt", csv = dir_ + "/link.csv";
  std::ofstream(target) << "keep me\n";
  ASSERT_EQ(::symlink(target.c_str(), csv.c_str()), 0);
  Result r = run(tool_ + " scan --scans 10 -o " + csv);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(first_line(r.err), "vantrel: refusing to write " + csv + ": it is a symbolic link");
  EXPECT_EQ(slurp(target), "keep me\n");

  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to make";
  const std::string shared = dir_ + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string theirs = shared + "/theirs.csv";
  std::ofstream(theirs) << "theirs\n";
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  r = run(tool_ + " scan --scans 10 -o " + theirs);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(first_line(r.err), "vantrel: refusing to write " + theirs +
                                   ": it belongs to another user, in a folder others can write");
  EXPECT_EQ(slurp(theirs), "theirs\n");
  const std::string linked = shared + "/linked.csv";
  ASSERT_EQ(::link(target.c_str(), linked.c_str()), 0);
  r = run(tool_ + " scan --scans 10 -o " + linked);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(first_line(r.err), "vantrel: refusing to write " + linked +
                                   ": it has other hard links, in a folder others can write");
  EXPECT_EQ(slurp(target), "keep me\n");
  // The user's own file there is overwritten as usual.
  const std::string mine = shared + "/mine.csv";
  std::ofstream(mine) << "old\n";
  EXPECT_EQ(run(tool_ + " scan --scans 10 -o " + mine).exit_code, 0);
  EXPECT_EQ(first_line(slurp(mine)), "ch0");
}

// In a folder others can write, a FIFO another user made (which would hang
// the open, or hand them every row) is refused at once, before the scan, as
// their file is; so is their file at the --plot name, which the image would
// replace. The user's own FIFO still gets the rows.
TEST_F(ToolTest, PlantedFifosAndPlotTargetsAreRefusedBeforeTheScan) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to make";
  start_sim("--board tavix:1");
  const std::string shared = dir_ + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string fifo = shared + "/x.csv", png = shared + "/theirs.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  std::ofstream(png) << "theirs\n";
  ASSERT_EQ(::chown(fifo.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(png.c_str(), 65534, 65534), 0);
  const std::string refused = ": it belongs to another user, in a folder others can write";
  ctl("clear-log 0");
  // Nobody reads the FIFO; then its owner does.
  for (bool reader : {false, true}) {
    SCOPED_TRACE(reader);
    pid_t cat = -1;
    if (reader) {
      cat = fork();
      if (cat == 0) {
        execlp("sh", "sh", "-c", ("cat " + fifo + " > /dev/null").c_str(), nullptr);
        _exit(127);
      }
      ::usleep(100 * 1000);
    }
    Result r = run("timeout 20 " + tool_ + " scan --scans 10 -o " + fifo);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(first_line(r.err), "vantrel: refusing to write " + fifo + refused);
    if (cat > 0) {
      ::kill(cat, SIGKILL);
      ::waitpid(cat, nullptr, 0);
    }
  }
  const std::string csv = dir_ + "/p.csv";
  Result r = run(tool_ + " scan --scans 10 -o " + csv + " --plot " + png);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(first_line(r.err), "vantrel: refusing to write " + png + refused);
  EXPECT_EQ(slurp(png), "theirs\n");
  EXPECT_EQ(commands().find("000c"), std::string::npos) << "a scan ran";

  const std::string mine = shared + "/mine.csv", copy = dir_ + "/copy.csv";
  ASSERT_EQ(::mkfifo(mine.c_str(), 0600), 0);
  pid_t cat = fork();
  if (cat == 0) {
    execlp("sh", "sh", "-c", ("cat " + mine + " > " + copy).c_str(), nullptr);
    _exit(127);
  }
  EXPECT_EQ(run("timeout 20 " + tool_ + " scan --scans 10 -o " + mine).exit_code, 0);
  ::waitpid(cat, nullptr, 0);
  EXPECT_EQ(first_line(slurp(copy)), "ch0");
}

// An output that refuses rows is an error with its real cause; the summary
// counts only the rows that reached the file, and the file ends with a
// whole row.
TEST_F(ToolTest, OutputFailuresAreReportedWithTheRowsWritten) {
  start_sim("--board tavix:1");
  ctl("signal 0 0 constant 1.25");
  const std::string csv = dir_ + "/limited.csv";
  for (const char* mode : {"", "--background"}) {
    ::unlink(csv.c_str());
    // 200 blocks of 512 bytes: about 2800 rows of four channels.
    Result r = run("ulimit -f 200; exec " + tool_ + " scan --channels 0-3 --scans 10000 " + mode +
                   " -o " + csv);
    EXPECT_EQ(r.exit_code, 1) << mode << r.err;
    EXPECT_NE(r.err.find("vantrel: cannot write " + csv + ": File too large"), std::string::npos)
        << mode << r.err;
    const std::string text = slurp(csv);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << mode << ": the last row was cut";
    auto rows = csv_rows(text);
    EXPECT_GT(rows.size(), 1000u) << mode;
    EXPECT_LT(rows.size(), 10000u) << mode;
    EXPECT_NE(r.err.find("scans " + std::to_string(rows.size()) + ","), std::string::npos)
        << mode << r.err;
    for (const auto& row : rows) ASSERT_NEAR(row[0], 1.25, 0.001);
  }
  // A full device: the header already fails, and says so.
  Result full = run(tool_ + " scan --scans 10 -o /dev/full");
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_EQ(first_line(full.err), "vantrel: cannot write /dev/full: No space left on device");
  // Standard output that cannot be written fails every command.
  for (const char* args : {"read", "--json read", "list", "info", "status", "counter read", "dio",
                           "scan --scans 10"}) {
    Result r = run("{ " + tool_ + " " + args + " >/dev/full; }");
    EXPECT_EQ(r.exit_code, 1) << args;
    EXPECT_NE(r.err.find("cannot write standard output: No space left on device"),
              std::string::npos)
        << args << ": " << r.err;
  }
  // A closed descriptor, and a pipe without a reader (SIGPIPE: 141).
  Result closed = run("{ " + tool_ + " read >&-; }");
  EXPECT_EQ(closed.exit_code, 1);
  EXPECT_NE(closed.err.find("cannot write standard output: Bad file descriptor"), std::string::npos)
      << closed.err;
  for (const char* args : {"read", "list", "scan --scans 10"}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ::close(fds[0]);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      signal(SIGPIPE, SIG_DFL);
      std::string cmd = "exec " + tool_ + " " + args + " 2>/dev/null";
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(fds[1]);
    EXPECT_EQ(wait_exit(pid), 141) << args;
  }
}

// A file system that fills up during the scan: the error with its real
// cause, and the summary's scans all in the file, whose last row is whole.
// A small tmpfs in a mount namespace of the run's own, which needs root.
TEST_F(ToolTest, AFullFileSystemKeepsOnlyWholeRowsAndSaysSo) {
  if (::geteuid() != 0 || std::system("unshare --mount true 2>/dev/null") != 0)
    GTEST_SKIP() << "mounting a small file system needs root";
  start_sim("--board tavix:1");
  ctl("signal 0 0 constant 1.25");
  const std::string mnt = dir_ + "/full";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
  for (const std::string format : {"csv", "raw", "hdf5"}) {
    SCOPED_TRACE(format);
    const std::string out = mnt + "/x." + format, kept = dir_ + "/kept." + format;
    // The file is copied out before the namespace, and its file system, go.
    // HDF5 takes space a chunk of 64 KiB at a time.
    const bool hdf5 = format == "hdf5";
    const std::string size = hdf5 ? "1m" : "64k", rate = hdf5 ? " --rate 50000" : "";
    Result r =
        run("unshare --mount --propagation private sh -c 'mount -t tmpfs -o size=" + size +
            " vantrel-full " + mnt + " && { " + tool_ + " scan --channels 0-3 --scans 100000" +
            rate + " --format " + format + " -o " + out + "; rc=$?; cp " + out + " " + kept +
            "; cp " + out + ".json " + kept + ".json 2>/dev/null; exit $rc; }'");
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("vantrel: cannot write " + out + ": No space left on device"),
              std::string::npos)
        << r.err;
    const auto at = r.err.find("scans ");
    ASSERT_NE(at, std::string::npos) << r.err;
    const unsigned long claimed = std::stoul(r.err.substr(at + 6));
    EXPECT_GT(claimed, 100u);
    const std::string text = slurp(kept);
    if (format == "csv") {
      ASSERT_FALSE(text.empty());
      EXPECT_EQ(text.back(), '\n') << "the last row was cut";
      const auto rows = csv_rows(text);
      EXPECT_EQ(rows.size(), claimed) << "rows claimed that are not in the file";
      for (const auto& row : rows) ASSERT_NEAR(row[0], 1.25, 0.001);
    } else if (format == "raw") {
      EXPECT_EQ(text.size(), claimed * 8) << "4 channels of 2 bytes a scan";
      // The description written at the start claims no scans.
      EXPECT_EQ(slurp(kept + ".json").find("\"scans\""), std::string::npos);
    } else {
      Result h5 =
          run(std::string(VANTREL_PYTHON) + " -c \"import h5py, numpy; d = h5py.File('" + kept +
              "', 'r')['volts']; print(d.shape[0]); "
              "assert numpy.allclose(d[...][:, 0], 1.25, atol=1e-3)\"");
      ASSERT_EQ(h5.exit_code, 0) << "the file cannot be read: " << h5.err;
      EXPECT_EQ(std::stoul(h5.out), claimed) << "scans claimed that are not in the file";
    }
  }
}

// A board that stops answering: the first SIGINT waits for the stop to
// end and reports the time-out it met; a second SIGINT ends the tool at
// once, with the rows written so far kept whole.
TEST_F(ToolTest, ASecondInterruptEndsAtOnce) {
  start_sim("--board tavix:1");
  ctl("signal 0 0 constant 0.5");
  const std::string csv = dir_ + "/silent.csv";
  auto waited_once = std::chrono::steady_clock::duration::zero();
  for (int signals : {1, 2}) {
    ctl("clear-faults 0");
    ::unlink(csv.c_str());
    // One blocking call of two transfers: the second, which carries the
    // scan's status word, is the reply the silent board never sends.
    pid_t pid = spawn("scan --scans 2000 --rate 1000 -o " + csv, "silent");
    wait_for_rows(csv, 1000);
    ctl("fault 0 no-reply --count -1");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto t0 = std::chrono::steady_clock::now();
    if (signals == 2) kill(pid, SIGINT);
    EXPECT_EQ(wait_exit(pid), 130) << slurp(dir_ + "/silent.err");
    const auto waited = std::chrono::steady_clock::now() - t0;
    const std::string err = slurp(dir_ + "/silent.err");
    if (signals == 2) {
      // Against the wait of one signal (the stop's time-out), not a fixed
      // time, which a loaded machine under a sanitizer stretches.
      EXPECT_LT(waited * 2, waited_once);
      EXPECT_NE(err.find("interrupted again: stopping at once"), std::string::npos) << err;
    } else {
      waited_once = waited;
      EXPECT_NE(err.find("interrupted by SIGINT, status -35: "), std::string::npos) << err;
    }
    const std::string text = slurp(csv);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    auto rows = csv_rows(text);
    EXPECT_GE(rows.size(), 1000u) << signals;
    for (const auto& row : rows) ASSERT_NEAR(row[0], 0.5, 0.001);
  }
}

// Off a terminal a scan writes no progress lines, only its summary;
// --quiet drops that too; the summary's status reads in English with the
// board's own text in a field of its own.
TEST_F(ToolTest, ScanSummaryIsOneLineOffATerminalAndNoneWhenQuiet) {
  start_sim("--board tavix:1");
  const std::string csv = dir_ + "/q.csv";
  Result r = run(tool_ + " scan --rate 1000 --scans 2500 -o " + csv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
  EXPECT_NE(r.err.find(", status 0: no error (Pas d'erreur)"), std::string::npos) << r.err;
  for (const char* quiet : {"-q", "--quiet"}) {
    Result q = run(tool_ + " scan " + quiet + " --rate 1000 --scans 2500 -o " + csv);
    EXPECT_EQ(q.exit_code, 0) << q.err;
    EXPECT_EQ(q.err, "") << quiet;
    EXPECT_EQ(csv_rows(slurp(csv)).size(), 2500u);
  }
  Result j = run(tool_ + " --json scan --scans 10 -o " + csv);
  EXPECT_NE(
      j.err.find("\"status\":0,\"status_message\":\"Pas d'erreur\",\"status_text\":\"no error\""),
      std::string::npos)
      << j.err;
}

// One scan of constant signals written as CSV, as raw codes with their JSON
// description and as HDF5 reads back as the same volts in NumPy and h5py;
// --raw puts the same codes in a CSV.
TEST_F(ToolTest, FormatsReadBackAsTheSameVolts) {
  start_sim("--board tavix:1 --board pimsa");
  ctl("signal 0 0 constant -3.0");
  ctl("signal 0 1 constant 1.25");
  ctl("signal 0 2 constant 4.5");
  ctl("signal 0 3 constant 0.3");
  ctl("signal 1 0 constant 1.5");
  ctl("signal 1 1 constant -0.75");
  struct Case {
    const char* args;
    int channels;
  } cases[] = {{"--channels 0-3 --gain 0,0,0,3", 4},
               {"--channels 0-3 --gain 0,0,0,3 --background", 4},
               {"-p pimsa --channels 0-1", 2}};
  const std::string base = dir_ + "/f";
  for (const auto& c : cases) {
    for (const char* f : {"csv", "raw", "hdf5"}) {
      Result r = run(tool_ + " scan " + c.args + " --rate 1000 --scans 3000 --format " + f +
                     " -o " + base + "." + f);
      ASSERT_EQ(r.exit_code, 0) << c.args << " " << f << ": " << r.err;
    }
    Result check =
        run(std::string(VANTREL_PYTHON) + " " + VANTREL_TOOL_TESTS_DIR + "/formats_check.py " +
            base + ".csv " + base + ".raw " + base + ".hdf5 3000 " + std::to_string(c.channels));
    EXPECT_EQ(check.exit_code, 0) << c.args << "\n" << check.out << check.err;
    Result codes =
        run(tool_ + " scan " + c.args + " --rate 1000 --scans 5 --raw -o " + base + ".codes.csv");
    ASSERT_EQ(codes.exit_code, 0) << codes.err;
    const std::string raw = slurp(base + ".raw");
    ASSERT_GE(raw.size(), 2u);
    const auto rows = csv_rows(slurp(base + ".codes.csv"));
    ASSERT_EQ(rows.size(), 5u);
    // The first channel is a constant: the same code in both.
    EXPECT_EQ(rows[0][0], double(uint8_t(raw[0]) | (uint8_t(raw[1]) << 8))) << c.args;
  }
  // HDF5 needs a file; raw codes have no volts to put in HDF5.
  Result pipe = run(tool_ + " scan --format hdf5");
  EXPECT_EQ(pipe.exit_code, 2);
  EXPECT_EQ(first_line(pipe.err), "vantrel: --format hdf5 needs --output FILE");
  Result mixed = run(tool_ + " scan --format hdf5 --raw -o " + base + ".x");
  EXPECT_EQ(mixed.exit_code, 2);
  EXPECT_EQ(first_line(mixed.err), "vantrel: --raw writes codes as CSV; --format hdf5 holds volts");
}

// An HDF5 file stays readable when SIGINT ends the scan, and up to its last
// flush when the tool is killed.
TEST_F(ToolTest, Hdf5IsReadableAfterAnInterruptAndAKill) {
  start_sim("--board tavix:1");
  ctl("signal 0 0 constant 2.0");
  const std::string h5 = dir_ + "/long.h5";
  for (int sig : {SIGINT, SIGKILL}) {
    pid_t pid = spawn("scan --channels 0-1 --rate 1000 --continuous --format hdf5 -o " + h5, "h5");
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    kill(pid, sig);
    EXPECT_EQ(wait_exit(pid), 128 + sig) << slurp(dir_ + "/h5.err");
    Result r = run(std::string(VANTREL_PYTHON) + " -c \"import h5py, numpy; d = h5py.File('" + h5 +
                   "', 'r')['volts']; print(d.shape[0]); assert d.shape[1] == 2; "
                   "assert numpy.allclose(d[...][:, 0], 2.0, atol=1e-3)\"");
    ASSERT_EQ(r.exit_code, 0) << sig << r.err;
    const long rows = std::stol(r.out);
    EXPECT_GE(rows, 1000) << sig;
    if (sig == SIGINT) {
      EXPECT_NE(slurp(dir_ + "/h5.err").find("scans " + std::to_string(rows) + ","),
                std::string::npos)
          << slurp(dir_ + "/h5.err");
    }
  }
}

// An existing output file keeps its contents until the scan delivers rows:
// a board held by another process leaves it as it was. --no-clobber
// refuses it before anything is sent.
TEST_F(ToolTest, AnExistingOutputIsKeptUntilTheFirstRows) {
  start_sim("--board tavix:1");
  const std::string old = dir_ + "/old.csv";
  std::ofstream(old) << "yesterday\n";
  int release = -1;
  pid_t holder = hold_tavix_board(&release);
  Result busy;
  for (int i = 0; i < 50; ++i) {
    busy = run(tool_ + " scan --scans 10 -o " + old);
    if (busy.err.find("status 202") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(busy.exit_code, 1) << busy.err;
  EXPECT_NE(busy.err.find("status 202"), std::string::npos) << busy.err;
  EXPECT_EQ(slurp(old), "yesterday\n");
  close(release);
  wait_exit(holder);

  ctl("clear-log 0");
  Result kept = run(tool_ + " scan --scans 10 --no-clobber -o " + old);
  EXPECT_EQ(kept.exit_code, 1);
  EXPECT_EQ(first_line(kept.err), "vantrel: " + old + " exists (--no-clobber keeps it)");
  EXPECT_EQ(slurp(old), "yesterday\n");
  EXPECT_EQ(commands(), "");
  for (const char* f : {"csv", "raw", "hdf5"}) {
    const std::string name = dir_ + "/old." + f;
    std::ofstream(name) << "yesterday\n";
    Result over = run(tool_ + " scan --scans 10 --format " + f + " -o " + name);
    EXPECT_EQ(over.exit_code, 0) << f << over.err;
    EXPECT_NE(slurp(name), "yesterday\n") << f;
  }
  EXPECT_EQ(first_line(slurp(old)), "ch0");
}

// The scan waits for the trigger: the simulator's trigger line for a
// digital edge, a channel's level for the analog trigger. Nothing is
// acquired before it, the wait is shown, and SIGINT ends it.
TEST_F(ToolTest, ScanWaitsForItsTrigger) {
  start_sim("--board tavix:1");
  const std::string csv = dir_ + "/trig.csv";
  struct Case {
    const char* args;
    const char* before;  // simulator commands: the condition not met
    const char* fire;    // ... and met
    const char* shown;
  } cases[] = {
      {"--trigger digital-rising", "trigger 0 low", "trigger 0 high",
       "waiting for the trigger: a rising edge of the trigger line"},
      {"--trigger digital-falling --background", "trigger 0 high", "trigger 0 low",
       "waiting for the trigger: a falling edge of the trigger line"},
      {"--trigger analog-rising --trigger-channel 2 --trigger-level 1.5", "signal 0 2 constant 0",
       "signal 0 2 constant 2.0", "waiting for the trigger: channel 2 at or above 1.5 V"},
      {"--trigger analog-falling --trigger-channel 3 --trigger-level -1 --background",
       "signal 0 3 constant 0", "signal 0 3 constant -2",
       "waiting for the trigger: channel 3 at or below -1 V"},
  };
  for (const auto& c : cases) {
    for (bool interrupt : {false, true}) {
      ctl(c.before);
      ctl("clear-log 0");
      ::unlink(csv.c_str());
      pid_t pid = spawn("scan --scans 200 " + std::string(c.args) + " -o " + csv, "trig");
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      EXPECT_EQ(("\n" + commands()).find("\n000c"), std::string::npos)
          << c.args << ": scanned early";
      EXPECT_NE(slurp(dir_ + "/trig.err").find(c.shown), std::string::npos)
          << c.args << ": " << slurp(dir_ + "/trig.err");
      if (interrupt) {
        kill(pid, SIGINT);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(wait_exit(pid), 130) << c.args << slurp(dir_ + "/trig.err");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
        EXPECT_EQ(("\n" + commands()).find("\n000c"), std::string::npos) << c.args;
        EXPECT_EQ(csv_rows(slurp(csv)).size(), 0u) << c.args << ": rows without a scan";
        continue;
      }
      ctl(c.fire);
      EXPECT_EQ(wait_exit(pid), 0) << c.args << slurp(dir_ + "/trig.err");
      EXPECT_EQ(csv_rows(slurp(csv)).size(), 200u) << c.args;
      EXPECT_NE(("\n" + commands()).find("\n000c"), std::string::npos) << c.args;
    }
  }
}

// vantrel-sim's own command line, in the same shape: exit status and the
// first line the user sees.
TEST_F(ToolTest, SimulatorCommandLine) {
  start_sim("--board tavix:1 --board pimsa");
  const std::string unknown_tavx = "vantrel-sim start: --board: unknown profile 'tavx' (use " +
                                   profile_names() + ") (see vantrel-sim start --help)";
  struct Case {
    const char* args;
    int exit;
    const char* message;
  } cases[] = {
      {"--version", 0, "vantrel-sim 0.1"},
      {"bogus", 2,
       "vantrel-sim: unknown command bogus (commands: start, daemon, stop, status, ctl; see "
       "vantrel-sim --help)"},
      {"start --board tavx", 2, unknown_tavx.c_str()},
      {"start --board tavix:0", 2,
       "vantrel-sim start: --board: bad board count in 'tavix:0' (PROFILE or PROFILE:N, N 1-128) "
       "(see vantrel-sim start --help)"},
      {"ctl frobnicate", 2,
       "vantrel-sim ctl: unknown command frobnicate (see vantrel-sim ctl --help)"},
      {"ctl", 2, "vantrel-sim ctl: A subcommand is required (see vantrel-sim ctl --help)"},
      {"ctl trigger 0 high extra", 2,
       "vantrel-sim ctl trigger: The following argument was not expected: extra (see vantrel-sim "
       "ctl trigger --help)"},
      {"ctl signal --help", 0,
       "Signal of an analog channel: constant VOLTS | sine|square|ramp AMPLITUDE HZ [OFFSET] | "
       "noise AMPLITUDE [OFFSET] | loopback OUTPUT"},
      {"ctl signal 0 16 constant 1", 0, ""},
      {"ctl signal 0 17 constant 1", 1,
       "vantrel-sim ctl: signal: board 0 (tavix) has channels 0-16, not 17"},
      {"ctl signal 1 8 constant 1", 1,
       "vantrel-sim ctl: signal: board 1 (pimsa) has channels 0-7, not 8"},
      {"ctl signal 0 2 constant -3.0", 0, ""},
      {"ctl unplug 7", 1,
       "vantrel-sim ctl: unplug: no board 7 ('vantrel-sim ctl list' shows the ids)"},
      {"ctl add korvel:2 --serial K-1", 2,
       "vantrel-sim ctl: add: --serial names a single board; add korvel:2 without it, or the "
       "boards one at a time"},
      {"ctl add korvel --serial K-1", 0, "2"},
      {"ctl fault 0 slow --count -1 --delay 1", 0, ""},
      {"ctl clear-faults 0", 0, ""},
  };
  for (const auto& c : cases) {
    Result r = run(sim_ + " " + c.args);
    EXPECT_EQ(r.exit_code, c.exit) << c.args << "\n" << r.err;
    EXPECT_EQ(first_line(c.exit == 0 ? r.out : r.err), c.message) << c.args;
  }
  for (const char* sub : {"start", "daemon", "stop", "status", "ctl", "ctl add", "ctl log"}) {
    Result r = run(sim_ + " " + sub + " --help");
    EXPECT_EQ(r.exit_code, 0) << sub;
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << sub << ": " << r.out;
  }
}

}  // namespace

namespace {

// Rows of a scan CSV with the data rows each '#' gap line stands before.
struct ScanFile {
  std::vector<std::vector<double>> rows;
  std::vector<size_t> gap_rows;
};

ScanFile scan_file(const std::string& text) {
  ScanFile f;
  for (const auto& line : lines_of(text)) {
    if (line.rfind("# gap:", 0) == 0) f.gap_rows.push_back(f.rows.size());
    if (line.empty() || line[0] == '#' || line[0] == 't' || line[0] == 'c') continue;
    std::vector<double> r;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) r.push_back(std::stod(cell));
    f.rows.push_back(r);
  }
  return f;
}

}  // namespace

// Every sample of a ramp reaches the file or a slow pipe: each scan one step
// further than the last, none lost or repeated, in both modes; a chained
// scan (made short here) marks each boundary with a '#' line, the only
// places where the ramp may jump, and counts them in the summary.
TEST_F(ToolTest, EveryScanOfARampArrivesAndEveryBoundaryIsMarked) {
  start_sim("--board tavix:1");
  const double amplitude = 8, freq = 25;
  ctl("signal 0 0 ramp 8 25");
  ctl("signal 0 1 constant -2.5");
  struct Case {
    const char* what;
    const char* env;
    std::string args;
    uint32_t rate;
    size_t scans;
    bool slow_pipe;
    std::vector<size_t> gaps;
  };
  const Case cases[] = {
      {"blocking to a file", "", "--duration 1", 125000, 125000, false, {}},
      {"background to a file", "", "--duration 1 --background", 125000, 125000, false, {}},
      {"background to a slow pipe", "", "--duration 1 --background", 125000, 125000, true, {}},
      {"open-ended, to a slow pipe", "", "--continuous", 125000, 0, true, {}},
      {"chained",
       "VANTREL_CHAIN_SCANS=20000 ",
       "--scans 90000 --background",
       100000,
       90000,
       false,
       {20000, 40000, 60000, 80000}},
      {"chained, blocking asked",
       "VANTREL_CHAIN_SCANS=20000 ",
       "--continuous",
       100000,
       0,
       true,
       {20000, 40000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string csv = dir_ + "/ramp.csv", err = dir_ + "/ramp.err";
    ::unlink(csv.c_str());
    const std::string scan = std::string(c.env) + tool_ +
                             " scan --json --channels 0-1 --time --rate " + std::to_string(c.rate) +
                             " " + c.args;
    // The slow reader takes 64 KiB every 20 ms, slower than the rows come;
    // the tool's Ctrl-C is not its own.
    const std::string reader = dir_ + "/slow.sh";
    std::ofstream(reader) << "trap '' INT\nwhile :; do\n  dd bs=65536 count=1 iflag=fullblock "
                             "status=none >\"$1.part\"\n  [ -s \"$1.part\" ] || break\n  cat "
                             "\"$1.part\" >>\"$1\"\n  sleep 0.02\ndone\n";
    const std::string slow = " | sh " + reader + " " + csv;
    int exit_code = 0;
    if (c.scans == 0) {
      // Open-ended: stopped with SIGINT once past the last boundary asked for.
      const std::string cmd = "exec sh -c \"" + scan + " 2>" + err + slow + "\"";
      pid_t pid = fork();
      if (pid == 0) {
        ::setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      const size_t enough = c.gaps.empty() ? 150000 : c.gaps.back() + 20000;
      wait_for_rows(csv, enough);
      ::kill(-pid, SIGINT);
      wait_exit(pid);
      exit_code = 130;
    } else {
      Result r = c.slow_pipe ? run(scan + " 2>" + err + slow) : run(scan + " -o " + csv);
      exit_code = r.exit_code;
      if (!c.slow_pipe) std::ofstream(err) << r.err;
    }
    const std::string summary = slurp(err);
    ScanFile f = scan_file(slurp(csv));
    if (c.scans != 0) {
      EXPECT_EQ(exit_code, 0) << summary;
      ASSERT_EQ(f.rows.size(), c.scans) << summary;
      EXPECT_NE(summary.find("\"gaps\":" + std::to_string(c.gaps.size()) + ","), std::string::npos)
          << summary;
      EXPECT_EQ(f.gap_rows, c.gaps);
    } else {
      ASSERT_GE(f.gap_rows.size(), c.gaps.size()) << summary;
      EXPECT_EQ(std::vector<size_t>(f.gap_rows.begin(), f.gap_rows.begin() + c.gaps.size()),
                c.gaps);
    }
    const double step = 2 * amplitude * freq / c.rate, code = 20.0 / 65536;
    size_t breaks = 0, boundary = 0;
    for (size_t i = 1; i < f.rows.size(); ++i) {
      ASSERT_EQ(f.rows[i].size(), 3u) << "row " << i;
      EXPECT_NEAR(f.rows[i][2], -2.5, 0.001) << "row " << i;
      const bool at_gap = std::count(f.gap_rows.begin(), f.gap_rows.end(), i) != 0;
      double d = f.rows[i][1] - f.rows[i - 1][1];
      if (d < -amplitude) d += 2 * amplitude;
      if (at_gap) {
        ++boundary;
        EXPECT_GT(f.rows[i][0], f.rows[i - 1][0]) << "row " << i << ": t_s went back";
        continue;
      }
      // t_s is the board's clock within a board scan.
      EXPECT_NEAR(f.rows[i][0] - f.rows[i - 1][0], 1.0 / c.rate, 2e-6) << "row " << i;
      if (std::abs(d - step) > 1.5 * code && ++breaks < 5)
        ADD_FAILURE() << "row " << i << ": the ramp moved by " << d << " V, not " << step;
    }
    EXPECT_EQ(breaks, 0u);
    EXPECT_EQ(boundary, f.gap_rows.size());
  }
}

// A long run split into numbered files, by board time and by size, in each
// format: every part a complete file that says which part it is, the ramp
// one step further at every scan across every boundary, each part ending
// where --split says, and the chained scan's boundaries marked in the part
// that holds their scan. Checked by parts_check.py (NumPy, h5py).
TEST_F(ToolTest, SplitRunsHoldEveryScanOnceInCompleteParts) {
  start_sim("--board tavix:1");
  ctl("signal 0 0 ramp 8 25");
  ctl("signal 0 1 constant -2.5");
  struct Case {
    const char* format;
    const char* split;
    const char* args;
    bool chained;
  };
  // Chained every 2000 scans: a boundary falls inside a part and on the
  // first scan of one (0.4 s: parts of 4000).
  const Case cases[] = {
      {"csv", "0.4", "--time --header", true},
      {"raw", "0.4", "", true},
      {"hdf5", "0.4", "", true},
      {"csv", "0.25", "", false},
      {"hdf5", "0.33333", "", false},
      {"csv", "20k", "--time", true},
      {"raw", "10k", "", true},
      {"hdf5", "100k", "", true},
  };
  const uint32_t rate = 10000;
  const size_t scans = 9000;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " --split " + c.split + " " + c.args);
    const std::string sub = dir_ + "/" + c.format + c.split;
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    const std::string ext = std::string(".") + c.format;
    Result r = run(std::string(c.chained ? "VANTREL_CHAIN_SCANS=2000 " : "") + tool_ +
                   " scan --channels 0-1 --rate " + std::to_string(rate) + " --scans " +
                   std::to_string(scans) + (c.chained ? " --background " : " ") + c.args +
                   " --format " + c.format + " --split " + c.split + " -o " + sub + "/run" + ext);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const bool by_size = std::string(c.split).back() == 'k';
    const double limit = by_size ? std::stod(c.split) * 1024 : std::stod(c.split);
    Result check = run(
        std::string(VANTREL_PYTHON) + " " + VANTREL_TOOL_TESTS_DIR + "/parts_check.py " + c.format +
        " " + sub + "/run " + ext + " " + std::to_string(scans) + " " + std::to_string(rate) +
        (by_size ? " size " : " seconds ") + std::to_string(limit) + " " +
        (c.chained ? "2000,4000,6000,8000" : "-") + " " + std::to_string(2 * 8 * 25.0 / rate));
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    // The summary names the parts and counts every scan once.
    EXPECT_NE(r.err.find("scans 9000, "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" parts (" + sub + "/run-0001" + ext + " to "), std::string::npos)
        << r.err;
  }
}

// Each part follows the rules of a single output file as it opens: an
// existing part is kept until its first rows (a refused scan leaves it),
// --no-clobber refuses an existing part 1 before anything is sent and a
// later one when the run reaches it, and a part that cannot be written ends
// the run with its own name and error, the parts before it complete.
TEST_F(ToolTest, SplitPartsFollowTheOutputRules) {
  start_sim("--board tavix:1");
  const std::string run_csv = dir_ + "/run.csv";
  auto part = [&](int n) { return dir_ + "/run-000" + std::to_string(n) + ".csv"; };
  const std::string scan = tool_ + " scan --rate 1000 --scans 2500 --split 1 -o " + run_csv;
  std::ofstream(part(1)) << "yesterday\n";
  std::ofstream(part(2)) << "yesterday\n";
  int release = -1;
  pid_t holder = hold_tavix_board(&release);
  // Scanned only once the helper holds the board: a scan that came first
  // would take it and write the parts.
  for (int i = 0; i < 50; ++i) {
    const std::string held = run(tool_ + " --json status").out;
    if (held.find("\"drv_helper\"") != std::string::npos &&
        held.find("\"held\"") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Result busy = run(scan);
  EXPECT_EQ(busy.exit_code, 1) << busy.err;
  EXPECT_NE(busy.err.find("status 202"), std::string::npos) << busy.err;
  EXPECT_EQ(slurp(part(1)), "yesterday\n");
  EXPECT_EQ(slurp(part(2)), "yesterday\n");
  close(release);
  wait_exit(holder);

  ctl("clear-log 0");
  Result kept = run(scan + " --no-clobber");
  EXPECT_EQ(kept.exit_code, 1);
  EXPECT_EQ(first_line(kept.err), "vantrel: " + part(1) + " exists (--no-clobber keeps it)");
  EXPECT_EQ(commands(), "");

  // Part 2 exists, part 1 does not: the run stops where it reaches part 2.
  ::unlink(part(1).c_str());
  Result later = run(scan + " --no-clobber");
  EXPECT_EQ(later.exit_code, 1);
  EXPECT_NE(later.err.find("scans 1000, "), std::string::npos) << later.err;
  EXPECT_NE(later.err.find("1 part (" + part(1) + ")"), std::string::npos) << later.err;
  EXPECT_NE(later.err.find("\nvantrel: " + part(2) + " exists (--no-clobber keeps it)\n"),
            std::string::npos)
      << later.err;
  EXPECT_EQ(csv_rows(slurp(part(1))).size(), 1000u);
  EXPECT_EQ(slurp(part(2)), "yesterday\n");

  // Without it the existing part is replaced by its rows.
  Result over = run(scan);
  EXPECT_EQ(over.exit_code, 0) << over.err;
  EXPECT_EQ(first_line(slurp(part(2))), "ch0");
  EXPECT_EQ(csv_rows(slurp(part(2))).size(), 1000u);
  EXPECT_EQ(csv_rows(slurp(part(3))).size(), 500u);

  // A part that cannot be opened: its name and the system's reason.
  ::unlink(part(3).c_str());
  ASSERT_EQ(::mkdir(part(3).c_str(), 0755), 0);
  Result dir = run(scan);
  EXPECT_EQ(dir.exit_code, 1);
  EXPECT_NE(dir.err.find("scans 2000, "), std::string::npos) << dir.err;
  EXPECT_NE(dir.err.find("\nvantrel: cannot write " + part(3) + ": Is a directory\n"),
            std::string::npos)
      << dir.err;
  EXPECT_EQ(csv_rows(slurp(part(2))).size(), 1000u);
}

// On a terminal the progress line names the part being written.
TEST_F(ToolTest, SplitProgressShowsThePartBeingWritten) {
  start_sim("--board tavix:1");
  Result r = run("script -qec \"" + tool_ + " scan --rate 1000 --scans 2500 --split 1 -o " + dir_ +
                 "/p.csv\" /dev/null");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("  part 2 p-0002.csv"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  part 3 p-0003.csv"), std::string::npos) << r.out;
}

// A reader that stops taking rows: once more than the backlog allowed
// (lowered here) waits, the scan ends with status 24 naming how far behind
// it was, exit 1, and every row that reached the pipe follows the ramp.
TEST_F(ToolTest, AStalledReaderEndsTheScanWithAnOverrun) {
  start_sim("--board tavix:1");
  ctl("signal 0 0 ramp 8 25");
  const std::string csv = dir_ + "/overrun.csv";
  const auto t0 = std::chrono::steady_clock::now();
  Result r = run("VANTREL_MAX_BACKLOG=100000 " + tool_ +
                 " scan --channels 0 --rate 100000 --continuous 2>" + dir_ +
                 "/overrun.err | { sleep 3; cat >" + csv + "; }");
  const std::string err = slurp(dir_ + "/overrun.err");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
  EXPECT_NE(err.find("vantrel: status 24: the reader fell "), std::string::npos) << err;
  EXPECT_NE(err.find("behind the board"), std::string::npos) << err;
  ScanFile f = scan_file(slurp(csv));
  ASSERT_GT(f.rows.size(), 1000u);
  const double step = 2 * 8 * 25 / 100000.0;
  for (size_t i = 1; i < f.rows.size(); ++i) {
    double d = f.rows[i][0] - f.rows[i - 1][0];
    if (d < -8) d += 16;
    ASSERT_NEAR(d, step, 1.5 * 20.0 / 65536) << "row " << i;
  }
}
