/*
 * Turns driver statuses, command-line text and CSV files into the values and messages the commands
 * use. Errors take two paths: fail prints its message and throws ToolExit, while the parsers, the
 * CSV reader and the plotter return an empty result or false with the reason in `why`, leaving the
 * exit to their caller. Waveform tables, computed or read from a file, share one flat layout, row
 * after row. Progress starts its clock when constructed, so build it when the work begins and call
 * finish after the last update.
 */
#include "tool_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <variant>

#include <vantrel/client.h>

#include "outfile.h"
#include "status_text.h"

namespace tool {

// Throws rather than calling exit, so that objects on the way out, such as a loaded Driver, are
// destroyed before run turns the code into the exit status.
void fail(const std::string& message, int code) {
  std::cerr << "vantrel: " << message << "\n";
  throw ToolExit{code};
}

std::string status_line(int16_t status) { return status_text(status); }

void add_status(nlohmann::json& j, int16_t status) {
  j["status"] = status;
  j["status_text"] = vclient::status_summary(status);
  j["status_message"] = status_text(status);
}

std::string status_message(int16_t status, const std::string& english) {
  return "status " + std::to_string(status) + ": " +
         (english.empty() ? std::string(vclient::status_summary(status)) : english) + " (" +
         status_text(status) + ")";
}

void refuse(int16_t status, const std::string& english) {
  fail(status_message(status, english), kExitUsage);
}

int report_status(int16_t status) {
  std::cerr << "vantrel: " << status_message(status) << "\n";
  if (status == vtl::status::kStationLocked)
    std::cerr << "vantrel: 'vantrel status' shows which process holds the board\n";
  return kExitFailed;
}

// The text is printed before the throw, so whoever catches ToolExit has only the code left to
// return.
void check(int16_t status) {
  if (status != 0) throw ToolExit{report_status(status)};
}

// Text that fills its column still gets one space, so neighbours never touch: pad("abc", 3) gives
// "abc " and pad("ab", 4) gives "ab" with two spaces.
std::string pad(const std::string& s, size_t width) {
  return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' ');
}

nlohmann::json decode_config(const uint8_t* rec) {
  nlohmann::json j;
  for (const auto& f : vclient::config_fields(rec))
    std::visit([&](const auto& v) { j[f.name] = v; }, f.value);
  return j;
}

// Callers search the reason for "out of range" and "not an integer" to choose their own message,
// so rewording those phrases changes what parse_channel_range and the option validators report.
std::optional<int64_t> parse_integer(const std::string& s, int64_t lo, int64_t hi,
                                     std::string* why) {
  // A negative lower bound is joined with "to", since "-5-5" would be hard to read; otherwise the
  // range reads like "0-15".
  const std::string range = std::to_string(lo) + (lo < 0 ? " to " : "-") + std::to_string(hi);
  if (s.empty()) {
    *why = "the value is empty";
    return std::nullopt;
  }
  // strtoll skips leading blanks by itself, so they have to be refused before it runs.
  if (std::isspace(static_cast<unsigned char>(s[0]))) {
    *why = "'" + s + "' is not an integer";
    return std::nullopt;
  }
  // strtoll sets errno on overflow but does not clear it on success; a stale ERANGE would refuse a
  // good value.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 0);
  if (end == s.c_str() || *end != '\0') {
    *why = "'" + s + "' is not an integer";
    return std::nullopt;
  }
  if (errno == ERANGE || v < lo || v > hi) {
    *why = s + " out of range " + range;
    return std::nullopt;
  }
  return static_cast<int64_t>(v);
}

std::vector<std::string> split_list(const std::string& s, char sep) {
  std::vector<std::string> items;
  size_t from = 0;
  // Each separator closes one item and the remainder is added after the loop, so n separators give
  // n + 1 items, and an empty string gives one empty item.
  for (size_t at; (at = s.find(sep, from)) != std::string::npos; from = at + 1)
    items.push_back(s.substr(from, at - from));
  items.push_back(s.substr(from));
  return items;
}

