// Board simulator: virtual boards of any profile that the USB kit finds as
// present devices. Hosted in-process by tests (Simulator::start) or run as
// the vantrel-sim daemon; both are driven through this control API (the
// daemon through `vantrel-sim ctl ...`, see Client).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vsim {

// A board model: the index of its description (vantrel/common/profiles.h).
// The named values are those of the four first models; any other index the
// descriptions hold is a profile too, reached through profile_from_name.
enum class Profile : uint8_t { Tavix, Korvel, Lundra, Pimsa };
std::optional<Profile> profile_from_name(const std::string& name);  // "tavix", ...
const char* profile_name(Profile p);
uint16_t board_type_of(Profile p);         // 300, 513, 512, 91
const char* interface_guid_of(Profile p);  // the profile's interface GUID
uint16_t usb_vendor_of(Profile p);         // the USB IDs its board shows
uint16_t usb_product_of(Profile p);
// Every profile, in the order of the descriptions.
std::vector<Profile> all_profiles();
// "tavix, korvel, lundra or pimsa", for messages.
std::string profile_choice();
// Analog positions a board of the profile samples (channels 0..n-1): its
// inputs, and the extra positions of a multi-position scan.
int signal_channels_of(Profile p);

struct BoardSpec {
  Profile profile = Profile::Tavix;
  bool full_speed = false;  // 64-byte bulk packets instead of 512
  uint8_t firmware_revision = 20;
  uint16_t board_id = 0;  // identifier kept in non-volatile memory
  std::string serial;     // names the board's memory file; generated when empty
};

struct Signal {
  enum class Kind { Constant, Sine, Square, Ramp, Noise, Loopback };
  Kind kind = Kind::Constant;
  double amplitude = 0.0;  // volts (peak)
  double offset = 0.0;     // volts; the value of a Constant
  double frequency = 1.0;  // Hz
  int loop_output = 0;     // Loopback: analog output 0 or 1
};

enum class AbortReaction { ZeroLength, ShortTransfer, Silence };

enum class Fault {
  None,
  NoReply,      // the next reply on bulk IN is never sent
  ShortReply,   // the next reply loses its last byte
  LongReply,    // the next reply gets an extra byte
  StallIn,      // bulk IN halts until a pipe reset
  StallOut,     // bulk OUT halts until a pipe reset
  ErrorStatus,  // the next status word is replaced by `fault_status`
  SlowReply,    // replies are delayed by `delay_ms`
  PortDrop,     // every pending and future transfer fails until replug
};

struct FaultSpec {
  Fault fault = Fault::None;
  uint16_t status = 10;   // ErrorStatus
  uint32_t delay_ms = 0;  // SlowReply
  int count = 1;          // how many replies the fault applies to (-1 = until cleared)
};

// Liberties a real board's firmware may take that the model does not, for
// tests of how the host copes. All off: the model as it is.
struct Quirks {
  bool keeps_unread = false;        // a command keeps what the host left unread on bulk IN
  bool keeps_the_tail = false;      // a scan's short last transfer never goes out
  uint32_t scans_times = 1;         // a scan streams this many times the scans asked (1-16)
  bool takes_any_bulk_out = false;  // bulk OUT data are taken, expected by the model or not
};
constexpr uint32_t kMaxScansTimes = 16;

// One control request that reached the board, or a block of bulk OUT data.
struct LogEntry {
  enum class Kind { Control, BulkOut };
  Kind kind = Kind::Control;
  uint8_t request_type = 0;  // setup byte 0
  uint8_t request = 0;       // 0xB0 command block, 0xB1 abort request, 0 GET_STATUS, ...
  uint16_t value = 0, index = 0;
  std::vector<uint8_t> data;  // command block (60 bytes) or bulk OUT bytes
  uint64_t time_us = 0;       // since the simulator started
  uint16_t command() const { return data.size() >= 2 ? uint16_t(data[0] << 8 | data[1]) : 0xFFFF; }
};

