// vantrel: everyday work with boards, real or simulated, through the driver
// libraries' C interface, as an application uses them.
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <fstream>
#include <new>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <vantrel/client.h>
#include <vantrel/common/profiles.h>
#include <vantrel/platform/trace.h>

#include "commands.h"
#include "doctor.h"
#include "view.h"
#include "status_text.h"
#include "tool_util.h"
#include <vantrel/usbkit.h>

using nlohmann::json;
using namespace tool;
using namespace vclient;

namespace tool {

// Holds 0 until a signal arrives, then its number, which also gives the exit status 128 + signal.
// Nothing here sets it back to 0, so it can still be read after the handlers are released.
std::atomic<int> g_signal{0};

namespace {
// The first signal asks the work to end cleanly, which can wait on a board
// that does not answer; a second one ends the tool at once. Rows already
// written stay (the CSV is written row by row, never buffered here).
void on_signal(int sig) {
  // exchange stores the new signal and returns the previous one in a single step, so the first
  // signal sees 0 and only leaves its mark. The second need not be the same kind: SIGINT followed
  // by SIGTERM exits with 143.
  if (g_signal.exchange(sig) != 0) {
    // A signal handler may only call async-signal-safe functions, hence write and _exit instead of
    // streams and exit. The length leaves out the terminating zero.
    static const char kNote[] = "\nvantrel: interrupted again: stopping at once\n";
    (void)!::write(2, kNote, sizeof kNote - 1);
    ::_exit(128 + sig);
  }
}
}  // namespace

// Call this only around work that polls g_signal: from here on a first Ctrl-C no longer ends the
// process by itself. Pair it with release_interruptions.
void catch_interruptions() {
  // Zeroed flags mean no SA_RESTART, so a blocking system call that a signal interrupts can return
  // EINTR instead of silently resuming.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// Puts back the default action, so a signal during the reporting that follows ends the tool at
// once.
void release_interruptions() {
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

// Needs no driver, so commands can check their arguments against a profile and exit with status 2
// before a library is loaded. usage_error does not return, which is why the pointer can be
// dereferenced below.
const ProfileLimits& limits_for(const Common& c) {
  const ProfileLimits* l = limits_of(c.profile);
  if (l == nullptr)
    usage_error("unknown profile '" + c.profile + "' (use " + vtl::profile_choice() + ")");
  return *l;
}

// Sorts failures by kind: an unknown profile or a number outside 0-127 is a command-line error,
// found before loading, while a library that does not load or an absent board exits with status 1.
// The caller owns the driver it gets.
std::unique_ptr<Driver> open_board(const Common& c) {
  const ProfileInfo* p = find_profile(c.profile);
  if (p == nullptr)
    usage_error("unknown profile '" + c.profile + "' (use " + vtl::profile_choice() + ")");
  if (c.board < 0 || c.board > 127)
    usage_error("board " + std::to_string(c.board) + " out of range 0-127");
  std::string err;
  auto d = Driver::load(*p, &err);
  if (!d) fail(err);
  int n = d->board_count();
  // With no boards counted, the reason the library could not attach says more than "absent", so it
  // is reported first.
  if (n == 0 && !d->attach_error().empty()) fail(c.profile + ": " + d->attach_error());
  // Numbers start at 0, so with 2 boards found only 0 and 1 pass; with none found every number is
  // absent.
  if (c.board < 0 || c.board >= n)
    fail("board " + std::to_string(c.board) + " of " + c.profile + " is absent (" +
         std::to_string(n) + " board" + (n == 1 ? "" : "s") + " found)");
  return d;
}

}  // namespace tool

namespace {

// Integer options are read whole into their variable's width: a value that
// does not fit is refused with the range, never wrapped or clamped.
template <class T>
CLI::Validator integer() {
  // A validator sees the option's text before CLI11 converts it and accepts by returning an empty
  // string. For int, 3000000000 parses as a 64-bit value but is above 2147483647, so the range
  // message comes back.
  return CLI::Validator(
      [](std::string& s) {
        std::string why;
        if (parse_integer(s, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), &why))
          return std::string();
        // Not a number at all: CLI11's own "Could not convert" says it.
        return why.find("not an integer") != std::string::npos ? std::string() : why;
      },
      "");
}

// CLI11 reads '' as 0 or as an absent option; a script's unset variable
// must not pick another channel, board or file, so every value-taking
// option refuses it.
void refuse_empty_values(CLI::App* app) {
  const CLI::Validator non_empty(
      [](std::string& s) { return s.empty() ? std::string("the value is empty") : std::string(); },
      "");
  // Plain flags take no value and are left out. The filter below that accepts everything makes
  // get_subcommands return each defined command; without a filter it would return only those
  // already parsed.
  for (CLI::Option* o : app->get_options())
    if (o->get_type_size_min() > 0 || o->get_positional()) o->check(non_empty);
  for (CLI::App* sub : app->get_subcommands([](CLI::App*) { return true; }))
    refuse_empty_values(sub);
}

void add_board_options(CLI::App* app, Common& c) {
  app->add_option("-p,--profile", c.profile, "Board profile: " + vtl::profile_choice())
      ->capture_default_str();
  app->add_option("-b,--board", c.board, "Board number, from 0")
      ->capture_default_str()
      ->check(integer<int>());
}

// Before or after the command alike.
void add_json_flag(CLI::App* app, Common& c) {
  // Added to the main app and again to the commands, each time bound to the same fields, so it
  // makes no difference where the flag stands.
  app->add_flag("--json", c.json, "One JSON object on standard output");
  app->add_flag("-q,--quiet", c.quiet, "No progress and no summary; errors only");
}

void need(const void* fn, const Driver& d, const char* name) {
  if (fn == nullptr)
    fail(std::string(name) + " is not available in the " + d.profile().name + " build");
}

std::string range_text(long lo, long hi) { return std::to_string(lo) + "-" + std::to_string(hi); }

// Takes a long so that an oversized value is still visible: cast to 16 bits first, 65536 would
// become 0 and pass.
void check_u16(const char* what, long v) {
  if (v < 0 || v > 65535)
    usage_error(std::string(what) + " " + std::to_string(v) + " out of range 0-65535");
}

std::string volts_text(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}

// ------------------------------------------------------------------ list
int cmd_list(const Common& c) {
  json rows = json::array();
  std::vector<std::string> refused;  // libraries that could not attach, and why
  for (const BoardEntry& e : list_boards(&refused)) {
    json r = {
        {"profile", e.profile},
        {"board", e.number},
        {"library_revision", e.library_revision},
        {"path", e.path},
        {"backend", usbkit::backend_of_path(e.path)},
        // The identifier as the driver hands it out: a signed word.
        {"id", e.id ? json(static_cast<s16>(*e.id)) : json(nullptr)},
        {"firmware_revision", e.firmware_revision ? json(*e.firmware_revision) : json(nullptr)},
        {"link_speed", e.speed}};
    if (e.conversions_per_s) r["conversions_per_s"] = *e.conversions_per_s;
    // A board that answered neither query says why.
    if (!e.conversions_per_s && !e.id) add_status(r, e.status);
    rows.push_back(r);
  }
  // Refusals go to standard error, which keeps the JSON on standard output parseable. One refused
  // library makes the exit status 1 even when other profiles list boards.
  for (const auto& r : refused) std::fprintf(stderr, "vantrel: %s\n", r.c_str());
  const int exit_status = refused.empty() ? 0 : 1;
  if (c.json) {
    std::cout << rows.dump(2) << "\n";
    return exit_status;
  }
  if (rows.empty()) {
    // The hint appears only when nothing was refused; otherwise the reasons are already on
    // standard error and this would hide the real cause.
    if (refused.empty())
      std::cout << "No boards found. Start simulated boards with: vantrel-sim start --board tavix\n"
                   "For real boards, vantrel doctor tells what is missing.\n";
    return exit_status;
  }
  std::printf("%-8s %-5s %-6s %-8s %-8s %-6s %-7s %s\n", "PROFILE", "BOARD", "ID", "FIRMWARE",
              "LIBRARY", "SPEED", "BACKEND", "PATH");
  for (const auto& r : rows) {
    // Optional fields were stored as null, which the table shows as "-"; a get<int>() on them
    // would throw.
    auto num = [](const json& v) { return v.is_null() ? std::string("-") : v.dump(); };
    std::printf("%-8s %-5d %-6s %-8s %-8d %-6s %-7s %s\n", r["profile"].get<std::string>().c_str(),
                r["board"].get<int>(), num(r["id"]).c_str(), num(r["firmware_revision"]).c_str(),
                r["library_revision"].get<int>(), r["link_speed"].get<std::string>().c_str(),
                r["backend"].get<std::string>().c_str(), r["path"].get<std::string>().c_str());
  }
  return exit_status;
}

// ------------------------------------------------------------------ info
int cmd_info(const Common& c) {
  const ProfileInfo* p = find_profile(c.profile);
  if (p == nullptr)
    usage_error("unknown profile '" + c.profile + "' (use " + vtl::profile_choice() + ")");
  std::string err;
  // Loads the library directly instead of through open_board, so the configuration can be shown
  // with no board connected.
  auto d = Driver::load(*p, &err);
  if (!d) fail(err);
  uint8_t rec[vtl::conf::kSize] = {};
  d->x().Get_Conf(rec);
  json j = decode_config(rec);
  // These two are added after decoding because decode_config builds a new object; the text output
  // below then prints them like any other field.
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
  const ProfileLimits& lim = limits_for(c);
  check_u16("--mode", mode);
  // The differential bit in the mode word selects the smaller channel count, so a channel that is
  // valid single-ended can be refused here. The bounds are checked before open_board, so a refusal
  // sends nothing.
  const int L = (mode & vtl::mode::kModeDifferential) ? lim.ad_channels_diff : lim.ad_channels;
  if (channel < 0 || channel >= L)
    refuse(vtl::status::kBadChannel, "channel " + std::to_string(channel) + " out of range " +
                                         range_text(0, L - 1) +
                                         ((mode & 0x4000) ? " (differential)" : ""));
  if (gain < 0 || gain >= lim.gain_codes)
    refuse(vtl::status::kBadGain, "gain code " + std::to_string(gain) + " out of range " +
                                      range_text(0, lim.gain_codes - 1));
  auto d = open_board(c);
  // The casts lose nothing: channel, gain and mode were checked above, and open_board has limited
  // the board number to 127.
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
  // The value is already in the JSON object, but a non-zero status throws here, so a failed
  // reading is never printed.
  check(st);
  if (c.json)
    std::cout << j.dump() << "\n";
  else if (raw)
    std::cout << j["code"].get<int>() << "\n";
  else
    std::printf("%.6f\n", j["volts"].get<double>());
  return 0;
}

void check_output_channel(const ProfileLimits& lim, int channel) {
  if (channel < 0 || channel >= lim.da_channels)
    refuse(vtl::status::kBadChannel, "output channel " + std::to_string(channel) +
                                         " out of range " + range_text(0, lim.da_channels - 1));
}

// Beyond these the driver's conversion wraps around instead of saturating.
void check_output_volts(const ProfileLimits& lim, double v, const std::string& what) {
  // The finite test is needed on its own: NaN compares false with both limits and would otherwise
  // pass.
  if (!std::isfinite(v) || v < -lim.da_volts || v > lim.da_volts)
    usage_error(what + " " + volts_text(v) + " V out of range " + volts_text(-lim.da_volts) +
                " to " + volts_text(lim.da_volts) + " V of " + lim.name + "'s outputs");
}

int cmd_write(const Common& c, int channel, std::optional<double> volts, std::optional<long> code) {
  const ProfileLimits& lim = limits_for(c);
  // Both options are optional values, so 0 V and code 0 count as given. The option parser keeps
  // the two from being combined.
  if (!code && !volts) usage_error("give --volts or --code");
  check_output_channel(lim, channel);
  if (code) check_u16("--code", *code);
  if (volts) check_output_volts(lim, *volts, "--volts");
  auto d = open_board(c);
  // Exactly one of the two calls runs: Aout takes the code as it is, Aoutf takes volts and leaves
  // the conversion to the driver.
  s16 st = code ? d->x().Aout(static_cast<u16>(*code), static_cast<u16>(channel), 0, 0,
                              d->profile().board_type, static_cast<u16>(c.board))
                : d->x().Aoutf(static_cast<float>(*volts), static_cast<u16>(channel), 0, 0,
                               d->profile().board_type, static_cast<u16>(c.board));
  check(st);
  if (c.json) {
    nlohmann::json j = {{"profile", c.profile}, {"board", c.board}, {"channel", channel}};
    if (code)
      j["code"] = *code;
    else
      j["volts"] = *volts;
    std::cout << j.dump() << "\n";
  }
  return 0;
}

// ------------------------------------------------------------------ dio
int cmd_dio(const Common& c, int port, std::optional<int> line, std::optional<long> value) {
  const ProfileLimits& lim = limits_for(c);
  if (port < 0 || port >= lim.ports)
    refuse(vtl::status::kBadPort,
           "port " + std::to_string(port) + " out of range " + range_text(0, lim.ports - 1));
  // Direction 0 refuses writes and 1 refuses reads; any other value passes both tests and allows
  // either. The presence of `value`, not its size, decides between writing and reading, so --write
  // 0 is a write.
  const u16 dir = lim.port_dirs[port];
  if (value && dir == 0)
    refuse(vtl::status::kBadPort,
           "port " + std::to_string(port) + " of " + lim.name + " is input only");
  if (!value && dir == 1)
    refuse(vtl::status::kBadPort,
           "port " + std::to_string(port) + " of " + lim.name + " is output only");
  if (line && (*line < 0 || *line > 7))
    refuse(vtl::status::kBadLine, "line " + std::to_string(*line) + " out of range 0-7");
  if (value) {
    // A single line takes only 0 or 1, whereas a whole port accepts any 16-bit word, as the check
    // below allows.
    if (line && *value != 0 && *value != 1)
      usage_error("a line is written 0 or 1, not " + std::to_string(*value));
    check_u16("--write", *value);
  }
  auto d = open_board(c);
  u16 t = d->profile().board_type, b = static_cast<u16>(c.board), pt = static_cast<u16>(port);
  json j = {{"port", port}};
  if (line) {
    j["line"] = *line;
    if (value) {
      // Writes return from inside their branch and print nothing without --json; only reads go on
      // to the output at the end.
      check(d->x().BOut(static_cast<u16>(*value), static_cast<u16>(*line), pt, 0, t, b));
      j["written"] = *value;
      if (c.json) std::cout << j.dump() << "\n";
      return 0;
    }
    u16 v = 0;
    check(d->x().BIn(&v, static_cast<u16>(*line), pt, 0, t, b));
    j["value"] = v;
  } else {
    if (value) {
      check(d->x().Dout(static_cast<u16>(*value), pt, 0, t, b));
      j["written"] = *value;
      if (c.json) std::cout << j.dump() << "\n";
      return 0;
    }
    u16 v = 0;
    check(d->x().Din(&v, pt, 0, t, b));
    j["value"] = v;
  }
  if (c.json)
    std::cout << j.dump() << "\n";
  else if (line)
    std::cout << j["value"].get<int>() << "\n";
  else
    std::printf("0x%04X\n", j["value"].get<unsigned>());
  return 0;
}

// ------------------------------------------------------------------ counter
int cmd_counter(const Common& c, const std::string& action, int counter, long config) {
  // Called for its check alone: an unknown profile is refused before the other arguments are
  // looked at, and the returned limits are not needed.
  limits_for(c);
  if (counter != 0)
    refuse(vtl::status::kBadComponent,
           "counter " + std::to_string(counter) + " out of range: the board has counter 0");
  check_u16("--config", config);
  auto d = open_board(c);
  u16 t = d->profile().board_type, b = static_cast<u16>(c.board), n = static_cast<u16>(counter);
  // Whatever is neither config nor stop is treated as a read. The option parser admits only
  // config, read and stop, so an action added there needs its own branch here.
  if (action == "config") {
    check(d->x().Cinit(static_cast<u16>(config), n, 0, t, b));
    if (c.json) std::cout << json{{"counter", counter}, {"config", config}}.dump() << "\n";
  } else if (action == "stop") {
    check(d->x().Cstop(n, t, b));
    if (c.json) std::cout << json{{"counter", counter}, {"stopped", true}}.dump() << "\n";
  } else {
    uint32_t count = 0;
    check(d->x().Cread32(&count, n, t, b));
    if (c.json)
      std::cout << json{{"counter", counter}, {"count", count}}.dump() << "\n";
    else
      std::cout << count << "\n";
  }
  return 0;
}

// ------------------------------------------------------------------ reset / calibrate
int cmd_reset(const Common& c, bool keep_numbering) {
  auto d = open_board(c);
  check(d->x().Reset_carte(keep_numbering ? 1 : 0, 0, d->profile().board_type,
                           static_cast<u16>(c.board)));
  uint8_t fw = 0;
  // The reset has already succeeded, so a failed revision query does not fail the command: JSON
  // reports null and the text output stays silent.
  const bool rev = d->x().Target_rev(&fw, d->profile().board_type, static_cast<u16>(c.board)) == 0;
  if (c.json)
    std::cout << json{{"profile", c.profile},
                      {"board", c.board},
                      {"reset", true},
                      {"firmware_revision", rev ? json(int(fw)) : json(nullptr)}}
                     .dump()
              << "\n";
  else if (rev && !c.quiet)
    std::cout << "board reset, firmware revision " << int(fw) << "\n";
  return 0;
}

// Average of 100 conversions, as the calibration measures its stages.
float measure(const Driver& d, int board, u16 channel) {
  // Each conversion goes through check, so one bad status ends the command rather than spoiling
  // the average.
  float sum = 0;
  for (int i = 0; i < 100; ++i) {
    float v = 0;
    check(d.x().Ainf(&v, channel, 0, vtl::mode::kModeMeasure, 0, d.profile().board_type,
                     static_cast<u16>(board)));
    sum += v;
  }
  return sum / 100.0f;
}

int cmd_calibrate(const Common& c, const std::string& action, int set, double target) {
  const ProfileLimits& lim = limits_for(c);
  if (!lim.has_calibration)
    usage_error(std::string("calibration is not available in the ") + lim.name + " build");
  // The allowed sets depend on the action: restore takes 0 or 2, trim also takes 1. So --set 1 is
  // refused for restore and accepted for trim.
  if (action == "restore" ? (set != 0 && set != 2) : (set < 0 || set > 2))
    refuse(vtl::status::kBadParameter,
           "--set " + std::to_string(set) + " out of range: " +
               (action == "restore" ? "0 or 2" : "0 or 2, or 1 to trim without saving"));
  if (!std::isfinite(target) || target < -lim.ad_volts || target > lim.ad_volts)
    usage_error("--target " + volts_text(target) + " V out of range " + volts_text(-lim.ad_volts) +
                " to " + volts_text(lim.ad_volts) + " V");
  auto d = open_board(c);
  // The entry point is tested before the first measurement, so a library without it stops the
  // command before anything is measured or changed.
  need(reinterpret_cast<const void*>(d->x().Calibrage_An), *d, "Calibrage_An");
  const bool prose = !c.json && !c.quiet;
  // Both channels are averaged before and after the call with the same function, so the two pairs
  // of figures can be compared directly.
  const float before1 = measure(*d, c.board, 1), before0 = measure(*d, c.board, 0);
  if (prose)
    std::printf(
        "before: channel 1 average %.6f V (target 0), channel 0 average %.6f V (target %g)\n",
        double(before1), double(before0), target);
  u16 mode = action == "restore" ? 1 : 4;
  if (prose && mode == 4)
    std::cout << "trimming"
              << (set == 1 ? " without saving" : ", saving to set " + std::to_string(set))
              << "...\n";
  else if (prose)
    std::cout << "restoring saved set " << set << "...\n";
  // Flushed so that the announcement is visible while the call below runs, even when standard
  // output is buffered.
  std::cout.flush();
  check(d->x().Calibrage_An(mode, static_cast<u16>(set), 0, 0, static_cast<float>(target),
                            d->profile().board_type, static_cast<u16>(c.board)));
  const float after1 = measure(*d, c.board, 1), after0 = measure(*d, c.board, 0);
  if (c.json)
    std::cout << json{{"action", action},
                      {"set", set},
                      {"target_volts", target},
                      {"before", {{"channel_1_volts", before1}, {"channel_0_volts", before0}}},
                      {"after", {{"channel_1_volts", after1}, {"channel_0_volts", after0}}}}
                     .dump()
              << "\n";
  else if (prose)
    std::printf("after:  channel 1 average %.6f V, channel 0 average %.6f V\n", double(after1),
                double(after0));
  return 0;
}

// ------------------------------------------------------------------ wave
struct WaveArgs {
  // With a file given, the shape, amplitude, offset, frequency, points and channels are not used;
  // the rate applies either way. The defaults play 900 points at 900 per second: one second, or
  // ten periods at 10 Hz.
  std::string shape = "sine";
  std::string file;
  double amplitude = 1.0, offset = 0.0, frequency = 10.0;
  int64_t rate = 900;
  int64_t points = 900;
  int channels = 1;
};

// 16777216 points per channel. Two channels of floats then take 128 MiB, and the count fits the
// 32-bit argument of the scan call.
constexpr int64_t kMaxWavePoints = 1 << 24;

int cmd_wave(const Common& c, const WaveArgs& w) {
  const ProfileLimits& lim = limits_for(c);
  // Checked first, because the rate is narrowed to 32 bits both for computing the wave and for the
  // driver call.
  if (w.rate < lim.out_min_hz || w.rate > lim.out_max_hz)
    refuse(vtl::status::kBadFrequency, "rate " + std::to_string(w.rate) + " Hz out of range " +
                                           range_text(lim.out_min_hz, lim.out_max_hz) + " Hz of " +
                                           lim.name + "'s output scans");
  std::vector<float> table;
  // Starts as --channels and is replaced by the number of columns when a file is read, so
  // everything below relies on `cols` and not on w.channels.
  int cols = w.channels;
  if (!w.file.empty()) {
    std::string why;
    if (!read_wave_csv(w.file, &table, &cols, &why)) fail(why);
    if (cols < 1 || cols > 2)
      refuse(vtl::status::kBadChannelCount,
             w.file + " has " + std::to_string(cols) + " columns; a waveform has 1 or 2");
    // The division comes after the column check, which has ruled out 0. The table holds values, so
    // 1800 values in two columns are 900 points.
    if (table.size() / size_t(cols) > size_t(kMaxWavePoints))
      usage_error(w.file + " has more than " + std::to_string(kMaxWavePoints) + " points");
    // Every value is checked before the board is opened, so a bad row near the end cannot stop a
    // half-played wave. The message counts points from 1: value index 5 in two columns is point 5
    // / 2 + 1 = 3.
    for (size_t i = 0; i < table.size(); ++i)
      check_output_volts(lim, table[i],
                         w.file + ": point " + std::to_string(i / size_t(cols) + 1) + ":");
  } else {
    if (cols < 1 || cols > 2)
      refuse(vtl::status::kBadChannelCount,
             "--channels " + std::to_string(cols) + " out of range 1-2");
    if (w.points < 1 || w.points > kMaxWavePoints)
      usage_error("--points " + std::to_string(w.points) + " out of range " +
                  range_text(1, kMaxWavePoints));
    if (!std::isfinite(w.frequency) || w.frequency <= 0)
      usage_error("--frequency must be above 0 Hz");
    if (!std::isfinite(w.amplitude) || !std::isfinite(w.offset))
      usage_error("--amplitude and --offset must be numbers");
    // The shapes stay within -1 to 1, so no sample can exceed this sum in size. An offset of -2 V
    // with an amplitude of 4 V gives 6, refused on outputs limited to 5 V.
    const double peak = std::fabs(w.offset) + std::fabs(w.amplitude);
    if (peak > lim.da_volts)
      usage_error("--offset " + volts_text(w.offset) + " and --amplitude " +
                  volts_text(w.amplitude) + " reach " + volts_text(peak) + " V, beyond " +
                  lim.name + "'s outputs (" + volts_text(-lim.da_volts) + " to " +
                  volts_text(lim.da_volts) + " V)");
    auto t = make_wave(w.shape, w.amplitude, w.offset, w.frequency, static_cast<uint32_t>(w.rate),
                       static_cast<uint32_t>(w.points), w.channels);
    // The shape is not restricted by the option parser; an unknown name is found only when
    // make_wave returns nothing.
    if (!t) usage_error("unknown shape '" + w.shape + "' (sine, square, ramp)");
    table = std::move(*t);
  }
  auto d = open_board(c);
  uint32_t freq = static_cast<uint32_t>(w.rate);
  uint32_t points = static_cast<uint32_t>(table.size() / size_t(cols));
  // Installed only once the board is open and the table ready: until then Ctrl-C simply ends the
  // tool, as there is no output to stop.
  catch_interruptions();
  // An interruption becomes F10, which the driver's wait step turns into an
  // abort at its next block.
  s16 st = run_interruptible(
      [&] {
        return d->x().Aoutfscan(0, 0, static_cast<u16>(cols), static_cast<u16>(cols), points, &freq,
                                0, 16, 0, table.data(), 0, d->profile().board_type,
                                static_cast<u16>(c.board));
      },
      [] { return g_signal.load() != 0; });
  release_interruptions();
  // Both conditions count. A break status without a signal is reported as an ordinary driver
  // failure, and a signal that came too late to break the scan leaves a finished waveform a
  // success.
  if (st == vtl::status::kF10Break && g_signal.load() != 0) {
    std::cerr << "vantrel: interrupted; the board was told to stop the waveform\n";
    // Follows the shell's convention: SIGINT (2) gives 130 and SIGTERM (15) gives 143.
    return 128 + g_signal.load();
  }
  check(st);
  if (c.json)
    std::cout << json{{"points", points}, {"channels", cols}, {"rate_hz", w.rate}}.dump() << "\n";
  else if (!c.quiet)
    std::cerr << "played " << points << " points on " << cols << " channel(s) at " << w.rate
              << " Hz\n";
  return 0;
}

// `vantrel sim ...` is vantrel-sim from the tool's own folder, so a user
// needs one command on the PATH.
int run_simulator(std::vector<std::string> args) {
  // The address of a function in this program leads to the program's own file, so the folder is
  // found without relying on argv[0] or the PATH.
  std::string self = vplat::module_path_of(reinterpret_cast<const void*>(&run_simulator));
  // Keeps everything up to the last slash: /usr/bin/vantrel becomes /usr/bin/vantrel-sim. With no
  // slash, npos + 1 wraps to 0 and the bare name remains.
  std::string sim = self.substr(0, self.rfind('/') + 1) + "vantrel-sim";
  if (args.empty()) args.emplace_back("--help");
  // These are pointers into `name` and `args`, so neither may change between here and execv; that
  // is why the default --help is added first.
  std::vector<char*> argv;
  std::string name = "vantrel-sim";
  argv.push_back(name.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // On success execv replaces this process and does not return, so the lines below run only when
  // it failed.
  execv(sim.c_str(), argv.data());
  std::cerr << "vantrel: cannot run " << sim << ": " << std::strerror(errno) << "\n";
  return 1;
}

// Must agree with the commands registered in run: one registered there but absent here is rejected
// as unknown before CLI11 sees it. The message in run repeats the list as text.
constexpr const char* kCommands[] = {"list",      "status",  "info",   "read", "write",
                                     "dio",       "counter", "scan",   "wave", "reset",
                                     "calibrate", "sim",     "doctor", "view"};

// The first word that is not a global option must name a command; CLI11
// alone would answer "A subcommand is required" for a misspelt one.
std::optional<std::string> unknown_command(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Skipping options is enough because run calls option_before_command first. Without that
    // order, "-p tavix read" would report tavix as an unknown command.
    if (!a.empty() && a[0] == '-') continue;
    for (const char* c : kCommands)
      if (a == c) return std::nullopt;
    return a;
  }
  return std::nullopt;
}

// -v, -vv, -vvv or --verbose: the trace level, which goes before the command.
bool is_verbose_flag(const std::string& a) {
  // The size test keeps a lone "-" out; with "-vv" nothing but v follows the dash, while "-volts"
  // fails at the o.
  return a == "--verbose" ||
         (a.size() > 1 && a[0] == '-' && a.find_first_not_of('v', 1) == std::string::npos);
}

// "vantrel -p tavix read": only --json, --quiet, -v, --help and --version
// stand before the command; the others are the command's own. (option,
// command).
std::optional<std::pair<std::string, std::string>> option_before_command(int argc, char** argv) {
  // Remembers the first option that may not stand here and reports it only if a command follows.
  // For "-p tavix read", -p is kept, tavix is passed over as its possible value, and read
  // completes the pair.
  std::optional<std::string> option;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--json" || a == "-q" || a == "--quiet" || a == "--help" || a == "-h" ||
        a == "--version" || is_verbose_flag(a))
      continue;
    if (!a.empty() && a[0] == '-') {
      // Cuts off an attached value, so "--board=1" is reported as "--board".
      if (!option) option = a.substr(0, a.find('='));
      continue;
    }
    for (const char* c : kCommands)
      if (option && a == c) return std::make_pair(*option, a);
    // A plain word with no misplaced option before it is the command or a misspelt one; what
    // follows belongs to it, so the search ends.
    if (!option) return std::nullopt;
  }
  return std::nullopt;
}

