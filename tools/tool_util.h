// Small pieces of the vantrel tool that do not talk to a board.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tool {

// Exit statuses: 0 done, 1 the board, its driver or the system refused,
// 2 the command line is wrong (nothing was sent), 128 + signal when a
// signal ended the work.
enum Exit : int { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

struct ToolExit {
  int code;
};
// Prints "vantrel: <message>" on standard error and ends the command.
[[noreturn]] void fail(const std::string& message, int code = kExitFailed);
[[noreturn]] inline void usage_error(const std::string& message) { fail(message, kExitUsage); }
// A value the driver would refuse with `status`, refused before any call:
// "status 5: channel 16 out of range 0-15 (Erreur : sur le numero de la voie)".
[[noreturn]] void refuse(int16_t status, const std::string& english);
// "status 5: <english> (<the board's own text>)".
std::string status_message(int16_t status, const std::string& english = {});
// A non-zero driver status ends the command with its text.
void check(int16_t status);
int report_status(int16_t status);
std::string status_line(int16_t status);
// "status": the code, "status_text": English, "status_message": the
// system's own text.
void add_status(nlohmann::json& j, int16_t status);

std::string pad(const std::string& s, size_t width);
nlohmann::json decode_config(const uint8_t* rec);

// An integer as the command line gives it (decimal, or 0x hexadecimal, as
// strtoll reads with base 0), refused when it does not fit in [lo, hi]
// rather than wrapped or clamped. nullopt with `why` set.
std::optional<int64_t> parse_integer(const std::string& s, int64_t lo, int64_t hi,
                                     std::string* why);

// "1,,2" -> {"1", "", "2"}: every item, empty ones too.
std::vector<std::string> split_list(const std::string& s, char sep = ',');

// "3" -> (3, 3); "0-3" -> (0, 3): the first and the last channel, each
// within 0 to INT64_MAX (the caller checks them against the profile).
struct ChannelSpan {
  int64_t first = 0, last = 0;
};
std::optional<ChannelSpan> parse_channel_range(const std::string& s, std::string* why);

// Progress bar on standard error, shown only for work longer than `after`.
class Progress {
 public:
  // total 0: open-ended work, shown without a bar.
  // Shown only on a terminal, when `shown`: off a terminal the summary is
  // the one line at the end.
  Progress(uint64_t total, uint64_t per_second, std::chrono::milliseconds after, bool shown = true);
  // fill < 0: not shown.
  void update(uint64_t done, double fill);
  void finish();
  // Text after the figures (the file being written), asked when drawn.
  void set_note(std::function<std::string()> note) { note_ = std::move(note); }

 private:
  uint64_t total_;
  uint64_t per_second_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::milliseconds after_;
  std::chrono::steady_clock::time_point last_{};
  bool shown_ = false;
  bool tty_;
  std::function<std::string()> note_;
};

// Renders the CSV with gnuplot into `png_fd` (gnuplot's standard output);
// false with a message when gnuplot is missing or fails. `time_column`: the
// CSV's first column is the time.
bool plot_csv(const std::string& csv, int png_fd, const std::string& png, uint32_t rate, int first,
              int count, bool time_column, std::string* why);

std::optional<std::vector<float>> make_wave(const std::string& shape, double amplitude,
                                            double offset, double frequency, uint32_t rate,
                                            uint32_t points, int channels);
bool read_wave_csv(const std::string& path, std::vector<float>* table, int* columns,
                   std::string* why);

int cmd_status(bool json);

}  // namespace tool
