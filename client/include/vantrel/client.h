// The driver libraries seen as an application sees them: loaded at run time
// by file name, exports bound by name, called through their C interface.
// Shared by the vantrel tool and the Python module: profile -> library,
// typed calls that throw BoardError, the board listing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <condition_variable>
#include <chrono>
#include <thread>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <vantrel/driver.h>
#include <vantrel/platform/platform.h>
#include <vantrel/platform/thread_safety.h>

namespace vclient {

struct ProfileInfo {
  const char* name;     // "tavix"
  uint16_t board_type;  // 300
};
const std::vector<ProfileInfo>& profiles();
const ProfileInfo* find_profile(const std::string& name);

using u16 = uint16_t;
using s16 = int16_t;

// Every export of the drivers' interface (vantrel/driver.h); null when the
// profile's library does not carry the export.
using Exports = vtl_driver_exports;

class Driver {
 public:
  // Loads the board type's library (libtavix.so) from the driver folders;
  // null with a message on failure.
  static std::unique_ptr<Driver> load(const ProfileInfo& p, std::string* error);
  const ProfileInfo& profile() const { return profile_; }
  const Exports& x() const { return x_; }
  const std::string& path() const { return module_->path(); }
  int board_count() const;
  // Unloads the library (its detach lets go of this process's boards); the
  // exports are gone after it.
  void unload();
  // Why the library could not attach its shared tables at load, as the
  // platform told it (a refused runtime folder or named object: which, whose,
  // the fix); empty when it attached or no reason was given.
  const std::string& attach_error() const { return attach_error_; }

 private:
  Driver(const ProfileInfo& p, std::unique_ptr<vplat::Module> m)
      : profile_(p), module_(std::move(m)) {}
  ProfileInfo profile_;
  std::unique_ptr<vplat::Module> module_;
  Exports x_{};
  std::string attach_error_;
};

// Where the driver libraries are: $VANTREL_DRIVER_DIR, else the folder of
// the program's own file and its ../lib, then the folder of the platform
// library (the drivers are installed beside it).
std::vector<std::string> driver_folders();

// ---------------------------------------------------------------- statuses
// The system's own message of a status, exactly as the table gives it.
std::string status_message(int16_t status);
// A short English summary of what a status means to the caller.
const char* status_summary(int16_t status);

// A non-zero status of a driver call. what(): "<call>: status N: <summary> (<text>)".
class BoardError : public std::runtime_error {
 public:
  BoardError(int16_t status, std::string call, std::string detail = {});
  int16_t status() const { return status_; }
  const std::string& text() const { return text_; }  // the system's message
  const std::string& call() const { return call_; }
  std::string summary() const;  // English