// Declares the commands, checks the raw arguments for two common mistakes, lets CLI11 parse, then
// runs the one command chosen. CLI11 writes into the local variables bound to each option, so they
// must outlive the parse, and the dispatch at the end reads them.
int run(int argc, char** argv) {
  CLI::App app{
      "vantrel: list, read, write and scan Vantrel data-acquisition boards, real or simulated.\n"
      "Exit status: 0 done; 1 the board, its driver or the system refused (the message "
      "gives the status and the board's own text); 2 the command line is wrong (nothing "
      "was sent to a board); 130 or 143 interrupted by SIGINT or SIGTERM; 141 standard output "
      "was a pipe whose reader had gone (SIGPIPE)."};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("vantrel ") + VANTREL_VERSION);
  Common c;
  add_json_flag(&app, c);
  int verbosity = 0;
  app.add_flag("-v,--verbose", verbosity,
               "Trace the driver calls and their statuses to standard error, for a bug report "
               "(-vv adds the board commands and replies, -vvv the USB transfers; "
               "VANTREL_DEBUG_FILE names a file instead)");

  auto* list = app.add_subcommand("list", "List every board of every profile present");
  add_json_flag(list, c);
  bool udev_rules = false;
  auto* doctor = app.add_subcommand(
      "doctor", "Explain why no board shows up: backend, USB devices, access, simulator");
  doctor->add_flag("--udev-rules", udev_rules,
                   "Print udev rules for the boards of the board table");
  add_json_flag(doctor, c);
  auto* status =
      app.add_subcommand("status", "Show which process holds each board, and its lock type");
  add_json_flag(status, c);
  auto* info = app.add_subcommand("info", "Decode a profile's configuration record field by field");
  info->add_option("-p,--profile", c.profile, "Board profile")->capture_default_str();
  add_json_flag(info, c);

  // read and write both bind `channel`. That works because only one command runs per call, and
  // each checks it against its own limits.
  int channel = 0, gain = 0, mode = 0;
  bool raw = false;
  auto* read = app.add_subcommand("read", "Read one analog input, in volts (or the raw code)");
  add_board_options(read, c);
  read->add_option("-c,--channel", channel,
                   "Input channel (" + per_profile([](const ProfileLimits& l) {
                     return "0-" + std::to_string(l.ad_channels - 1);
                   }) + "; half with --mode 0x4000)")
      ->capture_default_str()
      ->check(integer<int>());
  read->add_option("-g,--gain", gain, "Gain code (0-3 for gains 1, 2, 4, 8; pimsa 0-7)")
      ->capture_default_str()
      ->check(integer<int>());
  read->add_option("--mode", mode, "Mode word passed to the board (0x4000: differential)")
      ->capture_default_str()
      ->check(integer<int>());
  read->add_flag("--raw", raw, "Print the raw converter code");
  add_json_flag(read, c);

  // Optional, so that an explicit 0 differs from an option that was not given; cmd_write refuses
  // when neither is present.
  std::optional<double> volts;
  std::optional<long> code;
  auto* write = app.add_subcommand("write", "Set one analog output, in volts (or a raw code)");
  add_board_options(write, c);
  write->add_option("-c,--channel", channel, "Output channel, 0 or 1")
      ->capture_default_str()
      ->check(integer<int>());
  // Kept in a variable for the exclusion below. After write, -v means volts; before the command it
  // raises the trace level.
  auto* volts_opt = write->add_option(
      "-v,--volts", volts,
      "Voltage, within the outputs' range (pimsa -2.048 to 2.048 V, others -5 to 5 V)");
  write->add_option("--code", code, "Raw output code 0-65535 instead of a voltage")
      ->excludes(volts_opt)
      ->check(integer<long>());
  add_json_flag(write, c);

  int port = 0;
  std::optional<int> line;
  std::optional<long> value;
  auto* dio = app.add_subcommand("dio", "Read or write a digital port or one line");
  add_board_options(dio, c);
  dio->add_option("--port", port, "Digital port (pimsa: 0 output only, 1 input only)")
      ->capture_default_str()
      ->check(integer<int>());
  dio->add_option("--line", line, "Line (bit 0-7) instead of the whole port")
      ->check(integer<int>());
  dio->add_option("--write", value,
                  "Value to write (port value 0-65535, or 0/1 for a line); reads without it")
      ->check(integer<long>());
  add_json_flag(dio, c);

  std::string action;
  int counter = 0;
  long config = 0;
  auto* cnt = app.add_subcommand("counter", "Configure, read or stop the event counter");
  add_board_options(cnt, c);
  cnt->add_option("action", action, "config, read or stop")
      ->required()
      ->check(CLI::IsMember({"config", "read", "stop"}));
  cnt->add_option("--counter", counter, "Counter number (the board has counter 0)")
      ->capture_default_str()
      ->check(integer<int>());
  cnt->add_option("--config", config, "Configuration word 0-65535 for 'config'")
      ->capture_default_str()
      ->check(integer<long>());
  add_json_flag(cnt, c);

  ScanArgs sa;
  auto* scan = app.add_subcommand(
      "scan",
      "Run a clocked scan and write it as CSV (volts) while it runs. Lines starting with '#' "
      "(--header) are comments: pandas.read_csv(comment='#'), numpy.loadtxt, R read.csv("
      "comment.char='#') and gnuplot skip them.");
  add_board_options(scan, c);
  scan->add_option("--channels", sa.channels, "Channel or contiguous range, e.g. 0-3")
      ->capture_default_str();
  // Split here rather than by CLI11, which drops empty items: "1,,2" is a
  // mistake, not two gains.
  std::string gain_list;
  scan->add_option("--gain", gain_list, "Gain code for all channels, or one per channel (0,1,...)")
      ->check(CLI::Validator(
          [](std::string& s) {
            std::string why;
            // Checks each item and leaves the text unchanged; the list is split and converted
            // again just before cmd_scan, which counts on this check having passed.
            for (const auto& item : split_list(s))
              if (item.empty() && !s.empty())
                return std::string("'" + s + "' has an empty item");
              else if (!parse_integer(item, std::numeric_limits<int>::min(),
                                      std::numeric_limits<int>::max(), &why))
                return why;
            return std::string();
          },
          ""));
  scan->add_option("--rate", sa.rate, "Scans per second (board clock)")
      ->capture_default_str()
      ->check(integer<int64_t>());
  auto* scans_opt = scan->add_option("--scans", sa.scans, "Number of scans (default 1000)")
                        ->check(integer<int64_t>());
  auto* dur_opt =
      scan->add_option("--duration", sa.duration, "Seconds of board clock instead of --scans")
          ->excludes(scans_opt);
  // Together with the exclusion on --duration, this leaves at most one of --scans, --duration and
  // --continuous.
  scan->add_flag("--continuous", sa.continuous, "Scan until interrupted (Ctrl-C or SIGTERM)")
      ->excludes(scans_opt)
      ->excludes(dur_opt);
  scan->add_flag("--background", sa.background,
                 "Acquire in the background and drain the sample ring");
  scan->add_option("-o,--output", sa.output, "CSV file (default: standard output)");
  scan->add_option("--plot", sa.plot,
                   "Also plot to this PNG file at the end (needs gnuplot and --output)");
  scan->add_option("--priority", sa.priority, "Acquisition thread priority 1-3 (background)")
      ->capture_default_str()
      ->check(integer<int>());
  scan->add_flag("--time", sa.time_column,
                 "First column t_s: seconds since the start, by the board's clock (by the host's "
                 "from each '#' gap line of a chained scan)");
  scan->add_option("--format", sa.format,
                   "csv (volts, or codes with --raw); raw (the board's 16-bit codes, "
                   "little-endian, channels interleaved, described by FILE.json); hdf5 (dataset "
                   "'volts', scans x channels, needs --output)")
      ->capture_default_str()
      ->check(CLI::IsMember({"csv", "raw", "hdf5"}));
  scan->add_flag("--raw", sa.raw, "CSV of the board's codes instead of volts");
  scan->add_option("--split", sa.split,
                   "Write numbered files, a new one after SECONDS of board clock (scans / rate) "
                   "or before the row that would take a file past SIZE (k, M, G: 1024, 1024^2, "
                   "1024^3 bytes): -o run.csv writes run-0001.csv, run-0002.csv, ... each "
                   "complete with its header, every scan in exactly one");
  scan->add_flag("--no-clobber", sa.no_clobber,
                 "Refuse an --output file that exists (an existing file is otherwise kept "
                 "until the first rows come)");
  scan->add_option("--trigger", sa.trigger,
                   "Wait for the trigger line's edge or an analog level before the scan starts")
      ->check(
          CLI::IsMember({"digital-rising", "digital-falling", "analog-rising", "analog-falling"}));
  scan->add_option("--trigger-channel", sa.trigger_channel,
                   "Input channel of the analog trigger (default 0)")
      ->check(integer<int>());
  scan->add_option("--trigger-level", sa.trigger_level,
                   "Volts the analog trigger waits for (default 0)");
  scan->add_flag(
      "--header", sa.header,
      "Comment lines ('# ...') with profile, board, channels, gains, rate and start time");
  add_json_flag(scan, c);

  WaveArgs wa;
  auto* wave = app.add_subcommand("wave", "Play a waveform on the analog outputs");
  add_board_options(wave, c);
  wave->add_option("--shape", wa.shape, "sine, square or ramp")->capture_default_str();
  wave->add_option("--file", wa.file, "CSV file of volts, one row per point, 1 or 2 columns");
  wave->add_option("--amplitude", wa.amplitude, "Peak volts")->capture_default_str();
  wave->add_option("--offset", wa.offset, "Offset volts")->capture_default_str();
  wave->add_option("--frequency", wa.frequency, "Waveform frequency, Hz")->capture_default_str();
  wave->add_option("--rate", wa.rate,
                   "Output points per second (" + per_profile([](const ProfileLimits& l) {
                     return std::to_string(l.out_min_hz) + "-" + std::to_string(l.out_max_hz);
                   }) + ")")
      ->capture_default_str()
      ->check(integer<int64_t>());
  wave->add_option("--points", wa.points, "Points to play")
      ->capture_default_str()
      ->check(integer<int64_t>());
  wave->add_option("--channels", wa.channels, "1 or 2 outputs")
      ->capture_default_str()
      ->check(integer<int>());
  add_json_flag(wave, c);

  bool keep = false;
  auto* reset = app.add_subcommand("reset", "Reset a board (and enumerate the boards again)");
  add_board_options(reset, c);
  reset->add_flag("--keep-numbering", keep, "Do not enumerate again");
  add_json_flag(reset, c);

  std::string cal_action;
  int cal_set = 0;
  double target = 0.0;
  auto* cal = app.add_subcommand("calibrate",
                                 "Trim the analog input and save it, or restore a saved trim (" +
                                     profiles_with(&ProfileLimits::has_calibration) + ")");
  add_board_options(cal, c);
  cal->add_option("action", cal_action, "trim or restore")
      ->required()
      ->check(CLI::IsMember({"trim", "restore"}));
  cal->add_option("--set", cal_set, "Saved set: 0 or 2 (trim with 1: trim without saving)")
      ->capture_default_str()
      ->check(integer<int>());
  cal->add_option("--target", target, "Target volts of the second stage")->capture_default_str();
  add_json_flag(cal, c);

  ViewArgs va;
  auto* view = app.add_subcommand(
      "view", "Live scope and test panel of a board in the browser (a local page on 127.0.0.1)");
  add_board_options(view, c);
  view->add_option("-c,--channels", va.channels, "Channels drawn: N or FIRST-LAST")
      ->capture_default_str();
  view->add_option("-r,--rate", va.rate, "Scans per second of each channel")->capture_default_str();
  view->add_option("--port", va.port, "TCP port on 127.0.0.1 (0: a free one)")
      ->capture_default_str();
  view->add_option("--record-dir", va.record_dir,
                   "Folder of the files the page records (names chosen by the tool)")
      ->capture_default_str();
  view->add_flag("--open", va.open, "Open the address in the browser (xdg-open)");
  // The leading '!' makes this a negated flag: giving --no-start stores false in va.start, and
  // leaving it out keeps the default.
  view->add_flag("!--no-start", va.start, "Do not acquire until Start is pressed");

  auto* simc = app.add_subcommand(
      "sim",
      "Start, stop or drive the board simulator (vantrel-sim): start --board tavix:2, "
      "ctl list, stop; 'vantrel sim' alone lists its commands");
  // Stops CLI11 from parsing what follows, so the simulator's own options are not rejected here
  // but handed over through remaining().
  simc->prefix_command();
  // Walks the options that exist at this moment, so it has to stay below the last one added; a
  // later option would accept an empty value.
  refuse_empty_values(&app);

  // Both checks read the raw arguments before CLI11 parses them, so their more specific messages
  // come first.
  if (auto misplaced = option_before_command(argc, argv)) {
    std::cerr << "vantrel: " << misplaced->first << " belongs after the command: vantrel "
              << misplaced->second << " " << misplaced->first << " ... (see vantrel "
              << misplaced->second << " --help)\n";
    return kExitUsage;
  }
  if (auto bad = unknown_command(argc, argv)) {
    std::cerr
        << "vantrel: unknown command " << *bad
        << " (commands: list, status, info, read, write, "
           "dio, counter, scan, wave, reset, calibrate, sim, doctor, view; see vantrel --help)\n";
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help and --version as exceptions with exit code 0, and app.exit prints their
    // text. Real errors all become status 2 instead of CLI11's own codes.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    std::string where = "vantrel";
    // Without a filter, get_subcommands lists what was parsed so far, so an error after read is
    // introduced as "vantrel read".
    for (const CLI::App* sub : app.get_subcommands()) where += " " + sub->get_name();
    std::cerr << where << ": " << e.what() << " (see " << where << " --help)\n";
    return kExitUsage;
  }
  // Set before a command loads a driver, so that calls made while loading can be traced as well.
  if (verbosity > 0) vplat::set_trace_level(verbosity);
  if (*simc) return run_simulator(simc->remaining());
  try {
    if (*list) return cmd_list(c);
    if (*doctor) return tool::cmd_doctor(c.json, udev_rules);
    if (*status) return cmd_status(c.json);
    if (*info) return cmd_info(c);
    if (*read) return cmd_read(c, channel, gain, raw, mode);
    if (*write) return cmd_write(c, channel, volts, code);
    if (*dio) return cmd_dio(c, port, line, value);
    if (*cnt) return cmd_counter(c, action, counter, config);
    if (*scan) {
      // An empty list means that --gain was not given, and the defaults in ScanArgs stay.
      // Otherwise they are cleared first, since the items are appended.
      if (!gain_list.empty()) {
        sa.gains.clear();
        std::string why;
        // Dereferenced without a test because the validator on --gain has already parsed each item
        // with the same limits.
        for (const auto& item : split_list(gain_list))
          sa.gains.push_back(static_cast<int>(*parse_integer(
              item, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), &why)));
      }
      return cmd_scan(c, sa);
    }
    if (*wave) return cmd_wave(c, wa);
    if (*view) return cmd_view(c, va);
    if (*reset) return cmd_reset(c, keep);
    if (*cal) return cmd_calibrate(c, cal_action, cal_set, target);
  } catch (const ToolExit& e) {
    // fail and check have printed their message by now. ToolExit is not a std::exception, so the
    // handlers in main would not catch it; a command that throws it must run inside this try.
    return e.code;
  }
  return 0;
}