std::optional<ChannelSpan> parse_channel_range(const std::string& s, std::string* why) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // "-" is the separator, so neither bound carries a sign.
  auto bound = [&](const std::string& t) -> std::optional<int64_t> {
    // The split is at the first '-', so "-3" arrives here as an empty first bound and "0--3" as a
    // second bound of "-3"; both are refused.
    if (t.empty() || t[0] == '-' || t[0] == '+') {
      *why = "--channels must be a channel or a contiguous range such as 0-3";
      return std::nullopt;
    }
    std::string err;
    auto v = parse_integer(t, 0, kMax, &err);
    if (!v)
      *why = err.find("out of range") != std::string::npos
                 ? "--channels " + err
                 : "--channels must be a channel or a contiguous range such as 0-3";
    return v;
  };
  const auto dash = s.find('-');
  auto a = bound(s.substr(0, dash));
  if (!a) return std::nullopt;
  if (dash == std::string::npos) return ChannelSpan{*a, *a};
  auto b = bound(s.substr(dash + 1));
  if (!b) return std::nullopt;
  if (*b < *a) {
    *why = "--channels must be a channel or a contiguous range such as 0-3";
    return std::nullopt;
  }
  return ChannelSpan{*a, *b};
}

Progress::Progress(uint64_t total, uint64_t per_second, std::chrono::milliseconds after, bool shown)
    : total_(total),
      per_second_(per_second),
      start_(std::chrono::steady_clock::now()),
      after_(after),
      tty_(shown && isatty(2) != 0) {}

void Progress::update(uint64_t done, double fill) {
  if (!tty_) return;
  auto now = std::chrono::steady_clock::now();
  // Work of unknown size or speed counts as long. Otherwise it draws at once when it needs more
  // than a second: at 1000 per second, 1500 samples draw immediately and 500 only after `after_`
  // has passed.
  bool long_work = per_second_ == 0 || total_ == 0 || total_ > per_second_ || now - start_ > after_;
  if (!long_work || now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  shown_ = true;
  double secs = std::chrono::duration<double>(now - start_).count();
  if (total_ == 0) {
    std::fprintf(stderr, "\r%llu samples  %.0f samples/s  %.0f s",
                 static_cast<unsigned long long>(done), secs > 0 ? double(done) / secs : 0.0, secs);
  } else {
    // The cap keeps `filled` at 30 or less when more samples arrive than planned; beyond that,
    // width - filled would go negative and wrap as a size_t.
    double frac = std::min(1.0, double(done) / double(total_));
    int width = 30, filled = static_cast<int>(frac * width);
    std::string bar(size_t(filled), '#');
    bar += std::string(size_t(width - filled), '-');
    std::fprintf(stderr, "\r[%s] %3.0f%%  %llu/%llu samples  %.0f samples/s", bar.c_str(),
                 frac * 100, static_cast<unsigned long long>(done),
                 static_cast<unsigned long long>(total_), secs > 0 ? double(done) / secs : 0.0);
  }
  if (fill >= 0) std::fprintf(stderr, "  ring %3.0f%%", fill * 100);
  if (note_) std::fprintf(stderr, "  %s", note_().c_str());
  std::fflush(stderr);
}

void Progress::finish() {
  // Drawn lines start with a carriage return and end without a newline, so one is owed only if
  // something was drawn.
  if (shown_) std::fputc('\n', stderr);
}

namespace {
bool have_program(const char* name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':'))
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}
}  // namespace

