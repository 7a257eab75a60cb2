// vantrel view. One acquisition thread owns the board's background scan: it
// reduces the samples to min/max columns (the page draws columns, never
// samples, so spikes stay visible at any rate), hands every sample to the
// recorder, and brings a lost board back. The HTTP threads read the columns
// and run the test panel's single calls while the scope is stopped.
#include "view.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <deque>
#include <iostream>
#include <mutex>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>
#include <vantrel/common/status_messages.h>
#include <vantrel/platform/thread_safety.h>
#include <vantrel/usbkit_wire.h>

#include "tool_util.h"
#include "view_assets.h"
#include "writers.h"

extern char** environ;

namespace tool {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// One column per 5 ms of board time: a 10 s window is 2000 columns, which
// the page merges further to its width.
constexpr int kColumnsPerSecond = 200;
// What a page that connects gets first: the last minute.
constexpr size_t kHistoryColumns = 60 * kColumnsPerSecond;
// Pages are sent what is new this often.
constexpr auto kPushPeriod = std::chrono::milliseconds(50);
// A lost board is looked for this often.
constexpr auto kRecoveryPeriod = std::chrono::seconds(1);

double wall_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &t);
  return buf;
}

// Compares without stopping at the first difference, so that the time taken
// tells nothing about the token.
bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

struct Column {
  uint64_t index = 0;         // from the start of the acquisition
  double arrival_ms = 0;      // host time the newest of its samples arrived
  std::vector<float> minmax;  // min, max per channel
};

class View {
 public:
  View(const Common& c, ChannelSpan span, uint32_t rate, std::string record_dir)
      : common_(c),
        range_{static_cast<u16>(span.first), static_cast<u16>(span.last - span.first + 1)},
        rate_(rate),
        record_dir_(std::move(record_dir)),
        scans_per_column_(std::max<uint32_t>(1, rate / kColumnsPerSecond)) {}

  ~View() { shut_down(); }

  // The board, and its identity while it is free to answer.
  void open_board() {
    vplat::MutexLock lock(board_mu_);
    board_ = std::make_unique<vclient::Board>(common_.profile, common_.board);
    device_path_ = device_path();
    try {
      identity_ = {{"firmware", board_->firmware_revision()}, {"id", board_->id()}};
    } catch (const std::exception& e) {
      identity_ = {{"identity_error", std::string("vantrel: ") + e.what()}};
    }
  }

  void start_thread(bool acquire) {
    want_running_ = acquire;
    worker_ = std::thread([this] { acquisition_loop(); });
  }

