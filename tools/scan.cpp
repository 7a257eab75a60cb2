// vantrel scan: a clocked acquisition written while it runs, in bounded
// memory, whatever its length. The client layer's stream does the
// acquiring (one board scan, or board scans chained with each boundary
// reported); this file checks the options and hands rows to a ScanWriter.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "outfile.h"
#include "parts.h"
#include "scan_output.h"
#include "status_text.h"
#include "tool_util.h"
#include "formats.h"
#include "writers.h"

namespace tool {

namespace {

constexpr uint64_t kReadSamples = 1u << 16;  // samples per read of the stream, at most

enum class End { Done, Interrupted, OutputClosed, OutputFailed, BoardStatus };

struct Outcome {
  End end = End::Done;
  s16 status = 0;
  std::string detail;  // the stream's own account of a failure (an overrun)
  int write_errno = 0;
  uint64_t rows = 0;
  uint64_t gaps = 0;
};

// A pipe whose reader has gone (| head) shows POLLERR: stop at once rather
// than at the next write.
bool reader_gone(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

// The one loop: whatever the stream hands out goes to the writer, until the
// stream ends, a signal comes or the output refuses.
Outcome run_scan(vclient::Stream& s, ScanWriter& w, Progress& progress, int out_fd, bool raw) {
  Outcome o;
  const uint64_t ch = s.channels();
  const uint64_t cap = std::max<uint64_t>(1, kReadSamples / ch);
  std::vector<float> buf;
  std::vector<u16> codes;
  if (raw)
    codes.resize(cap * ch);
  else
    buf.resize(cap * ch);
  bool stopping = false;
  // Until a read finds the stream ended; a failed one throws, also after
  // the end, so that the failure is never missed.
  for (;;) {
    if (!stopping && g_signal.load() != 0) {
      stopping = true;
      o.end = End::Interrupted;
      // What has come is kept: the ring is drained before the board stops
      // (a blocking call keeps what it has placed).
      s.stop(true);
    }
    vclient::Chunk c;
    uint64_t n = 0;
    try {
      n = raw ? s.read(codes.data(), cap, 100, &c) : s.read(buf.data(), cap, 100, &c);
    } catch (const vclient::BoardError& e) {
      // The board's own end is reported even after an interruption: a stop
      // that ran into a time-out must not read as status 0.
      if (o.status == 0) {
        o.status = e.status();
        o.detail = e.summary();
      }
      if (o.end == End::Done) o.end = End::BoardStatus;
      break;
    }
    if (n != 0) {
      bool ok = true;
      if (c.gap) {
        ok = w.gap(*c.gap);
        ++o.gaps;
      }
      ok = ok && w.rows({c.first_scan, n, int(ch), raw ? nullptr : buf.data(),
                         raw ? codes.data() : nullptr, s.time_of(c.first_scan), s.rate()});
      if (!ok && w.error() == ECANCELED) {
        // The output would not take rows, and the stream failed meanwhile (an
        // overrun) or a signal came: what the pipe did not take is dropped.
        if (s.error() != 0) {
          o.end = End::BoardStatus;
          o.status = s.error();
          o.detail = s.error_detail();
        } else {
          o.end = End::Interrupted;
        }
        s.stop();
        break;
      }
      if (!ok) {
        o.write_errno = w.error();
        o.end = w.error() == EPIPE ? End::OutputClosed : End::OutputFailed;
        s.stop();
        break;
      }
    }
    progress.update(w.rows_written() * ch,
                    s.blocking() ? -1.0 : double(s.backlog()) / double(s.max_backlog()));
    if (n == 0 && s.ended()) break;
    if (!stopping && reader_gone(out_fd)) {
      o.end = End::OutputClosed;
      s.stop();
      break;
    }
  }
  o.rows = w.rows_written();
  if (!w.end() && o.end == End::Done) {
    o.write_errno = w.error();
    o.end = End::OutputFailed;
  }
  return o;
}

// "a rising edge of the trigger line", "channel 2 at or above 1.5 V".
std::string trigger_text(const ScanArgs& a) {
  if (a.trigger.rfind("digital", 0) == 0)
    return std::string(a.trigger == "digital-rising" ? "a rising" : "a falling") +
           " edge of the trigger line";
  char level[32];
  std::snprintf(level, sizeof level, "%g", a.trigger_level.value_or(0.0));
  return "channel " + std::to_string(a.trigger_channel.value_or(0)) +
         (a.trigger == "analog-rising" ? " at or above " : " at or below ") + level + " V";
}

// The mode bits of --trigger, after its checks; 0 without a trigger.
u16 trigger_mode(const ProfileLimits& lim, const ScanArgs& a, bool codes) {
  const bool analog = a.trigger.rfind("analog", 0) == 0;
  if ((a.trigger_channel || a.trigger_level) && !analog)
    usage_error("--trigger-channel and --trigger-level go with an analog --trigger");
  if (a.trigger.empty()) return 0;
  if (analog) {
    const int ch = a.trigger_channel.value_or(0);
    if (ch < 0 || ch >= lim.ad_channels)
      refuse(vtl::status::kBadChannel, "--trigger-channel " + std::to_string(ch) +
                                           " out of range 0-" +
                                           std::to_string(lim.ad_channels - 1));
    const double v = a.trigger_level.value_or(0.0);
    if (!std::isfinite(v) || std::fabs(v) > lim.ad_volts)
      usage_error("--trigger-level must be a number of volts within the inputs' range");
    // A blocking scan of codes has no analog trigger in the driver.
    if (codes && !a.background) usage_error("an analog --trigger with codes needs --background");
  }
  if (a.trigger == "digital-rising") return vtl::mode::kRisingEdge;
  if (a.trigger == "digital-falling") return vtl::mode::kFallingEdge;
  if (a.trigger == "analog-rising") return vtl::mode::kRisingLevel;
  return vtl::mode::kFallingLevel;
}

}  // namespace

int cmd_scan(const Common& c, const ScanArgs& a) {
  const ProfileLimits& lim = limits_for(c);
  std::string channels_why;
  auto range = parse_channel_range(a.channels, &channels_why);
  if (!range) usage_error(channels_why);
  const int L = lim.ad_channels;
  if (range->first >= L)
    refuse(vtl::status::kBadChannel,
           "channel " + std::to_string(range->first) + " out of range 0-" + std::to_string(L - 1));
  if (range->last >= L)
    refuse(vtl::status::kBadChannelCount, "channels " + a.channels + " out of range: " + lim.name +
                                              " has channels 0-" + std::to_string(L - 1));
  const u16 first = static_cast<u16>(range->first);
  const u16 count = static_cast<u16>(range->last - range->first + 1);
  if (a.gains.size() != 1 && a.gains.size() != count)
    usage_error("--gain has " + std::to_string(a.gains.size()) + " values for " +
                std::to_string(count) + " channels: give one for all, or one per channel");
  std::array<u16, 16> gains{};
  for (int i = 0; i < count; ++i) {
    int g = a.gains[a.gains.size() == 1 ? 0 : size_t(i)];
    if (g < 0 || g >= lim.gain_codes)
      refuse(vtl::status::kBadGain, "gain code " + std::to_string(g) + " out of range 0-" +
                                        std::to_string(lim.gain_codes - 1));
    gains[first + i] = static_cast<u16>(g);
  }
  if (a.rate < lim.scan_min_hz || a.rate > lim.scan_max_aggregate)
    refuse(vtl::status::kBadFrequency, "rate " + std::to_string(a.rate) + " Hz out of range " +
                                           std::to_string(lim.scan_min_hz) + "-" +
                                           std::to_string(lim.scan_max_aggregate / count) +
                                           " Hz for " + std::to_string(count) + " channel" +
                                           (count == 1 ? "" : "s") + " on " + lim.name);
  if (uint64_t(a.rate) * count > lim.scan_max_aggregate)
    refuse(vtl::status::kBadFrequency,
           "rate " + std::to_string(a.rate) + " Hz on " + std::to_string(count) + " channels is " +
               std::to_string(uint64_t(a.rate) * count) + " samples/s; " + lim.name +
               " takes at most " + std::to_string(lim.scan_max_aggregate) + " (" +
               std::to_string(lim.scan_max_aggregate / count) + " Hz on " + std::to_string(count) +
               " channels)");
  const uint32_t rate = static_cast<uint32_t>(a.rate);
  try {
    vclient::apply_scan_gain_rule(*vclient::find_profile(lim.name), {first, count}, gains, rate);
  } catch (const std::invalid_argument& e) {
    refuse(vtl::status::kBadGain, e.what());
  }
  if (a.priority < 1 || a.priority > 3)
    usage_error("--priority " + std::to_string(a.priority) + " out of range 1-3");
  uint64_t total_scans = 1000;  // 0: until interrupted
  if (a.continuous) {
    total_scans = 0;
  } else if (a.duration) {
    if (!std::isfinite(*a.duration) || *a.duration <= 0 || *a.duration > 1e9)
      usage_error("--duration must be a number of seconds above 0");
    total_scans = static_cast<uint64_t>(std::ceil(*a.duration * rate - 1e-9));
    if (total_scans == 0) total_scans = 1;
  } else if (a.scans) {
    if (*a.scans < 1) usage_error("--scans must be at least 1 (or use --continuous)");
    total_scans = static_cast<uint64_t>(*a.scans);
  }
  const bool to_file = !a.output.empty() && a.output != "-";
  if (!a.plot.empty() && !to_file) usage_error("--plot needs --output FILE.csv");
  const bool codes = a.raw || a.format == "raw";
  if (a.format == "hdf5" && !to_file) usage_error("--format hdf5 needs --output FILE");
  if (a.raw && a.format == "hdf5")
    usage_error("--raw writes codes as CSV; --format hdf5 holds volts");
  if (!a.plot.empty() && (codes || a.format != "csv"))
    usage_error("--plot draws the volts of a CSV: --format csv without --raw");
  std::optional<SplitLimit> split;
  if (!a.split.empty()) {
    std::string why;
    split = parse_split(a.split, &why);
    if (!split) usage_error(why);
    if (!to_file)
      usage_error("--split writes numbered files: it needs --output FILE, not standard output");
    if (!a.plot.empty()) usage_error("--plot draws one file: it does not go with --split");
    if (split->seconds > 0 && split->seconds * rate < 1)
      usage_error("--split '" + a.split + "': shorter than one scan at " + std::to_string(rate) +
                  " Hz");
  }
  const u16 trigger = trigger_mode(lim, a, codes);
  // An existing file is kept: refused with --no-clobber, otherwise opened
  // only when the first rows come. Split, the same holds for each part.
  const std::string first_file = split ? part_name(a.output, 1) : a.output;
  struct stat existing {};
  const bool exists = to_file && ::lstat(first_file.c_str(), &existing) == 0;
  if (exists && a.no_clobber) fail(first_file + " exists (--no-clobber keeps it)");
  const bool keep_until_rows = exists && S_ISREG(existing.st_mode);

  open_board(c);  // a missing board or library ends here, with its message

  // Both files exist before the first sample: a name that cannot be written
  // fails here, with nothing sent to the board.
  int fd = split ? -1 : 1;
  if (to_file && !keep_until_rows && !split) {
    std::string why;
    fd = open_output(a.output, &why);
    if (fd < 0) fail(why);
  }
  AtomicOutput png;
  if (!a.plot.empty()) {
    std::string why;
    if (!png.open(a.plot, &why)) fail(why);
  }

  vclient::StreamOptions so;
  if (total_scans != 0) so.scans = total_scans;
  so.blocking = !a.background;
  so.priority = static_cast<u16>(a.priority);
  std::optional<vclient::Stream> stream;
  so.raw = codes;
  so.extra_mode = trigger;
  // The writer of the file at `path` ("" for standard output).
  auto make_for = [&](const std::string& path) -> OpenAtFirstRows::Make {
    return [&, path](int out_fd, std::string* why) -> std::unique_ptr<ScanWriter> {
      if (a.format == "raw")
        return std::make_unique<RawWriter>(out_fd, path.empty() ? path : path + ".json");
      if (a.format == "hdf5") {
        auto h = std::make_unique<Hdf5Writer>(out_fd, path);
        if (!h->open(why)) return nullptr;
        return h;
      }
      return std::make_unique<CsvWriter>(out_fd, a.time_column, [&stream] {
        return g_signal.load() != 0 || (stream && stream->error() != 0);
      });
    };
  };
  const auto make = make_for(to_file ? a.output : std::string());
  std::unique_ptr<ScanWriter> w;
  OpenAtFirstRows* deferred = nullptr;
  SplitWriter* parts = nullptr;
  if (split) {
    auto p = std::make_unique<SplitWriter>(a.output, *split, rate, [&](const std::string& path) {
      return std::make_unique<OpenAtFirstRows>(path, make_for(path), a.no_clobber);
    });
    // A new name fails here, before the board starts; an existing one is
    // kept until the first rows.
    if (!keep_until_rows && !p->open_first_now()) fail(p->why());
    parts = p.get();
    w = std::move(p);
  } else if (keep_until_rows) {
    auto d = std::make_unique<OpenAtFirstRows>(a.output, make);
    deferred = d.get();
    w = std::move(d);
  } else {
    std::string why;
    w = make(fd, &why);
    if (!w) fail(why);
  }
  // Caught before the board starts: an interrupt during the start stops it
  // at the loop's first turn.
  catch_interruptions();
  const auto t0 = std::chrono::steady_clock::now();
  // The trigger wait runs in the driver and ends only with the condition or
  // Escape: an interruption presses Escape for it.
  std::atomic<bool> waiting{trigger != 0};
  std::thread escape;
  if (trigger != 0) {
    catch_interruptions();
    escape = std::thread([&waiting] {
      while (waiting.load()) {
        if (g_signal.load() != 0) {
          vplat::key_press(vplat::Key::Escape);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    if (!c.quiet) std::cerr << "vantrel: waiting for the trigger: " << trigger_text(a) << "\n";
  }
  auto stop_escape = [&] {
    waiting.store(false);
    if (escape.joinable()) escape.join();
  };
  try {
    vclient::Board board(c.profile, c.board);
    if (trigger & vtl::mode::kAnalogTriggerBits)
      board.set_analog_trigger(static_cast<u16>(a.trigger_channel.value_or(0)),
                               static_cast<float>(a.trigger_level.value_or(0.0)));
    stream.emplace(board, vclient::ChannelRange{first, count}, gains, rate, so);
  } catch (const vclient::BoardError& e) {
    stop_escape();
    if (trigger != 0 && g_signal.load() != 0) {
      std::cerr << "vantrel: interrupted while waiting for the trigger; nothing was acquired\n";
      return 128 + g_signal.load();
    }
    return report_status(e.status());
  }
  vclient::Stream& s = *stream;
  std::string g;
  for (int i = 0; i < count; ++i) {
    if (i) g += ',';  // appended, not "," + ...: GCC 12 -O3 warns falsely (-Wrestrict)
    g += std::to_string(gains[first + i]);
  }
  // What a failed write says: the file (the part) and the real error.
  auto write_failure = [&](int err) {
    if (parts != nullptr && !parts->why().empty()) return parts->why();
    const std::string name =
        parts != nullptr
            ? (parts->failed_path().empty() ? parts->current_path() : parts->failed_path())
        : to_file ? a.output
                  : std::string("standard output");
    return "cannot write " + name + ": " + std::strerror(err);
  };
  if (!w->begin({c.profile, c.board, first, count, a.channels, g, rate, !s.blocking(),
                 s.start_utc(), a.header}))
    fail(write_failure(w->error()));

  Progress progress(total_scans * count, uint64_t(rate) * count, std::chrono::milliseconds(1000),
                    !c.quiet);
  if (parts != nullptr)
    progress.set_note([parts] {
      const std::string& path = parts->current_path();
      return "part " + std::to_string(parts->part_count()) + " " + path.substr(path.rfind('/') + 1);
    });
  std::signal(SIGPIPE, SIG_IGN);
  Outcome o = run_scan(s, *w, progress, fd, codes);
  stop_escape();
  // The Escape that ended a blocking scan's trigger wait was the signal's.
  if (trigger != 0 && g_signal.load() != 0 && o.end == End::BoardStatus &&
      o.status == vtl::status::kEscape)
    o.end = End::Interrupted;
  // The file kept until the first rows could not be opened then: that is
  // the whole story, nothing was written.
  const bool first_refused = parts != nullptr && !parts->why().empty() && parts->part_count() == 1;
  if ((deferred != nullptr && !deferred->why().empty()) || first_refused) {
    release_interruptions();
    progress.finish();
    stream.reset();
    fail(first_refused ? parts->why() : deferred->why());
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  release_interruptions();
  progress.finish();
  const int sig = g_signal.load();
  if (to_file && parts == nullptr) ::close(fd);

  const uint64_t rows = o.rows;
  const s16 status = o.status;
  const char* ended = o.end == End::Interrupted
                          ? (sig == SIGTERM ? "interrupted by SIGTERM" : "interrupted by SIGINT")
                      : o.end == End::OutputClosed ? "output closed"
                      : o.end == End::OutputFailed ? "output failed"
                      : o.end == End::BoardStatus  ? "board status"
                                                   : "done";
  nlohmann::json gaps = nlohmann::json::array();
  double missed = 0;
  for (const vclient::Gap& gap : s.gaps()) {
    if (gap.scan > rows) break;
    gaps.push_back({{"scan", gap.scan},
                    {"utc", iso_time(gap.utc)},
                    {"t_s", gap.t_s},
                    {"missed_seconds", gap.missed_s}});
    missed += gap.missed_s;
  }
  nlohmann::json summary = {{"scans", rows},
                            {"samples", rows * count},
                            {"rate_hz", rate},
                            {"mode", s.blocking() ? "blocking" : "background"},
                            {"start", iso_time(s.start_utc())},
                            {"board_seconds", double(rows) / rate},
                            {"wall_seconds", wall},
                            {"throughput_scans_per_s", wall > 0 ? double(rows) / wall : 0.0},
                            {"gaps", gaps.size()},
                            {"gap_list", gaps},
                            {"missed_seconds", missed},
                            {"latency_seconds", s.latency_s()},
                            {"end", ended},
                            {"interrupted", o.end == End::Interrupted}};
  add_status(summary, status);
  if (!s.blocking()) {
    summary["backlog_highest"] = s.highest_backlog();
    summary["max_backlog"] = s.max_backlog();
  }
  // The parts that hold rows; one refused at its opening holds none.
  std::vector<SplitWriter::Part> written;
  if (parts != nullptr)
    for (const auto& p : parts->parts())
      if (p.rows != 0) written.push_back(p);
  if (parts != nullptr) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& p : written)
      list.push_back({{"file", p.path}, {"first_scan", p.first_scan}, {"scans", p.rows}});
    summary["parts"] = list;
  }
  if (c.quiet) {
  } else if (c.json) {
    std::cerr << summary.dump() << "\n";
  } else {
    std::fprintf(stderr,
                 "scans %llu, samples %llu, rate %u Hz (board clock: %.3f s), wall %.3f s "
                 "(%.1f scans/s), %s, gaps %zu",
                 static_cast<unsigned long long>(rows),
                 static_cast<unsigned long long>(rows * count), rate, double(rows) / rate, wall,
                 wall > 0 ? double(rows) / wall : 0.0, s.blocking() ? "blocking" : "background",
                 gaps.size());
    if (!gaps.empty()) std::fprintf(stderr, " (%.3f s without scans)", missed);
    if (parts != nullptr) {
      std::fprintf(stderr, ", %zu part%s", written.size(), written.size() == 1 ? "" : "s");
      if (written.size() == 1)
        std::fprintf(stderr, " (%s)", written.front().path.c_str());
      else if (!written.empty())
        std::fprintf(stderr, " (%s to %s)", written.front().path.c_str(),
                     written.back().path.c_str());
    }
    if (!s.blocking())
      std::fprintf(stderr, ", backlog highest %llu samples",
                   static_cast<unsigned long long>(s.highest_backlog()));
    if (o.end == End::Interrupted || o.end == End::OutputClosed)
      std::fprintf(stderr, ", %s", ended);
    std::fprintf(stderr, ", %s\n", status_message(status).c_str());
  }
  stream.reset();
  switch (o.end) {
    case End::OutputClosed:
      return 128 + SIGPIPE;
    case End::OutputFailed:
      fail(write_failure(o.write_errno));
    case End::BoardStatus:
      if (o.detail.empty() || o.detail == vclient::status_summary(status))
        return report_status(status);
      std::cerr << "vantrel: " << status_message(status, o.detail) << "\n";
      return kExitFailed;
    case End::Interrupted:
    case End::Done:
      break;
  }
  // An interrupted scan is plotted too: the file holds what was taken.
  const int done_code = o.end == End::Interrupted ? 128 + sig : kExitOk;
  if (!a.plot.empty()) {
    std::string why;
    if (rows == 0) {
      std::cerr << "vantrel: no scans to plot; " << a.plot << " not written\n";
    } else if (!plot_csv(a.output, png.fd(), a.plot, rate, first, count, a.time_column, &why) ||
               !png.commit(&why)) {
      fail(why, done_code == kExitOk ? kExitFailed : done_code);
    }
  }
  return done_code;
}

}  // namespace tool