bool plot_csv(const std::string& csv, int png_fd, const std::string& png, uint32_t rate, int first,
              int count, bool time_column, std::string* why) {
  if (!have_program("gnuplot")) {
    *why = "--plot needs gnuplot, which is not installed (apt-get install gnuplot-nox)";
    return false;
  }
  // The script goes to gnuplot on its standard input. The CSV's name never
  // enters it: gnuplot would run a name starting with '<' as a shell command.
  // It reads the data from descriptor 3, opened here, by a name of ours.
  const int data = ::open(csv.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat data_st {};
  // O_NONBLOCK keeps the open from waiting on a FIFO, and the type is then tested on the
  // descriptor itself, the same one gnuplot will read.
  if (data < 0 || fstat(data, &data_st) != 0 || !S_ISREG(data_st.st_mode)) {
    if (data >= 0) close(data);
    *why = "cannot read " + csv + " for the plot";
    return false;
  }
  const std::string source = "'/dev/fd/3'";
  // No `set output`: the image goes to gnuplot's standard output, which is
  // the file the tool opened; so gnuplot never opens a name itself and never
  // writes the image to the terminal.
  std::ostringstream script;
  script << "set terminal pngcairo size 1200,700\n"
         << "set datafile separator ','\n"
         << "set key autotitle columnhead\n"
         << "set xlabel 'time (s)'\nset ylabel 'volts'\nset grid\n"
         << "plot ";
  for (int j = 0; j < count; ++j) {
    script << (j ? ", " : "") << source;
    // With a time column, channel j sits in column j + 2. Without one, the time is the row number
    // over the rate: row 250 at 100 scans per second is 2.5 s.
    if (time_column)
      script << " using 1:" << j + 2;
    else
      script << " using ($0/" << rate << ".0):" << j + 1;
    script << " with lines title 'ch" << first + j << "'";
  }
  script << "\n";
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    close(data);
    *why = "cannot start gnuplot";
    return false;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // Each descriptor is first moved above the three it lands on, since any
    // of them may hold one of those numbers (a closed standard output makes
    // the CSV descriptor 1); dup2 then clears close-on-exec.
    const int in = fcntl(fds[0], F_DUPFD, 10), out = fcntl(png_fd, F_DUPFD, 10),
              csv_fd = fcntl(data, F_DUPFD, 10);
    if (in < 0 || out < 0 || csv_fd < 0 || dup2(in, 0) != 0 || dup2(out, 1) != 1 ||
        dup2(csv_fd, 3) != 3)
      _exit(127);
    execlp("gnuplot", "gnuplot", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(data);
  close(fds[0]);
  std::string text = script.str();
  bool sent = pid > 0 && write_all(fds[1], text.data(), text.size());
  // Closing the write end is what ends gnuplot's input; it must come before waitpid, or each
  // process would wait for the other.
  close(fds[1]);
  int st = 0;
  if (pid > 0) waitpid(pid, &st, 0);
  // A failed fork leaves st at 0, which reads as a successful exit, so `sent` is what catches it.
  // The child's 127 also ends here.
  if (!sent || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    *why = "gnuplot failed to write " + png;
    return false;
  }
  return true;
}

std::optional<std::vector<float>> make_wave(const std::string& shape, double amplitude,
                                            double offset, double frequency, uint32_t rate,
                                            uint32_t points, int channels) {
  std::vector<float> t;
  t.reserve(size_t(points) * size_t(channels));
  for (uint32_t i = 0; i < points; ++i) {
    // The phase comes from the index, not from a running sum, so rounding does not build up. At
    // rate 900 and 10 Hz, point 45 has phase 0.5: square gives -1 and ramp 0.
    double ph = std::fmod(double(i) * frequency / double(rate ? rate : 1), 1.0);
    double v;
    if (shape == "sine")
      v = std::sin(2 * M_PI * ph);
    else if (shape == "square")
      v = ph < 0.5 ? 1.0 : -1.0;
    else if (shape == "ramp")
      v = 2 * ph - 1;
    else
      return std::nullopt;
    for (int c = 0; c < channels; ++c) t.push_back(static_cast<float>(offset + amplitude * v));
  }
  return t;
}

bool read_wave_csv(const std::string& path, std::vector<float>* table, int* columns,
                   std::string* why) {
  std::ifstream in(path);
  if (!in) {
    *why = "cannot read " + path;
    return false;
  }
  std::string line;
  int cols = -1, lineno = 0;
  while (std::getline(in, line)) {
    ++lineno;
    if (line.empty() || line[0] == '#') continue;
    std::stringstream ss(line);
    std::string cell;
    std::vector<float> row;
    bool numeric = true;
    while (std::getline(ss, cell, ',')) {
      char* end = nullptr;
      float v = std::strtof(cell.c_str(), &end);
      if (end == cell.c_str()) numeric = false;
      row.push_back(v);
    }
    if (!numeric) {
      // Lines that are not numeric are skipped until the first numeric row fixes the column count;
      // after that they are errors.
      if (table->empty() && cols < 0) continue;  // header row
      *why = path + ":" + std::to_string(lineno) + ": not a number";
      return false;
    }
    if (cols < 0) cols = static_cast<int>(row.size());
    if (static_cast<int>(row.size()) != cols) {
      *why =
          path + ":" + std::to_string(lineno) + ": expected " + std::to_string(cols) + " columns";
      return false;
    }
    // Two columns put point i at 2 * i and 2 * i + 1. Rows read before an error stay in the table,
    // so it is meaningful only when true is returned.
    table->insert(table->end(), row.begin(), row.end());
  }
  if (table->empty()) {
    *why = path + " holds no points";
    return false;
  }
  *columns = cols;
  return true;
}

}  // namespace tool