 private:
  int16_t status_;
  std::string text_, call_, detail_;
};
// Throws BoardError for a non-zero status.
void throw_on_error(int16_t status, const char* call);

// A library that cannot be loaded, or an export the profile lacks.
class DriverUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An export the profile's library does not carry.
class Unsupported : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The driver of a profile, loaded on first use and kept for the life of the
// process (drivers register the process in shared tables at load).
// Throws DriverUnavailable, std::invalid_argument for an unknown profile.
std::shared_ptr<const Driver> driver_for(const std::string& profile);
// The lock type of this process for every driver loaded by driver_for, now
// and later: per call, a board is let go at the end of each call (other
// processes may use it between calls); held (the drivers' default), the
// process keeps each board it used until it exits.
void set_lock_per_call(bool per_call);
// A process keeps the boards it claimed under the held lock until it lets go
// of their library, whatever its lock type later: per call again, every
// library that no Board uses is unloaded, so that its boards go free, and
// loaded anew at its next use. A library still in use lets go at
// Board destruction, once the last Board of it goes.
// Returns the profiles whose library is still in use.
std::vector<std::string> let_go_held_boards();
// Unloads every library that no Board uses, so that its next use loads it
// anew: the first process to attach enumerates the boards present then.
// Returns the profiles whose library is in use (and kept).
std::vector<std::string> reload_unused_drivers();

// ---------------------------------------------------------------- listing
struct BoardEntry {
  std::string profile;
  int number = 0;
  std::string path;
  std::optional<int> id;  // identifier kept by the board
  std::optional<int> firmware_revision;
  std::string speed;  // "high", "full" or "unknown"
  int library_revision = 0;
  std::optional<double> conversions_per_s;
  int16_t status = 0;  // the first failing call's status, 0 when all answered
};
// Every board of every profile whose library loads, in profile then board order.
// A library that loads but cannot attach has no boards; with `refused`, each
// such library adds "<profile>: <why>" there.
std::vector<BoardEntry> list_boards(std::vector<std::string>* refused = nullptr);

// ---------------------------------------------------------------- configuration
using ConfigValue = std::variant<int64_t, double, std::string, std::vector<int64_t>>;
struct ConfigField {
  std::string name;
  ConfigValue value;
};
inline constexpr size_t kConfigSize = vtl::conf::kSize;
// The configuration record field by field, in record order.
std::vector<ConfigField> config_fields(const uint8_t* record);

// The frequency Ginit makes for `requested` Hz (1 to 2 MHz): 4 MHz divided
// by the prescaler and the count it chooses.
double generator_frequency(uint32_t requested);

// ---------------------------------------------------------------- blocking calls
// Runs `call` on a worker thread and polls `interrupted` every 20 ms; the
// first true answer becomes an F10 press, which the driver's wait step turns
// into an abort at its next block (status -3). `tick` runs at each poll.
s16 run_interruptible(const std::function<s16()>& call, const std::function<bool()>& interrupted,
                      const std::function<void()>& tick = {});

// ---------------------------------------------------------------- a board
struct ChannelRange {
  u16 first = 0;
  u16 count = 1;
};

// Above the profile's threshold of rate x channels samples/s, tavix, korvel
// and lundra amplify and convert every channel of a scan with gain entry 0.
// Mixed gains there would give volts that mean something else: they are
// refused (std::invalid_argument naming the rule). Equal gains go to entry 0
// too, so that a range that does not start at channel 0 keeps its gain.
void apply_scan_gain_rule(const ProfileInfo& profile, ChannelRange range,
                          std::array<u16, 16>& gains, uint32_t rate);

class Board {
 public:
  // Throws BoardError(50) when the board number names no present board.
  Board(const std::string& profile, int number);
  const Driver& driver() const { return *driver_; }
  const std::shared_ptr<const Driver>& driver_ptr() const { return driver_; }
  const ProfileInfo& profile() const { return driver_->profile(); }
  u16 number() const { return number_; }
  u16 board_type() const { return driver_->profile().board_type; }

  std::array<uint8_t, kConfigSize> config() const;
  int analog_inputs() const;      // channels of the single-ended inputs
  int highest_gain_code() const;  // 3, pimsa 7
  int digital_ports() const;

  float read(u16 channel, u16 gain = 0, u16 mode = 0) const;
  u16 read_raw(u16 channel, u16 gain = 0, u16 mode = 0) const;
  void write(u16 channel, float volts) const;
  void write_raw(u16 channel, u16 code) const;
  u16 port_read(u16 port) const;
  void port_write(u16 port, u16 value) const;
  bool line_read(u16 line, u16 port) const;
  void line_write(u16 line, bool level, u16 port) const;
  void counter_config(u16 config, u16 counter = 0) const;
  uint32_t counter_read(u16 counter = 0) const;
  void counter_stop(u16 counter = 0) const;
  // Returns the frequency the board makes: 4 MHz over the driver's two
  // integer dividers for `frequency`.
  double generator(uint32_t frequency, u16 generator = 0, u16 mode = 0) const;
  void synth_start(u16 channel, uint32_t frequency, u16 mode, u16 clock_select, u16 aux) const;
  void synth_stop(u16 channel) const;
  u16 id() const;
  void set_id(u16 id) const;
  u16 user_read(u16 address) const;
  void user_write(u16 address, u16 value) const;
  u16 sensor_read(u16 sensor, u16 index) const;
  void sensor_write(u16 sensor, u16 index, u16 value) const;
  int firmware_revision() const;
  void reset(bool keep_numbering) const;

  // Blocking scan into `out` (scans rows of range.count values); the raw
  // status (-3 after an interrupt, -1 after Escape). Nothing thrown.
  // `extra_mode`: trigger bits added to the scan's mode word.
  s16 scan(ChannelRange range, const std::array<u16, 16>& gains, uint32_t rate, uint32_t scans,
           float* out, const std::function<bool()>& interrupted, u16 extra_mode = 0) const;
  // Plays `points` rows of `count` volts on outputs first..first+count-1
  // at `rate` Hz, blocking; the raw status (-3 after an interrupt).
  s16 write_scan(u16 first, u16 count, const float* volts, uint32_t points, uint32_t rate,
                 const std::function<bool()>& interrupted) const;
  // The analog trigger's channel and level (volts), for this process.
  void set_analog_trigger(u16 channel, float level) const;
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