  void shut_down() {
    quit_ = true;
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  void set_running(bool on) {
    want_running_ = on;
    wake_.notify_all();
  }

  // ------------------------------------------------------------ page data
  json info() {
    vplat::MutexLock lock(board_mu_);
    const ProfileLimits& lim = limits_for(common_);
    json j = {{"profile", common_.profile},
              {"board", common_.board},
              {"channels", {range_.first, range_.first + range_.count - 1}},
              {"rate", rate_},
              {"scans_per_column", scans_per_column_},
              {"ad_channels", lim.ad_channels},
              {"ad_volts", lim.ad_volts},
              {"da_channels", lim.da_channels},
              {"da_volts", lim.da_volts},
              {"ports", lim.ports},
              {"port_directions", {lim.port_dirs[0], lim.port_dirs[1]}},
              {"gain_codes", lim.gain_codes}};
    j.update(identity_);
    return j;
  }

  json state() {
    vplat::MutexLock lock(data_mu_);
    return state_locked();
  }

  // Columns from `next` on (and the state); `next` moves past them. A page
  // of an earlier acquisition (another epoch) starts again from the history.
  json columns_since(uint64_t& epoch, uint64_t& next) {
    vplat::MutexLock lock(data_mu_);
    json cols = json::array();
    if (epoch != epoch_) {
      epoch = epoch_;
      next = 0;
    }
    double newest = 0;
    for (const Column& c : history_) {
      if (c.index < next) continue;
      json row = json::array();
      row.push_back(c.index);
      for (float v : c.minmax) row.push_back(std::isfinite(v) ? v : 0.0f);
      cols.push_back(std::move(row));
      newest = std::max(newest, c.arrival_ms);
      next = c.index + 1;
    }
    json j = state_locked();
    j["epoch"] = epoch_;
    j["columns"] = std::move(cols);
    j["newest_arrival_ms"] = newest;
    j["sent_ms"] = wall_ms();
    return j;
  }

  // Blocks until new columns or the push period passed.
  void wait_for_data(uint64_t epoch, uint64_t next) {
    std::unique_lock<std::mutex> lock(wait_mu_);
    wake_pages_.wait_for(lock, kPushPeriod, [&] {
      return quit_.load() || epoch != epoch_seen_.load() || next < next_column_.load();
    });
  }

  bool quitting() const { return quit_; }

  // ------------------------------------------------------------ test panel
  // Runs a single call of the panel; refused at once while the scope
  // acquires, since the board's scan holds it.
  template <class F>
  json panel_call(F&& f) {
    vplat::MutexLock lock(board_mu_);
    if (running_) return json{{"error", "the scope is acquiring: stop it before single calls"}};
    try {
      return f(*board_);
    } catch (const std::exception& e) {
      return json{{"error", std::string("vantrel: ") + e.what()}};
    }
  }

  // ------------------------------------------------------------ recording
  json start_recording() {
    vplat::MutexLock lock(data_mu_);
    if (recorder_) return json{{"error", "already recording to " + record_name_}};
    const std::string name =
        "vantrel-" + common_.profile + "-" + std::to_string(common_.board) + "-" + utc_stamp();
    std::string path = record_dir_ + "/" + name + ".csv";
    // A name never used before: refused, not replaced, if it exists.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    for (int i = 1; fd < 0 && errno == EEXIST && i < 100; ++i) {
      path = record_dir_ + "/" + name + "-" + std::to_string(i) + ".csv";
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    }
    if (fd < 0) return json{{"error", "cannot create " + path + ": " + std::strerror(errno)}};
    record_fd_ = fd;
    recorder_ = std::make_unique<CsvWriter>(fd, false);
    ScanHeader h;
    h.profile = common_.profile;
    h.board = common_.board;
    h.first_channel = range_.first;
    h.channels = range_.count;
    h.channel_text =
        std::to_string(range_.first) + "-" + std::to_string(range_.first + range_.count - 1);
    h.gains = "0";
    h.rate = rate_;
    h.background = true;
    h.start_utc = wall_ms() / 1000.0;
    if (!recorder_->begin(h)) {
      const std::string why = std::strerror(recorder_->error());
      close_recording_locked();
      return json{{"error", "cannot write " + path + ": " + why}};
    }
    record_name_ = path;
    return json{{"recording", path}};
  }

  json stop_recording() {
    vplat::MutexLock lock(data_mu_);
    if (!recorder_) return json{{"error", "not recording"}};
    (void)recorder_->end();
    json j = {{"recorded", record_name_}, {"rows", recorder_->rows_written()}};
    close_recording_locked();
    return j;
  }

 private:
  json state_locked() VTL_REQUIRES(data_mu_) {
    json j = {{"running", running_.load()},
              {"want_running", want_running_.load()},
              {"board_present", board_present_},
              {"scans", scans_},
              {"rate", rate_},
              {"backlog_scans", backlog_scans_},
              {"message", error_},
              {"recording", recorder_ ? json(record_name_) : json(nullptr)}};
    if (recorder_) j["recorded_rows"] = recorder_->rows_written();
    return j;
  }

  void close_recording_locked() VTL_REQUIRES(data_mu_) {
    recorder_.reset();
    if (record_fd_ >= 0) ::close(record_fd_);
    record_fd_ = -1;
    record_name_.clear();
  }

  void set_error(const std::string& e) {
    vplat::MutexLock lock(data_mu_);
    error_ = e;
  }

  void new_epoch() {
    vplat::MutexLock lock(data_mu_);
    ++epoch_;
    epoch_seen_ = epoch_;
    history_.clear();
    scans_ = 0;
    next_column_ = 0;
    acc_.assign(2 * range_.count, 0.0f);
    acc_scans_ = 0;
  }

