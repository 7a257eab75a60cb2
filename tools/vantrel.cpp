// vantrel: everyday work with boards, real or simulated, through the driver
// libraries' C interface, as an application uses them.
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <vantrel/client.h>

#include "status_text.h"
#include "tool_util.h"

using nlohmann::json;
using namespace tool;
using namespace vclient;

namespace {

std::atomic<bool> g_interrupted{false};
void on_sigint(int) { g_interrupted.store(true); }

struct Common {
  std::string profile = "tavix";
  int board = 0;
  bool json = false;
};

void add_board_options(CLI::App* app, Common& c) {
  app->add_option("-p,--profile", c.profile, "Board profile: tavix, korvel, lundra or pimsa")
      ->capture_default_str();
  app->add_option("-b,--board", c.board, "Board number, from 0")->capture_default_str();
}

// Loads the profile's library and checks the board number; exits on failure.
std::unique_ptr<Driver> open_board(const Common& c) {
  const ProfileInfo* p = find_profile(c.profile);
  if (p == nullptr) fail("unknown profile '" + c.profile + "' (use tavix, korvel, lundra or pimsa)");
  std::string err;
  auto d = Driver::load(*p, &err);
  if (!d) fail(err);
  int n = d->board_count();
  if (c.board < 0 || c.board >= n)
    fail("board " + std::to_string(c.board) + " of " + c.profile + " is absent (" +
         std::to_string(n) + " board" + (n == 1 ? "" : "s") + " found)");
  return d;
}

void need(const void* fn, const Driver& d, const char* name) {
  if (fn == nullptr) fail(std::string(name) + " is not available in the " + d.profile().name + " build");
}

// Runs a blocking driver call on a worker thread; Ctrl-C becomes F10, which
// the driver's wait step turns into an abort at its next block. `tick` runs
// every 50 ms meanwhile (progress).
template <class Call, class Tick>
s16 run_blocking(Call call, Tick tick) {
  std::atomic<bool> done{false};
  s16 status = 0;
  std::thread worker([&] {
    status = call();
    done.store(true);
  });
  bool f10 = false;
  while (!done.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (g_interrupted.load() && !f10) {
      vplat::key_press(vplat::Key::F10);
      f10 = true;
    }
    tick();
  }
  worker.join();
  return status;
}

// ------------------------------------------------------------------ list
int cmd_list(const Common& c) {
  json rows = json::array();
  for (const auto& p : profiles()) {
    std::string err;
    auto d = Driver::load(p, &err);
    if (!d) continue;
    int n = d->board_count();
    uint8_t librev = 0;
    if (d->x().Vtltool_rev) d->x().Vtltool_rev(&librev);
    for (int b = 0; b < n; ++b) {
      json r = {{"profile", p.name}, {"board", b}, {"library_revision", librev}};
      s16 count = 0, id = 0;
      char path[261] = {};
      s16 st = d->x().Get_devices(&count, path, &id, p.board_type, static_cast<u16>(b));
      r["path"] = path;
      if (st == 0) r["id"] = id; else r["id"] = nullptr;
      uint8_t fw = 0;
      st = d->x().Target_rev(&fw, p.board_type, static_cast<u16>(b));
      if (st == 0) r["firmware_revision"] = fw; else r["firmware_revision"] = nullptr;
      s16 links = 0, speed = 0;
      float rate = 0;
      st = d->x().GetInfo_Reseau(&links, &speed, &rate, 0, p.board_type, static_cast<u16>(b));
      r["link_speed"] = st == 0 ? (speed == 2 ? "high" : "full") : "unknown";
      if (st == 0) r["conversions_per_s"] = std::round(rate);
      if (st != 0 && r["id"].is_null()) r["status"] = status_line(st);
      rows.push_back(r);
    }
  }
  if (c.json) {
    std::cout << rows.dump(2) << "\n";
    return 0;
  }
  if (rows.empty()) {
    std::cout << "No boards found. Start simulated boards with: vantrel-sim start --board tavix\n";
    return 0;
  }
  std::printf("%-8s %-5s %-6s %-8s %-8s %-6s %s\n", "PROFILE", "BOARD", "ID", "FIRMWARE", "LIBRARY",
              "SPEED", "PATH");
  for (const auto& r : rows) {
    auto num = [](const json& v) { return v.is_null() ? std::string("-") : v.dump(); };
    std::printf("%-8s %-5d %-6s %-8s %-8d %-6s %s\n", r["profile"].get<std::string>().c_str(),
                r["board"].get<int>(), num(r["id"]).c_str(), num(r["firmware_revision"]).c_str(),
                r["library_revision"].get<int>(), r["link_speed"].get<std::string>().c_str(),
                r["path"].get<std::string>().c_str());
  }
  return 0;
}

// ------------------------------------------------------------------ info
int cmd_info(const Common& c) {
  const ProfileInfo* p = find_profile(c.profile);
  if (p == nullptr) fail("unknown profile '" + c.profile + "'");
  std::string err;
  auto d = Driver::load(*p, &err);
  if (!d) fail(err);
  uint8_t rec[514] = {};
  d->x().Get_Conf(rec);
  json j = decode_config(rec);
  j["boards"] = d->board_count();
  j["library"] = d->path();
  if (c.json) {
    std::cout << j.dump(2) << "\n";
    return 0;
  }
  for (auto it = j.begin(); it != j.end(); ++it)
    std::cout << pad(it.key(), 22) << it.value().dump() << "\n";
  return 0;
}

// ------------------------------------------------------------------ read / write
int cmd_read(const Common& c, int channel, int gain, bool raw, int mode) {
  auto d = open_board(c);
  u16 ch = static_cast<u16>(channel), g = static_cast<u16>(gain), m = static_cast<u16>(mode);
  json j = {{"profile", c.profile}, {"board", c.board}, {"channel", channel}, {"gain_code", gain}};
  s16 st;
  if (raw) {
    u16 code = 0;
    st = d->x().Ain(&code, ch, g, m, 0, d->profile().board_type, static_cast<u16>(c.board));
    j["code"] = code;
  } else {
    float v = 0;
    st = d->x().Ainf(&v, ch, g, m, 0, d->profile().board_type, static_cast<u16>(c.board));
    j["volts"] = v;
  }
  check(st);
  if (c.json) std::cout << j.dump() << "\n";
  else if (raw) std::cout << j["code"].get<int>() << "\n";
  else std::printf("%.6f\n", j["volts"].get<double>());
  return 0;
}

int cmd_write(const Common& c, int channel, double volts, std::optional<int> code) {
  auto d = open_board(c);
  s16 st = code ? d->x().Aout(static_cast<u16>(*code), static_cast<u16>(channel), 0, 0,
                              d->profile().board_type, static_cast<u16>(c.board))
                : d->x().Aoutf(static_cast<float>(volts), static_cast<u16>(channel), 0, 0,
                               d->profile().board_type, static_cast<u16>(c.board));
  check(st);
  return 0;
}

// ------------------------------------------------------------------ dio
int cmd_dio(const Common& c, int port, std::optional<int> line, std::optional<int> value) {
  auto d = open_board(c);
  u16 t = d->profile().board_type, b = static_cast<u16>(c.board), pt = static_cast<u16>(port);
  json j = {{"port", port}};
  if (line) {
    j["line"] = *line;
    if (value) {
      check(d->x().BOut(static_cast<u16>(*value), static_cast<u16>(*line), pt, 0, t, b));
      return 0;
    }
    u16 v = 0;
    check(d->x().BIn(&v, static_cast<u16>(*line), pt, 0, t, b));
    j["value"] = v;
  } else {
    if (value) {
      check(d->x().Dout(static_cast<u16>(*value), pt, 0, t, b));
      return 0;
    }
    u16 v = 0;
    check(d->x().Din(&v, pt, 0, t, b));
    j["value"] = v;
  }
  if (c.json) std::cout << j.dump() << "\n";
  else if (line) std::cout << j["value"].get<int>() << "\n";
  else std::printf("0x%04X\n", j["value"].get<unsigned>());
  return 0;
}

// ------------------------------------------------------------------ counter
int cmd_counter(const Common& c, const std::string& action, int counter, int config) {
  auto d = open_board(c);
  u16 t = d->profile().board_type, b = static_cast<u16>(c.board), n = static_cast<u16>(counter);
  if (action == "config") {
    check(d->x().Cinit(static_cast<u16>(config), n, 0, t, b));
  } else if (action == "stop") {
    check(d->x().Cstop(n, t, b));
  } else {
    uint32_t count = 0;
    check(d->x().Cread32(&count, n, t, b));
    if (c.json) std::cout << json{{"counter", counter}, {"count", count}}.dump() << "\n";
    else std::cout << count << "\n";
  }
  return 0;
}

// ------------------------------------------------------------------ reset / calibrate
int cmd_reset(const Common& c, bool keep_numbering) {
  auto d = open_board(c);
  check(d->x().Reset_carte(keep_numbering ? 1 : 0, 0, d->profile().board_type,
                           static_cast<u16>(c.board)));
  uint8_t fw = 0;
  if (d->x().Target_rev(&fw, d->profile().board_type, static_cast<u16>(c.board)) == 0)
    std::cout << "board reset, firmware revision " << int(fw) << "\n";
  return 0;
}

// Average of 100 conversions, as the calibration measures its stages.
float measure(const Driver& d, int board, u16 channel) {
  float sum = 0;
  for (int i = 0; i < 100; ++i) {
    float v = 0;
    check(d.x().Ainf(&v, channel, 0, 0x8000, 0, d.profile().board_type, static_cast<u16>(board)));
    sum += v;
  }
  return sum / 100.0f;
}

int cmd_calibrate(const Common& c, const std::string& action, int set, double target) {
  auto d = open_board(c);
  need(reinterpret_cast<const void*>(d->x().Calibrage_An), *d, "Calibrage_An");
  std::printf("before: channel 1 average %.6f V (target 0), channel 0 average %.6f V (target %g)\n",
              measure(*d, c.board, 1), measure(*d, c.board, 0), target);
  u16 mode = action == "restore" ? 1 : 4;
  std::cout << (mode == 4 ? "trimming" : "restoring") << " saved set " << set << "...\n";
  check(d->x().Calibrage_An(mode, static_cast<u16>(set), 0, 0, static_cast<float>(target),
                            d->profile().board_type, static_cast<u16>(c.board)));
  std::printf("after:  channel 1 average %.6f V, channel 0 average %.6f V\n", measure(*d, c.board, 1),
              measure(*d, c.board, 0));
  return 0;
}

// ------------------------------------------------------------------ scan
struct ScanArgs {
  std::string channels = "0";
  std::vector<int> gains{0};
  uint32_t rate = 1000;
  uint32_t scans = 1000;
  bool background = false;
  std::string output;
  std::string plot;
  int priority = 1;
};

int cmd_scan(const Common& c, const ScanArgs& a) {
  auto range = parse_channel_range(a.channels);
  if (!range) fail("--channels must be a channel or a contiguous range such as 0-3");
  auto d = open_board(c);
  const u16 first = static_cast<u16>(range->first), count = static_cast<u16>(range->second);
  uint8_t rec[514] = {};
  d->x().Get_Conf(rec);
  const int channel_limit = config_i16(rec, 28);
  if (first + count > channel_limit)
    fail("channels " + a.channels + " out of range: the board has channels 0-" +
         std::to_string(channel_limit - 1));
  u16 gains[16] = {};
  for (int i = 0; i < count; ++i) {
    int g = a.gains[std::min<size_t>(i, a.gains.size() - 1)];
    gains[first + i] = static_cast<u16>(g);
  }
  const u16 t = d->profile().board_type, b = static_cast<u16>(c.board);
  const uint32_t freq = a.rate;
  const uint64_t total = uint64_t(a.scans) * count;
  std::vector<float> data(total);
  Progress progress(total, a.rate * count, std::chrono::milliseconds(1000));
  s16 final_status = 0;
  uint64_t got = 0;
  uint32_t highest_fill = 0;
  const auto t0 = std::chrono::steady_clock::now();

  std::signal(SIGINT, on_sigint);
  if (a.background) {
    // The board sends a background scan in whole 2048-byte transfers, so ask
    // for enough scans to fill the last transfer and keep the first ones.
    const uint64_t transfers = (total * 2 + 2047) / 2048;
    const uint64_t board_scans = (transfers * 2048 / 2 + count - 1) / count;
    if (board_scans > 0xFFFFFFFFull) fail("--scans is too large");
    s16 st = d->x().Ainfscan(0, first, count, count, gains, static_cast<uint32_t>(board_scans),
                             &freq, 0x2010, data.data(), static_cast<u16>(a.priority), t, b);
    check(st);
    const uint64_t ring_samples = uint64_t(count) * board_scans;
    bool stopped = false;
    while (got < total) {
      if (g_interrupted.load() && !stopped) {
        final_status = d->x().StopScan(0, t, b);
        stopped = true;
      }
      // The ring holds the whole scan, so it is drained at a human pace; the
      // fill seen just before each drain is the figure worth reporting.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      uint32_t avail = 0;
      u16 ended = 0;
      if (d->x().Test_buff(&avail, &ended, 0, t, b) == 0) highest_fill = std::max(highest_fill, avail);
      uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(total - got, 1u << 20));
      u16 ended2 = 0;
      st = d->x().Ainfscan_buff(first, count, gains, data.data() + got, &want, &freq, &ended2, -1,
                                t, b);
      if (st != 0) {
        // 210: the thread ended cleanly without anything left to take.
        if (!(st == 210 && stopped)) final_status = st;
        break;
      }
      got += want;
      progress.update(got, double(avail) / double(ring_samples));
      if (ended2 != 0 && want == 0) break;
    }
    // A background scan of limited length has no end marker: once every
    // sample is in, stop the board rather than wait for the transfer time-out.
    if (!stopped && got >= total) final_status = d->x().StopScan(0, t, b);
  } else {
    final_status = run_blocking(
        [&] {
          return d->x().Ainfscan(0, first, count, count, gains, a.scans, &freq, 0x0010,
                                 data.data(), 0, t, b);
        },
        [&] {
          double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
          progress.update(std::min<uint64_t>(total, uint64_t(s * a.rate * count)), -1);
        });
    got = (final_status == 0 || final_status == -1) ? total : 0;
  }
  std::signal(SIGINT, SIG_DFL);
  progress.finish();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const uint64_t rows = got / count;