 private:
  const void* need(const void* fn, const char* name) const;
  std::shared_ptr<const Driver> driver_;
  u16 number_;
};

// ---------------------------------------------------------------- streams
// A chain boundary: the board scan that delivered the scans before `scan`
// ended and a new one started. The board's clock restarts there, so the
// time between the two is known only from the host's clock.
struct Gap {
  uint64_t scan = 0;    // first scan of the new board scan
  double utc = 0;       // host time (POSIX seconds, UTC) at which it started
  double t_s = 0;       // that time, in seconds since the stream's start
  double missed_s = 0;  // host-clock estimate of the time without scans
};

// What one read handed out.
struct Chunk {
  uint64_t first_scan = 0;  // index of its first scan in the stream
  uint64_t scans = 0;
  std::optional<Gap> gap;  // set when its first scan opens a new board scan
};

struct StreamOptions {
  std::optional<uint64_t> scans;  // none: until stop()
  // One blocking driver call for the whole acquisition, when it is finite and
  // its buffer fits kBlockingLimitBytes; otherwise the background path.
  bool blocking = false;
  bool raw = false;  // codes (read(u16*)) instead of volts (read(float*))
  // Samples allowed to wait unread; beyond, the stream fails (status 24).
  // 0: $VANTREL_MAX_BACKLOG, else kDefaultBacklogSamples.
  uint64_t max_backlog = 0;
  // Scans per board scan; 0: the largest the driver's ring takes, or
  // $VANTREL_CHAIN_SCANS (tests use it to cross boundaries quickly).
  uint64_t chain_scans = 0;
  u16 priority = 1;
  u16 extra_mode = 0;  // trigger bits, added to the scan's mode word
};

// An acquisition of one board, as long as asked: one board scan when it fits
// in one, else board scans chained back to back, each boundary reported
// (gaps(), Chunk::gap). Reads never straddle a boundary. read(), stop(),
// ended() and the accessors may be called from different threads; reads are
// served one at a time, and stop() ends a waiting read with what it had.
class Stream {
 public:
  static constexpr uint64_t kDefaultBacklogSamples = 1ull << 23;  // 16 MiB of ring
  static constexpr uint64_t kBlockingLimitBytes = 16ull << 20;
  // Samples a board scan holds at most (its ring is 2 bytes a sample, 32-bit).
  static constexpr uint64_t kMaxBoardScanSamples = 0xFFFFFFFFull / 2;
  static constexpr uint64_t kTransferSamples = 1024;  // the board sends 2048-byte transfers

  // Starts the acquisition; throws BoardError, std::invalid_argument.
  Stream(const Board& board, ChannelRange range, const std::array<u16, 16>& gains, uint32_t rate,
         const StreamOptions& options);
  Stream(const Board& board, ChannelRange range, const std::array<u16, 16>& gains, uint32_t rate,
         std::optional<uint64_t> scans);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Up to `max_scans` whole scans into `out` (max_scans * channels values),
  // waiting at most `timeout_ms` (<= 0: only what has come). Returns the
  // scans delivered, 0 once ended. After a failure, the scans that came
  // before it are handed out first; then every read throws BoardError.
  uint64_t read(float* out, uint64_t max_scans, int32_t timeout_ms, Chunk* chunk = nullptr);
  uint64_t read(u16* out, uint64_t max_scans, int32_t timeout_ms, Chunk* chunk = nullptr);
  // Hands volts back (an interrupted caller's): the next read starts with them.
  void unread(const float* samples, uint64_t count);
  uint64_t available_scans();  // waiting (whole scans)
  bool ended() const;          // no further scan will come
  // Ends the acquisition; idempotent. Safe during a read in another thread,
  // which then returns with what it had. Samples not yet read are dropped,
  // unless `keep`: then what has come (what the ring holds, what a blocking
  // call has placed) is still handed out, and the stop waits for a running
  // read to return.
  void stop(bool keep = false);
  uint64_t scans_delivered() const;
  std::optional<uint64_t> scans_total() const { return total_; }
  u16 channels() const { return range_.count; }
  double rate() const { return rate_; }
  double start_utc() const { return start_utc_; }  // when the first board scan started
  // Seconds from the start to scan `scan`: the board's clock within a board
  // scan, the host's clock for where each board scan began.
  double time_of(uint64_t scan) const;
  std::vector<Gap> gaps() const;
  uint64_t max_backlog() const { return max_backlog_; }  // samples
  uint64_t highest_backlog() const;                      // samples seen waiting, at most
  uint64_t backlog() const;                              // samples waiting at the last read
  // How long the first sample of a transfer waits for the transfer to fill.
  double latency_s() const { return double(kTransferSamples) / (rate_ * range_.count); }
  bool blocking() const { return blocking_; }
  s16 error() const;  // the status the acquisition failed with, 0 while none
  std::string error_detail() const;