  // Folds the chunk's scans into columns and hands them to the recorder.
  void take(const float* v, const vclient::Chunk& chunk, uint64_t backlog) {
    const uint64_t n = chunk.scans;
    const double now = wall_ms();
    vplat::MutexLock lock(data_mu_);
    const size_t ch = range_.count;
    for (uint64_t s = 0; s < n; ++s) {
      const float* row = v + s * ch;
      for (size_t c = 0; c < ch; ++c) {
        float& lo = acc_[2 * c];
        float& hi = acc_[2 * c + 1];
        if (acc_scans_ == 0 || row[c] < lo) lo = row[c];
        if (acc_scans_ == 0 || row[c] > hi) hi = row[c];
      }
      if (++acc_scans_ == scans_per_column_) {
        history_.push_back(Column{(scans_ + s) / scans_per_column_, now, acc_});
        if (history_.size() > kHistoryColumns) history_.pop_front();
        acc_scans_ = 0;
      }
    }
    scans_ += n;
    backlog_scans_ = backlog;
    next_column_ = scans_ / scans_per_column_;
    wake_pages_.notify_all();
    if (recorder_ && chunk.gap && !recorder_->gap(*chunk.gap)) record_failed();
    ScanRows r;
    r.first_scan = chunk.first_scan;
    r.scans = n;
    r.channels = static_cast<int>(ch);
    r.volts = v;
    r.rate = rate_;
    if (recorder_ && !recorder_->rows(r)) record_failed();
  }

  void record_failed() VTL_REQUIRES(data_mu_) {
    if (!recorder_) return;
    error_ = "recording stopped: " + std::string(std::strerror(recorder_->error()));
    close_recording_locked();
  }

  bool board_present() {
    vplat::MutexLock lock(data_mu_);
    return board_present_;
  }

  void idle_wait(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(wait_mu_);
    wake_.wait_for(lock, d,
                   [&] { return quit_.load() || want_running_.load() != running_.load(); });
  }

  // The device path of the board's number in the last enumeration.
  std::string device_path() VTL_REQUIRES(board_mu_) {
    s16 count = 0, id = 0;
    char path[261] = {};
    if (board_->driver().x().Get_devices(&count, path, &id, board_->board_type(),
                                         board_->number()) != 0)
      return {};
    return path;
  }