struct BoardInfo {
  int id = 0;  // simulator board id (stable, not the driver's board number)
  BoardSpec spec;
  std::string path;  // device path the kit reports
  bool present = true;
};

// The control operations, the same for an in-process simulator and a daemon.
class Control {
 public:
  virtual ~Control() = default;
  virtual int add_board(const BoardSpec& spec) = 0;  // returns the board id, -1 on failure
  virtual bool unplug(int board) = 0;
  virtual bool replug(int board) = 0;
  virtual std::vector<BoardInfo> list() = 0;  // in device enumeration order per GUID
  virtual bool set_signal(int board, int channel, const Signal& s) = 0;
  virtual bool set_digital_inputs(int board, int port, uint16_t value) = 0;
  virtual bool set_trigger_line(int board, bool high) = 0;
  virtual bool set_firmware_revision(int board, uint8_t rev) = 0;
  virtual bool set_abort_reaction(int board, AbortReaction r) = 0;
  virtual bool inject_fault(int board, const FaultSpec& f) = 0;
  virtual bool clear_faults(int board) = 0;
  virtual bool set_unpaced(int board, bool unpaced) = 0;  // stream scans as fast as the host reads
  // Replaces the board's quirks; refused when scans_times is not 1-16.
  virtual bool set_quirks(int board, const Quirks& q) = 0;
  // Transport tests and benchmarks: bulk IN of the board streams a 16-bit
  // little-endian counter as fast as the host reads, beside the firmware.
  virtual bool set_raw_stream(int board, bool on) = 0;
  virtual std::vector<LogEntry> log(int board) = 0;
  virtual bool clear_log(int board) = 0;
  // Last value written to analog output 0/1 (raw code as received), digital
  // output port value, and the recorded generator/counter settings as words.
  virtual std::optional<uint16_t> analog_output(int board, int channel) = 0;
  virtual std::optional<uint16_t> digital_output(int board, int port) = 0;
};

class Firmware;  // sim/src/firmware.h
class Bus;
using FirmwareFactory = std::function<std::unique_ptr<Firmware>(
    const BoardSpec& spec, const std::string& state_file, Bus& bus)>;

struct Options {
  std::string runtime_dir;   // empty: vplat::runtime_dir() (honours VANTREL_NAMESPACE)
  std::string state_dir;     // non-volatile memory files; empty: <runtime_dir>/state
  FirmwareFactory firmware;  // empty: the board model; tests may script their own
  // Not empty: every board also listens on 127.0.0.1, for programs without
  // Unix-domain sockets (Windows ones under Wine). Its port files and the
  // token a client sends first go into this folder (a Wine prefix's
  // %LOCALAPPDATA%\vantrel[-<namespace>], say), which is made private.
  std::string tcp_dir;
};

class Simulator : public Control {
 public:
  // Serves the boards from this process on background threads until destroyed.
  // Null when the runtime folders or the I/O thread cannot be made, or the
  // user's runtime folder is refused (vplat::last_error() says why).
  static std::unique_ptr<Simulator> start(const Options& o = {});
  // The folder the boards are served from (<it>/usb/<GUID>/...).
  virtual const std::string& runtime_dir() const = 0;
  // What loopback TCP clients send first; empty without Options::tcp_dir.
  virtual const std::string& tcp_token() const = 0;
};

// Talks to a running vantrel-sim daemon of the same runtime folder.
std::unique_ptr<Control> connect_daemon(const Options& o = {});

// The Control API over any carrier of the control text (`vantrel-sim ctl`'s
// words): `request` sends the words and gives the status (0 done, 1 refused,
// 2 usage, -1 no answer) with the output in *out. Windows programs reach the
// daemon's loopback control port with it.
using ControlRequest = std::function<int(const std::vector<std::string>&, std::string*)>;
std::unique_ptr<Control> connect_text(ControlRequest request);

// The daemon's loopback control port file in Options::tcp_dir, beside the
// token: a client sends the token, then one request line.
constexpr const char* kControlPortFile = "sim.ctl.port";

}  // namespace vsim