 private:
  struct Link {
    uint64_t first_scan, scans;
    double t0;  // seconds since the start, host clock
  };
  template <class T>
  uint64_t read_samples(T* out, uint64_t max_scans, int32_t timeout_ms, Chunk* chunk);
  template <class T>
  uint32_t take_from_ring(T* out, uint32_t count, int32_t timeout_ms, s16* status);
  template <class T>
  void drain_ring() VTL_REQUIRES(read_mu_);
  template <class T>
  uint64_t take_from_block(T* out, uint64_t want, int32_t timeout_ms);
  void start_link() VTL_REQUIRES(mu_);
  void run_blocking();
  void watch_backlog();
  // True (and the stream failed) when `waiting` samples exceed max_backlog.
  bool overrun(uint64_t waiting) VTL_REQUIRES(mu_);
  void fail(s16 status, std::string detail = {}) VTL_REQUIRES(mu_);
  [[noreturn]] void throw_error() const VTL_REQUIRES(mu_);
  void stop_board() VTL_REQUIRES(mu_);
  uint64_t unread_samples() const VTL_REQUIRES(mu_);  // taken or filled, not handed out
  const Link& link_of(uint64_t scan) const VTL_REQUIRES(mu_);

  std::shared_ptr<const Driver> driver_;  // the Board may go before its stream
  u16 board_type_, board_number_;
  ChannelRange range_;
  std::array<u16, 16> gains_;
  uint32_t frequency_;
  double rate_;
  std::optional<uint64_t> total_;
  uint64_t chain_scans_ = 0, shortest_scans_ = 1;
  uint64_t max_backlog_ = 0;
  bool raw_ = false, blocking_ = false;
  u16 mode_ = 0, priority_ = 1;
  double start_utc_ = 0;
  std::chrono::steady_clock::time_point start_;

  vplat::Mutex read_mu_;  // one read at a time
  mutable vplat::Mutex mu_;
  std::condition_variable_any block_cv_;
  std::vector<Link> links_ VTL_GUARDED_BY(mu_);
  uint64_t taken_ VTL_GUARDED_BY(mu_) = 0;          // samples taken from the board
  uint64_t handed_ VTL_GUARDED_BY(mu_) = 0;         // samples handed out
  std::vector<float> pending_ VTL_GUARDED_BY(mu_);  // taken, not handed out (volts)
  std::vector<u16> pending_codes_ VTL_GUARDED_BY(mu_);
  s16 error_ VTL_GUARDED_BY(mu_) = 0;
  std::string error_detail_ VTL_GUARDED_BY(mu_);
  bool stopped_ VTL_GUARDED_BY(mu_) = false;
  bool keep_ VTL_GUARDED_BY(mu_) = false;  // stopped, what came still handed out
  bool board_stopped_ VTL_GUARDED_BY(mu_) = false;
  uint64_t highest_backlog_ VTL_GUARDED_BY(mu_) = 0;
  uint64_t backlog_ VTL_GUARDED_BY(mu_) = 0;
  // The blocking call: its buffer, and how much of it the driver has filled.
  std::vector<float> block_volts_;
  std::vector<u16> block_codes_;
  uint64_t block_filled_ VTL_GUARDED_BY(mu_) = 0;
  bool block_done_ VTL_GUARDED_BY(mu_) = false;
  std::thread block_thread_;
  // A reader away (a writer blocked on a full pipe) is caught by the watch
  // between reads, so the backlog stays bounded.
  bool reading_ VTL_GUARDED_BY(mu_) = false;
  bool closing_ VTL_GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point idle_since_ VTL_GUARDED_BY(mu_);
  std::condition_variable_any watch_cv_;
  std::thread watch_thread_;
};

}  // namespace vclient