  // The board answers again: enumerated afresh (a replugged board is found
  // only so), it must be the same device, since an enumeration while it was
  // away may have given its number to another board; then read once.
  bool recover() VTL_EXCLUDES(board_mu_) {
    vplat::MutexLock lock(board_mu_);
    try {
      board_->reset(false);
      if (device_path() != device_path_) return false;
      (void)board_->read(range_.first);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  void acquisition_loop() {
    std::vector<float> buf(size_t(range_.count) * std::max<uint32_t>(rate_ / 10, 1024));
    while (!quit_) {
      if (!board_present()) {
        if (!recover()) {
          idle_wait(kRecoveryPeriod);
          continue;
        }
        vplat::MutexLock lock(data_mu_);
        board_present_ = true;
        error_ = "the board is back";
      }
      if (!want_running_) {
        idle_wait(std::chrono::milliseconds(200));
        continue;
      }
      run_once(buf);
    }
  }

  // One acquisition, from start to stop or failure.
  void run_once(std::vector<float>& buf) VTL_EXCLUDES(board_mu_) {
    std::array<u16, 16> gains{};
    std::unique_ptr<vclient::Stream> stream;
    std::string refused;
    {
      vplat::MutexLock lock(board_mu_);
      try {
        stream = std::make_unique<vclient::Stream>(*board_, vclient::ChannelRange{range_}, gains,
                                                   rate_, std::nullopt);
        running_ = true;
      } catch (const std::exception& e) {
        refused = std::string("vantrel: ") + e.what();
      }
    }
    if (!stream) {
      set_error(refused);
      lost_or_refused();
      return;
    }
    new_epoch();
    set_error("");
    const uint64_t max_scans = buf.size() / range_.count;
    try {
      while (!quit_ && want_running_) {
        vclient::Chunk chunk;
        const uint64_t n = stream->read(buf.data(), max_scans, 50, &chunk);
        if (n > 0) take(buf.data(), chunk, stream->backlog() / range_.count);
        if (stream->ended()) break;
      }
      stream->stop();
    } catch (const std::exception& e) {
      set_error(std::string("vantrel: ") + e.what());
      stream->stop();
      lost_or_refused();
    }
    vplat::MutexLock lock(board_mu_);
    stream.reset();
    running_ = false;
  }

  // After a failed call: a board that no longer answers is looked for again.
  void lost_or_refused() VTL_EXCLUDES(board_mu_) {
    bool present = false;
    {
      vplat::MutexLock lock(board_mu_);
      running_ = false;
      try {
        (void)board_->read(range_.first);
        present = true;
      } catch (const std::exception&) {
      }
    }
    if (!present) {
      vplat::MutexLock lock(data_mu_);
      board_present_ = false;
      error_ += " (the board does not answer: looking for it again every second)";
    }
    idle_wait(kRecoveryPeriod);
  }

  Common common_;
  vclient::ChannelRange range_;
  uint32_t rate_;
  std::string record_dir_;
  uint32_t scans_per_column_;

  vplat::Mutex board_mu_;  // the board's single calls and the stream's start
  std::unique_ptr<vclient::Board> board_ VTL_GUARDED_BY(board_mu_);
  json identity_ VTL_GUARDED_BY(board_mu_);
  std::string device_path_ VTL_GUARDED_BY(board_mu_);
  std::atomic<bool> running_{false}, want_running_{false}, quit_{false};

  vplat::Mutex data_mu_;
  std::deque<Column> history_ VTL_GUARDED_BY(data_mu_);
  std::vector<float> acc_ VTL_GUARDED_BY(data_mu_);
  uint32_t acc_scans_ VTL_GUARDED_BY(data_mu_) = 0;
  uint64_t scans_ VTL_GUARDED_BY(data_mu_) = 0;
  uint64_t backlog_scans_ VTL_GUARDED_BY(data_mu_) = 0;
  uint64_t epoch_ VTL_GUARDED_BY(data_mu_) = 0;
  bool board_present_ VTL_GUARDED_BY(data_mu_) = true;
  std::string error_ VTL_GUARDED_BY(data_mu_);
  std::unique_ptr<CsvWriter> recorder_ VTL_GUARDED_BY(data_mu_);
  int record_fd_ VTL_GUARDED_BY(data_mu_) = -1;
  std::string record_name_ VTL_GUARDED_BY(data_mu_);

  // Wake-ups only; the values they announce are read under data_mu_.
  std::mutex wait_mu_;
  std::condition_variable wake_, wake_pages_;
  std::atomic<uint64_t> epoch_seen_{0}, next_column_{0};

  std::thread worker_;
};

// ---------------------------------------------------------------- the server

int number_param(const httplib::Request& req, const char* name, int fallback) {
  if (!req.has_param(name)) return fallback;
  std::string why;
  const auto v = parse_integer(req.get_param_value(name), -1000000, 1000000, &why);
  return v ? static_cast<int>(*v) : fallback;
}

void reply(httplib::Response& res, const json& j) {
  res.status = j.contains("error") ? 409 : 200;
  res.set_content(j.dump(), "application/json");
}

// The JSON body of a POST, or null.
json body_of(const httplib::Request& req) {
  json j = json::parse(req.body, nullptr, false);
  return j.is_discarded() || !j.is_object() ? json() : j;
}

void serve_asset(httplib::Server& svr, const char* path, std::string_view data, const char* type) {
  svr.Get(path, [data, type](const httplib::Request&, httplib::Response& res) {
    res.set_content(data.data(), data.size(), type);
    res.set_header("Cache-Control", "no-store");
  });
}

void add_routes(httplib::Server& svr, View& view, const std::string& token, int listen_port) {
  const std::string hosts[] = {"127.0.0.1:" + std::to_string(listen_port),
                               "localhost:" + std::to_string(listen_port)};
  // Every request carries the token and names this server as its host (a
  // page of another site cannot reach it through a name that resolves to
  // 127.0.0.1).
  svr.set_pre_routing_handler([token, hosts](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    const bool host_ok = host == hosts[0] || host == hosts[1];
    const std::string given = req.has_param("token") ? req.get_param_value("token")
                                                     : req.get_header_value("X-Vantrel-Token");
    if (host_ok && same_token(given, token)) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    res.set_content("forbidden: the address printed by vantrel view carries the token\n",
                    "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  svr.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
  });

  // The page's own links carry the token: written in before it is served.
  std::string page(view_asset(Asset::kPage));
  for (size_t at = page.find("?TOKEN"); at != std::string::npos; at = page.find("?TOKEN", at))
    page.replace(at, 6, "?token=" + token);
  svr.Get("/", [page](const httplib::Request&, httplib::Response& res) {
    res.set_content(page, "text/html; charset=utf-8");
    res.set_header("Cache-Control", "no-store");
  });
  serve_asset(svr, "/dygraph.min.js", view_asset(Asset::kDygraphJs), "text/javascript");
  serve_asset(svr, "/dygraph.min.css", view_asset(Asset::kDygraphCss), "text/css");
  serve_asset(svr, "/dygraph-licence.txt", view_asset(Asset::kDygraphLicence),
              "text/plain; charset=utf-8");

  svr.Get("/api/info",
          [&view](const httplib::Request&, httplib::Response& res) { reply(res, view.info()); });
  svr.Get("/api/state",
          [&view](const httplib::Request&, httplib::Response& res) { reply(res, view.state()); });
  svr.Get("/api/stream", [&view](const httplib::Request&, httplib::Response& res) {
    auto epoch = std::make_shared<uint64_t>(~0ull);
    auto next = std::make_shared<uint64_t>(0);
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream", [&view, epoch, next](size_t, httplib::DataSink& sink) {
          if (view.quitting()) return false;
          const std::string event = "data: " + view.columns_since(*epoch, *next).dump() + "\n\n";
          if (!sink.write(event.data(), event.size())) return false;
          view.wait_for_data(*epoch, *next);
          return !view.quitting();
        });
  });
  svr.Post("/api/acquisition", [&view](const httplib::Request& req, httplib::Response& res) {
    const json b = body_of(req);
    if (!b.contains("running") || !b["running"].is_boolean())
      return reply(res, json{{"error", "give {\"running\": true|false}"}});
    view.set_running(b["running"].get<bool>());
    reply(res, view.state());
  });
  svr.Post("/api/record", [&view](const httplib::Request& req, httplib::Response& res) {
    const json b = body_of(req);
    if (!b.contains("on") || !b["on"].is_boolean())
      return reply(res, json{{"error", "give {\"on\": true|false}"}});
    reply(res, b["on"].get<bool>() ? view.start_recording() : view.stop_recording());
  });

  // The test panel: single calls, each checked by the driver as the tool's are.
  svr.Get("/api/read", [&view](const httplib::Request& req, httplib::Response& res) {
    const int ch = number_param(req, "channel", -1), gain = number_param(req, "gain", 0);
    reply(res, view.panel_call([&](const vclient::Board& b) {
      if (ch < 0 || ch > 0xFFFF || gain < 0 || gain > 0xFFFF)
        return json{{"error", "give channel and gain as numbers"}};
      return json{{"channel", ch}, {"volts", b.read(u16(ch), u16(gain))}};
    }));
  });
  svr.Post("/api/write", [&view](const httplib::Request& req, httplib::Response& res) {
    const json body = body_of(req);
    reply(res, view.panel_call([&](const vclient::Board& b) {
      if (!body.contains("channel") || !body["channel"].is_number_unsigned() ||
          !body.contains("volts") || !body["volts"].is_number() ||
          !std::isfinite(body["volts"].get<double>()) || body["channel"].get<uint64_t>() > 0xFFFF)
        return json{{"error", "give channel and volts as numbers"}};
      b.write(body["channel"].get<u16>(), body["volts"].get<float>());
      return json{{"channel", body["channel"]}, {"volts", body["volts"]}};
    }));
  });
  svr.Get("/api/port", [&view](const httplib::Request& req, httplib::Response& res) {
    const int port = number_param(req, "port", 0);
    reply(res, view.panel_call([&](const vclient::Board& b) {
      if (port < 0 || port > 0xFFFF) return json{{"error", "give the port as a number"}};
      return json{{"port", port}, {"value", b.port_read(u16(port))}};
    }));
  });
  svr.Post("/api/port", [&view](const httplib::Request& req, httplib::Response& res) {
    const json body = body_of(req);
    reply(res, view.panel_call([&](const vclient::Board& b) {
      if (!body.contains("port") || !body["port"].is_number_unsigned() || !body.contains("value") ||
          !body["value"].is_number_unsigned() || body["port"].get<uint64_t>() > 0xFFFF ||
          body["value"].get<uint64_t>() > 0xFFFF)
        return json{{"error", "give port and value as numbers 0-65535"}};
      // The value written: reading the port gives its inputs, not what was set.
      b.port_write(body["port"].get<u16>(), body["value"].get<u16>());
      return json{{"port", body["port"]}, {"value", body["value"]}};
    }));
  });
  svr.Get("/api/counter", [&view](const httplib::Request& req, httplib::Response& res) {
    const int counter = number_param(req, "counter", 0);
    reply(res, view.panel_call([&](const vclient::Board& b) {
      if (counter < 0 || counter > 0xFFFF) return json{{"error", "give the counter as a number"}};
      return json{{"counter", counter}, {"value", b.counter_read(u16(counter))}};
    }));
  });
}

// The user's browser on `url`, without a shell in the way.
void open_browser(const std::string& url) {
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
      0)
    std::cerr << "vantrel view: cannot start xdg-open; open the address by hand\n";
}

}  // namespace

