// vantrel scan: a clocked acquisition written as CSV while it runs, in
// bounded memory, whatever its length.
//
// Blocking scans run as consecutive blocks of about a second (each block its
// own Ainfscan, written as it returns). Background scans run as segments of
// at most kSegmentSamples: the driver's sample ring holds a whole scan, so a
// segment bounds it; the ring is drained every 100 ms at most. Between two
// blocks or segments the board is given a new scan command, which leaves a
// short gap in the board's clock.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>
#include <numeric>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "outfile.h"
#include "status_text.h"
#include "tool_util.h"
#include "writers.h"

namespace tool {

namespace {

constexpr uint64_t kBlockSamples = 1u << 18;    // blocking: samples per block, at most
constexpr uint64_t kSegmentSamples = 1u << 20;  // background: samples per segment (2 MiB ring)
constexpr uint32_t kDrainSamples = 1u << 16;    // background: samples per retrieval call
using vtl::mode::kModeBackground;
using vtl::mode::kModeScan;

std::string iso_time_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  gmtime_r(&ts.tv_sec, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000);
  return buf;
}

using CsvSink = CsvWriter;

enum class End { Done, Interrupted, OutputClosed, OutputFailed, BoardStatus };

struct Outcome {
  End end = End::Done;
  s16 status = 0;
  int write_errno = 0;
  uint32_t ring_highest_fill = 0;
  uint64_t pieces = 0;  // blocks or segments
};

// A pipe whose reader has gone (| head) shows POLLERR: stop at once rather
// than at the next block's write.
bool reader_gone(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

bool put_or_stop(CsvSink& sink, const float* v, size_t n, Outcome* o) {
  if (sink.put(v, n)) return true;
  o->write_errno = sink.error();
  o->end = sink.error() == EPIPE ? End::OutputClosed : End::OutputFailed;
  return false;
}

// Leading complete rows of a block the driver filled (entries it did not
// reach keep their NaN).
uint64_t filled_rows(const std::vector<float>& buf, uint64_t rows, int count) {
  uint64_t r = 0;
  while (r < rows) {
    bool full = true;
    for (int j = 0; j < count && full; ++j)
      full = !std::isnan(buf[r * uint64_t(count) + uint64_t(j)]);
    if (!full) break;
    ++r;
  }
  return r;
}

// Blocks are acquired on a worker thread into two buffers while this thread
// writes the other one, so writing adds no gap between blocks unless the
// output is slower than the board.
Outcome scan_blocking(const Driver& d, u16 board, u16 first, u16 count, const u16* gains,
                      uint32_t rate, uint64_t total_scans, CsvSink& sink, Progress& progress) {
  struct Block {
    std::vector<float> data;
    uint64_t rows = 0;
    s16 status = 0;
    bool whole = true;
  };
  Outcome o;
  const uint64_t block = std::clamp<uint64_t>(rate, 1, kBlockSamples / count);
  Block blocks[2];
  for (auto& b : blocks) b.data.resize(block * count);
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Block*> free_blocks{&blocks[0], &blocks[1]}, filled;
  bool worker_done = false, stop = false;
  const u16 t = d.profile().board_type;

  std::thread worker([&] {
    for (uint64_t done = 0; total_scans == 0 || done < total_scans;) {
      Block* b = nullptr;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return stop || !free_blocks.empty(); });
        if (stop) break;
        b = free_blocks.front();
        free_blocks.pop_front();
      }
      const uint64_t n = total_scans == 0 ? block : std::min(block, total_scans - done);
      std::fill(b->data.begin(), b->data.begin() + static_cast<ptrdiff_t>(n * count),
                std::numeric_limits<float>::quiet_NaN());
      const uint32_t freq = rate;
      b->status = d.x().Ainfscan(0, first, count, count, gains, static_cast<uint32_t>(n), &freq,
                                 kModeScan, b->data.data(), 0, t, board);
      // Escape (-1) still delivers the whole block; anything else but 0
      // ends the scan with the rows the driver filled.
      b->whole = b->status == 0 || b->status == vtl::status::kEscape;
      b->rows = b->whole ? n : filled_rows(b->data, n, count);
      done += n;
      std::lock_guard<std::mutex> lock(mu);
      filled.push_back(b);
      cv.notify_all();
      if (!b->whole) break;
    }
    std::lock_guard<std::mutex> lock(mu);
    worker_done = true;
    cv.notify_all();
  });

  bool f10 = false;
  auto last_block = std::chrono::steady_clock::now();
  for (;;) {
    Block* b = nullptr;
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, std::chrono::milliseconds(20),
                  [&] { return worker_done || !filled.empty(); });
      if (!filled.empty()) {
        b = filled.front();
        filled.pop_front();
      } else if (worker_done) {
        break;
      }
    }
    if (!f10 && o.end == End::Done && reader_gone(sink.fd())) {
      o.end = End::OutputClosed;
      std::lock_guard<std::mutex> lock(mu);
      stop = true;
      cv.notify_all();
      vplat::key_press(vplat::Key::F10);
      f10 = true;
    }
    if (g_signal.load() != 0 && !f10) {
      // Ends the block being read at its next chunk, and no new one starts.
      {
        std::lock_guard<std::mutex> lock(mu);
        stop = true;
        cv.notify_all();
      }
      // Pressed even between two calls: a call that starts after it
      // aborts at its first chunk.
      vplat::key_press(vplat::Key::F10);
      f10 = true;
      if (o.end == End::Done) o.end = End::Interrupted;
    }
    if (b == nullptr) {
      double s =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - last_block).count();
      progress.update(sink.rows() * count + std::min<uint64_t>(block, uint64_t(s * rate)) * count,
                      -1);
      continue;
    }
    ++o.pieces;
    last_block = std::chrono::steady_clock::now();
    if (o.end == End::Done || o.end == End::Interrupted) {
      if (!put_or_stop(sink, b->data.data(), b->rows * count, &o)) {
        std::lock_guard<std::mutex> lock(mu);
        stop = true;
        cv.notify_all();
        vplat::key_press(vplat::Key::F10);
        f10 = true;
      }
    }
    progress.update(sink.rows() * count, -1);
    // The board's own end is reported even after an interruption: a stop
    // that ran into a time-out must not read as status 0.
    if (!b->whole && !(b->status == vtl::status::kF10Break && f10)) {
      if (o.status == 0) o.status = b->status;
      if (o.end == End::Done) o.end = End::BoardStatus;
    }
    std::lock_guard<std::mutex> lock(mu);
    free_blocks.push_back(b);
    cv.notify_all();
  }
  worker.join();
  return o;
}

