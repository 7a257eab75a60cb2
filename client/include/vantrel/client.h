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
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <vantrel/driver.h>
#include <vantrel/platform/platform.h>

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

// A background scan of one board, drained in whole scans. Ends after
// `scans` scans, or for an open stream after the most the sample ring takes
// (kOpenStreamRingBytes), or at stop().
class Stream {
 public:
  static constexpr uint64_t kOpenStreamRingBytes = 256ull << 20;
  // Starts the scan; throws BoardError.
  Stream(const Board& board, ChannelRange range, const std::array<u16, 16>& gains, uint32_t rate,
         std::optional<uint64_t> scans);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Up to `max_scans` whole scans into `out` (max_scans * channels floats),
  // waiting at most `timeout_ms` (-1: no wait). Returns the scans delivered.
  // Throws BoardError when the acquisition ended with an error.
  uint64_t read(float* out, uint64_t max_scans, int32_t timeout_ms);
  // Hands samples back (an interrupted caller's): the next read starts with them.
  void unread(const float* samples, uint64_t count);
  uint64_t available_scans();  // waiting (whole scans)
  bool ended() const;          // no further scan will come
  void stop();                 // idempotent
  uint64_t scans_delivered() const { return (delivered_ - pending_.size()) / range_.count; }
  std::optional<uint64_t> scans_total() const { return total_; }
  u16 channels() const { return range_.count; }

 private:
  void finish(s16 status);
  const Board& board_;
  ChannelRange range_;
  std::array<u16, 16> gains_;
  uint32_t rate_;
  std::optional<uint64_t> total_;
  uint64_t board_scans_ = 0;
  uint64_t delivered_ = 0;      // samples taken from the ring
  std::vector<float> pending_;  // taken from the ring, not yet handed out
  s16 pending_error_ = 0;
  bool ended_ = false;
  bool stopped_ = false;
};

}  // namespace vclient