int cmd_view(const Common& c, const ViewArgs& a) {
  const ProfileLimits& lim = limits_for(c);
  std::string why;
  const auto span = parse_channel_range(a.channels, &why);
  if (!span) usage_error("--channels: " + why);
  if (span->first < 0 || span->last >= lim.ad_channels || span->last < span->first ||
      span->last - span->first + 1 > 16)
    refuse(vtl::status::kBadChannel,
           "channels " + a.channels + " out of range 0-" + std::to_string(lim.ad_channels - 1));
  const int64_t count = span->last - span->first + 1;
  if (a.rate < lim.scan_min_hz || a.rate * count > lim.scan_max_aggregate)
    refuse(vtl::status::kBadFrequency, "rate " + std::to_string(a.rate) + " Hz out of range " +
                                           std::to_string(lim.scan_min_hz) + "-" +
                                           std::to_string(lim.scan_max_aggregate / count) +
                                           " Hz for " + std::to_string(count) + " channel" +
                                           (count == 1 ? "" : "s"));
  if (a.port < 0 || a.port > 65535) usage_error("--port: out of range 0-65535");
  struct stat st {};
  if (::stat(a.record_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    usage_error("--record-dir: " + a.record_dir + " is not a folder");

  // SIGINT and SIGTERM reach one thread that stops the server; blocked
  // before any thread starts, so that every thread inherits the mask.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  // Other programs may use the board while the scope is stopped.
  vclient::set_lock_per_call(true);
  View view(c, *span, static_cast<uint32_t>(a.rate), a.record_dir);
  try {
    view.open_board();
  } catch (const vclient::BoardError& e) {
    fail(e.what());
  }

  httplib::Server svr;
  // Enough threads for many pages at once: each open page holds one.
  svr.new_task_queue = [] { return new httplib::ThreadPool(64); };
  int port = static_cast<int>(a.port);
  if (port == 0) {
    port = svr.bind_to_any_port("127.0.0.1");
  } else if (!svr.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) fail("cannot listen on 127.0.0.1:" + std::to_string(a.port));
  const std::string token = usbkit::wire::random_hex(32);  // 128 bits
  if (token.empty()) fail("cannot read the system's random source for the page's token");
  add_routes(svr, view, token, port);

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/?token=" + token;
  std::cout << url << std::endl;
  if (a.open) open_browser(url);

  view.start_thread(a.start);
  std::atomic<int> signal_seen{0};
  std::thread stopper([&] {
    int sig = 0;
    if (sigwait(&stops, &sig) == 0) signal_seen = sig;
    svr.stop();
  });
  svr.listen_after_bind();
  view.shut_down();
  // The stopper waits for a signal: send it one if the server ended by itself.
  const int sig = signal_seen.load();
  if (sig == 0) pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return sig != 0 ? 128 + sig : 0;
}

}  // namespace tool