  if (rows > 0) {
    std::ofstream file;
    std::ostream* out = &std::cout;
    if (!a.output.empty() && a.output != "-") {
      file.open(a.output);
      if (!file) fail("cannot write " + a.output);
      out = &file;
    }
    write_csv(*out, data.data(), rows, first, count);
  }
  if (!a.plot.empty()) {
    if (a.output.empty() || a.output == "-") fail("--plot needs --output FILE.csv");
    std::string why;
    if (!plot_csv(a.output, a.plot, a.rate, first, count, &why)) fail(why);
  }
  json summary = {{"samples", got},
                  {"scans", rows},
                  {"duration_s", secs},
                  {"achieved_rate_hz", secs > 0 ? double(rows) / secs : 0.0},
                  {"status", final_status},
                  {"status_text", status_line(final_status)}};
  if (a.background) summary["ring_highest_fill"] = highest_fill;
  if (c.json) {
    std::cerr << summary.dump() << "\n";
  } else {
    std::fprintf(stderr, "samples %llu, duration %.3f s, achieved rate %.1f scans/s",
                 static_cast<unsigned long long>(got), secs, secs > 0 ? double(rows) / secs : 0.0);
    if (a.background)
      std::fprintf(stderr, ", ring highest fill %u samples", highest_fill);
    std::fprintf(stderr, ", status %d (%s)\n", final_status, status_line(final_status).c_str());
  }
  return (final_status == 0 || (g_interrupted.load() && rows > 0)) ? 0 : report_status(final_status);
}