// Output that never reached standard output (a full disk, a closed
// descriptor) is a failure, whatever the command did before.
int check_standard_output(int code) {
  // Cleared so that the reason printed below belongs to these flushes and not to an older call.
  // Commands write through both std::cout and printf, so both are flushed and tested.
  errno = 0;
  std::cout.flush();
  if (std::fflush(stdout) == 0 && !std::ferror(stdout) && std::cout.good()) return code;
  const int err = errno;
  std::cerr << "vantrel: cannot write standard output"
            << (err != 0 ? std::string(": ") + std::strerror(err) : std::string()) << "\n";
  // Only a success is turned into a failure; a code that already says more, such as 2 or 130, is
  // kept.
  return code == kExitOk ? kExitFailed : code;
}

}  // namespace

// open returns the lowest free number and the loop below runs upwards from 0, so each replacement
// lands on the descriptor that was found closed.
int main(int argc, char** argv) {
  // Nothing escapes as an abort: the driver libraries unload normally and
  // leave no named object behind.
  // A standard descriptor closed by the caller would be taken by the first
  // file or socket the drivers open, and the output would land there; a
  // read-only /dev/null holds its place, so writes fail and are reported.
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) ::open("/dev/null", O_RDONLY);
  // Starts as a failure because the handlers below only print: an exception leaves this value, and
  // only a normal return from run replaces it.
  int code = kExitFailed;
  // A file size limit is an output error like a full disk: writes fail with
  // EFBIG and say so, instead of a silent kill with a row cut in two.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    code = run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::cerr << "vantrel: out of memory\n";
  } catch (const std::exception& e) {
    std::cerr << "vantrel: " << e.what() << "\n";
  }
  // Comes after run has returned, when the command's driver is already destroyed, so the last
  // buffered output is still checked on each path that gets here.
  return check_standard_output(code);
}