Outcome scan_background(const Driver& d, u16 board, u16 first, u16 count, const u16* gains,
                        uint32_t rate, u16 priority, uint64_t total_scans, CsvSink& sink,
                        Progress& progress) {
  Outcome o;
  const u16 t = d.profile().board_type;
  // The board sends a background scan in whole 2048-byte transfers: every
  // segment asks for whole transfers, and the last one drops what it does
  // not need.
  const uint64_t unit = 1024 / std::gcd<uint64_t>(count, 1024);
  const uint64_t seg_max = std::max<uint64_t>(unit, kSegmentSamples / count / unit * unit);
  std::vector<float> buf(kDrainSamples);
  const uint32_t freq = rate;
  float unused = 0;
  for (uint64_t done = 0; total_scans == 0 || done < total_scans;) {
    if (g_signal.load() != 0) {
      o.end = End::Interrupted;
      break;
    }
    const uint64_t want = total_scans == 0 ? seg_max : std::min(seg_max, total_scans - done);
    const uint64_t board_scans = (want + unit - 1) / unit * unit;
    s16 st = d.x().Ainfscan(0, first, count, count, gains, static_cast<uint32_t>(board_scans),
                            &freq, kModeScan | kModeBackground, &unused, priority, t, board);
    if (st != 0) {
      o.end = End::BoardStatus;
      o.status = st;
      break;
    }
    ++o.pieces;
    const uint64_t seg_samples = want * count;
    const uint64_t ring_samples = board_scans * count;
    uint64_t got = 0;
    bool stop = false;
    while (got < seg_samples) {
      const bool interrupted = g_signal.load() != 0;
      uint32_t avail = 0;
      u16 ended = 0;
      if (d.x().Test_buff(&avail, &ended, 0, t, board) == 0)
        o.ring_highest_fill = std::max(o.ring_highest_fill, avail);
      // Interrupted: take what the ring holds now, then stop the board.
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(seg_samples - got, kDrainSamples));
      if (interrupted) n = std::min(n, avail);
      u16 ended2 = 0;
      st = n == 0 ? 0
                  : d.x().Ainfscan_buff(first, count, gains, buf.data(), &n, &freq, &ended2,
                                        interrupted ? -1 : 100, t, board);
      if (st != 0) {
        o.end = End::BoardStatus;
        o.status = st;
        stop = true;
        break;
      }
      got += n;
      if (!put_or_stop(sink, buf.data(), n, &o)) {
        stop = true;
        break;
      }
      progress.update((done * count) + got,
                      ring_samples ? double(avail) / double(ring_samples) : -1);
      if (interrupted) {
        o.end = End::Interrupted;
        stop = true;
        break;
      }
      if (reader_gone(sink.fd())) {
        o.end = End::OutputClosed;
        stop = true;
        break;
      }
    }
    // A segment of limited length has no end marker: once every sample is
    // in, stop the board rather than wait for the transfer time-out.
    const s16 stopped = d.x().StopScan(0, t, board);
    if (o.end == End::Done && stopped != 0) {
      o.end = End::BoardStatus;
      o.status = stopped;
      break;
    }
    if (stop) break;
    done += want;
  }
  return o;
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

  auto d = open_board(c);
  const u16 b = static_cast<u16>(c.board);

  // Both files exist before the first sample: a name that cannot be written
  // fails here, with nothing sent to the board.
  int fd = 1;
  if (to_file) {
    std::string why;
    fd = open_output(a.output, &why);
    if (fd < 0) fail(why);
  }
  AtomicOutput png;
  if (!a.plot.empty()) {
    std::string why;
    if (!png.open(a.plot, &why)) fail(why);
  }

  CsvSink sink(fd, first, count, rate, a.time_column);
  if (a.header) {
    std::string g;
    for (int i = 0; i < count; ++i) g += (i ? "," : "") + std::to_string(gains[first + i]);
    sink.put_text("# vantrel scan\n# profile " + c.profile + ", board " + std::to_string(c.board) +
                  "\n# channels " + a.channels + ", gain codes " + g + "\n# rate " +
                  std::to_string(rate) + " Hz, " + (a.background ? "background" : "blocking") +
                  "\n# start " + iso_time_now() + "\n");
  }
  if (!sink.header())
    fail("cannot write " + (to_file ? a.output : std::string("standard output")) + ": " +
         std::strerror(sink.error()));

  Progress progress(total_scans * count, uint64_t(rate) * count, std::chrono::milliseconds(1000),
                    !c.quiet);
  catch_interruptions();
  std::signal(SIGPIPE, SIG_IGN);
  const auto t0 = std::chrono::steady_clock::now();
  Outcome o =
      a.background
          ? scan_background(*d, b, first, count, gains.data(), rate, static_cast<u16>(a.priority),
                            total_scans, sink, progress)
          : scan_blocking(*d, b, first, count, gains.data(), rate, total_scans, sink, progress);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  release_interruptions();
  progress.finish();
  const int sig = g_signal.load();
  if (to_file) ::close(fd);

  const uint64_t rows = sink.rows();
  const s16 status = o.status;
  const char* ended = o.end == End::Interrupted
                          ? (sig == SIGTERM ? "interrupted by SIGTERM" : "interrupted by SIGINT")
                      : o.end == End::OutputClosed ? "output closed"
                      : o.end == End::OutputFailed ? "output failed"
                      : o.end == End::BoardStatus  ? "board status"
                                                   : "done";
  nlohmann::json summary = {
      {"scans", rows},        {"samples", rows * count},
      {"rate_hz", rate},      {"board_seconds", double(rows) / rate},
      {"wall_seconds", wall}, {"throughput_scans_per_s", wall > 0 ? double(rows) / wall : 0.0},
      {"end", ended},         {"interrupted", o.end == End::Interrupted},
  };
  add_status(summary, status);
  summary[a.background ? "segments" : "blocks"] = o.pieces;
  if (a.background) summary["ring_highest_fill"] = o.ring_highest_fill;
  if (c.quiet) {
  } else if (c.json) {
    std::cerr << summary.dump() << "\n";
  } else {
    std::fprintf(stderr,
                 "scans %llu, samples %llu, rate %u Hz (board clock: %.3f s), wall %.3f s "
                 "(%.1f scans/s), %s %llu",
                 static_cast<unsigned long long>(rows),
                 static_cast<unsigned long long>(rows * count), rate, double(rows) / rate, wall,
                 wall > 0 ? double(rows) / wall : 0.0, a.background ? "segments" : "blocks",
                 static_cast<unsigned long long>(o.pieces));
    if (a.background) std::fprintf(stderr, ", ring highest fill %u samples", o.ring_highest_fill);
    if (o.end == End::Interrupted || o.end == End::OutputClosed)
      std::fprintf(stderr, ", %s", ended);
    std::fprintf(stderr, ", %s\n", status_message(status).c_str());
  }
  switch (o.end) {
    case End::OutputClosed:
      return 128 + SIGPIPE;
    case End::OutputFailed:
      fail("cannot write " + (to_file ? a.output : std::string("standard output")) + ": " +
           std::strerror(o.write_errno));
    case End::BoardStatus:
      return report_status(status);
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