// ------------------------------------------------------------------ wave
struct WaveArgs {
  std::string shape = "sine";
  std::string file;
  double amplitude = 1.0, offset = 0.0, frequency = 10.0;
  uint32_t rate = 900;
  uint32_t points = 900;
  int channels = 1;
};

int cmd_wave(const Common& c, const WaveArgs& w) {
  std::vector<float> table;
  int cols = w.channels;
  if (!w.file.empty()) {
    std::string why;
    if (!read_wave_csv(w.file, &table, &cols, &why)) fail(why);
  } else {
    auto t = make_wave(w.shape, w.amplitude, w.offset, w.frequency, w.rate, w.points, w.channels);
    if (!t) fail("unknown shape '" + w.shape + "' (sine, square, ramp)");
    table = std::move(*t);
  }
  if (cols < 1 || cols > 2) fail("a waveform has 1 or 2 channels");
  auto d = open_board(c);
  uint32_t freq = w.rate;
  uint32_t points = static_cast<uint32_t>(table.size() / size_t(cols));
  std::signal(SIGINT, on_sigint);
  s16 st = run_blocking(
      [&] {
        return d->x().Aoutfscan(0, 0, static_cast<u16>(cols), static_cast<u16>(cols), points, &freq,
                                0, 16, 0, table.data(), 0, d->profile().board_type,
                                static_cast<u16>(c.board));
      },
      [] {});
  std::signal(SIGINT, SIG_DFL);
  check(st);
  std::cerr << "played " << points << " points on " << cols << " channel(s) at " << w.rate << " Hz\n";
  return 0;
}

// `vantrel sim ...` is vantrel-sim from the tool's own folder, so a user
// needs one command on the PATH.
int run_simulator(std::vector<std::string> args) {
  std::string self = vplat::module_path_of(reinterpret_cast<const void*>(&run_simulator));
  std::string sim = self.substr(0, self.rfind('/') + 1) + "vantrel-sim";
  if (args.empty()) args.emplace_back("--help");
  std::vector<char*> argv;
  std::string name = "vantrel-sim";
  argv.push_back(name.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(sim.c_str(), argv.data());
  std::cerr << "vantrel: cannot run " << sim << ": " << std::strerror(errno) << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"vantrel: list, read, write and scan Vantrel data-acquisition boards, real or simulated"};
  app.require_subcommand(1);
  Common c;
  app.add_flag("--json", c.json, "Machine-readable output for listing and reading commands");

  auto* list = app.add_subcommand("list", "List every board of every profile present");
  auto* status = app.add_subcommand("status", "Show which process holds each board, and its lock type");
  auto* info = app.add_subcommand("info", "Decode a profile's configuration record field by field");
  info->add_option("-p,--profile", c.profile, "Board profile")->capture_default_str();

  int channel = 0, gain = 0, mode = 0;
  bool raw = false;
  auto* read = app.add_subcommand("read", "Read one analog input, in volts (or the raw code)");
  add_board_options(read, c);
  read->add_option("-c,--channel", channel, "Input channel")->capture_default_str();
  read->add_option("-g,--gain", gain, "Gain code (0-3 for gains 1, 2, 4, 8; pimsa 0-7)")->capture_default_str();
  read->add_option("--mode", mode, "Mode word passed to the board (0x4000: differential)")->capture_default_str();
  read->add_flag("--raw", raw, "Print the raw converter code");

  double volts = 0;
  std::optional<int> code;
  auto* write = app.add_subcommand("write", "Set one analog output, in volts (or a raw code)");
  add_board_options(write, c);
  write->add_option("-c,--channel", channel, "Output channel, 0 or 1")->capture_default_str();
  write->add_option("-v,--volts", volts, "Voltage");
  write->add_option("--code", code, "Raw output code 0-65535 instead of a voltage");

  int port = 0;
  std::optional<int> line, value;
  auto* dio = app.add_subcommand("dio", "Read or write a digital port or one line");
  add_board_options(dio, c);
  dio->add_option("--port", port, "Digital port")->capture_default_str();
  dio->add_option("--line", line, "Line (bit 0-7) instead of the whole port");
  dio->add_option("--write", value, "Value to write (port value, or 0/1 for a line); reads without it");

  std::string action = "read";
  int counter = 0, config = 0;
  auto* cnt = app.add_subcommand("counter", "Configure, read or stop the event counter");
  add_board_options(cnt, c);
  cnt->add_option("action", action, "config, read or stop")->check(CLI::IsMember({"config", "read", "stop"}));
  cnt->add_option("--counter", counter, "Counter number")->capture_default_str();
  cnt->add_option("--config", config, "Configuration word for 'config'")->capture_default_str();

  ScanArgs sa;
  auto* scan = app.add_subcommand("scan", "Run a clocked scan and write it as CSV (volts)");
  add_board_options(scan, c);
  scan->add_option("--channels", sa.channels, "Channel or contiguous range, e.g. 0-3")->capture_default_str();
  scan->add_option("--gain", sa.gains, "Gain code for all channels, or one per channel")->delimiter(',');
  scan->add_option("--rate", sa.rate, "Scans per second")->capture_default_str();
  scan->add_option("--scans", sa.scans, "Number of scans")->capture_default_str();
  scan->add_flag("--background", sa.background, "Acquire in the background and drain the sample ring");
  scan->add_option("-o,--output", sa.output, "CSV file (default: standard output)");
  scan->add_option("--plot", sa.plot, "Also plot to this PNG file (needs gnuplot)");
  scan->add_option("--priority", sa.priority, "Acquisition thread priority 1-3 (background)")->capture_default_str();

  WaveArgs wa;
  auto* wave = app.add_subcommand("wave", "Play a waveform on the analog outputs");
  add_board_options(wave, c);
  wave->add_option("--shape", wa.shape, "sine, square or ramp")->capture_default_str();
  wave->add_option("--file", wa.file, "CSV file of volts, one row per point, 1 or 2 columns");
  wave->add_option("--amplitude", wa.amplitude, "Peak volts")->capture_default_str();
  wave->add_option("--offset", wa.offset, "Offset volts")->capture_default_str();
  wave->add_option("--frequency", wa.frequency, "Waveform frequency, Hz")->capture_default_str();
  wave->add_option("--rate", wa.rate, "Output points per second")->capture_default_str();
  wave->add_option("--points", wa.points, "Points to play")->capture_default_str();
  wave->add_option("--channels", wa.channels, "1 or 2 outputs")->capture_default_str();

  bool keep = false;
  auto* reset = app.add_subcommand("reset", "Reset a board (and enumerate the boards again)");
  add_board_options(reset, c);
  reset->add_flag("--keep-numbering", keep, "Do not enumerate again");

  std::string cal_action = "trim";
  int cal_set = 0;
  double target = 0.0;
  auto* cal = app.add_subcommand("calibrate", "Trim the analog input and save it, or restore a saved trim");
  add_board_options(cal, c);
  cal->add_option("action", cal_action, "trim or restore")->check(CLI::IsMember({"trim", "restore"}));
  cal->add_option("--set", cal_set, "Saved set: 0 or 2 (trim with another value saves nothing)")->capture_default_str();
  cal->add_option("--target", target, "Target volts of the second stage")->capture_default_str();

  auto* simc = app.add_subcommand(
      "sim", "Start, stop or drive the board simulator (vantrel-sim): start --board tavix:2, "
             "ctl list, stop; 'vantrel sim' alone lists its commands");
  simc->prefix_command();

  CLI11_PARSE(app, argc, argv);
  if (*simc) return run_simulator(simc->remaining());
  try {
    if (*list) return cmd_list(c);
    if (*status) return cmd_status(c.json);
    if (*info) return cmd_info(c);
    if (*read) return cmd_read(c, channel, gain, raw, mode);
    if (*write) {
      if (!code && write->count("--volts") == 0) fail("give --volts or --code");
      return cmd_write(c, channel, volts, code);
    }
    if (*dio) return cmd_dio(c, port, line, value);
    if (*cnt) return cmd_counter(c, action, counter, config);
    if (*scan) return cmd_scan(c, sa);
    if (*wave) return cmd_wave(c, wa);
    if (*reset) return cmd_reset(c, keep);
    if (*cal) return cmd_calibrate(c, cal_action, cal_set, target);
  } catch (const ToolExit& e) {
    return e.code;
  }
  return 0;
}
