// Which USB devices are boards, on Linux: a small table binds a vendor and
// product ID (optionally one interface) to a board profile, as the
// per-profile interface GUID does on the original platform.
//
// Sources, read in this order; a later binding of the same VID:PID[:iface]
// replaces an earlier one:
//   1. built-in defaults (the simulator's boards, vendor ID f055)
//   2. the system file  <sysconfdir>/vantrel/boards.conf   (/etc by default)
//   3. the user's file  $XDG_CONFIG_HOME/vantrel/boards.conf (~/.config/...)
//   4. $VANTREL_BOARDS: lines separated by ';' or newlines
// Line format: `VID:PID[:IFACE] PROFILE`, VID and PID in hexadecimal (1 to 4
// digits), IFACE a decimal interface number, PROFILE the name of a profile
// (vantrel/common/profiles.h). '#' starts a comment; blank lines are ignored. A bad line
// is reported with its file and line and skipped. A file is read only when it is
// a regular file of at most kMaxFileBytes; another one is reported and skipped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <vantrel/usbkit_endpoints.h>

namespace usbkit::boards {

struct Binding {
  uint16_t vid = 0, pid = 0;
  int interface = -1;   // -1: the interface that carries bulk IN 0x86
  std::string profile;  // "tavix"
  std::string source;   // file name, "built-in" or "$VANTREL_BOARDS"
  int line = 0;
};

// A board table is a few lines: a larger file is no table (a log, a
// device), and is not read.
constexpr size_t kMaxFileBytes = size_t{1} << 20;
// The problems kept in a table; the others are only counted.
constexpr size_t kMaxProblems = 5;

struct Problem {
  std::string source;
  int line = 0;  // 0: the whole file
  std::string message;
  std::string text() const;  // "<source>:<line>: <message>", "<source>: <message>"
};

struct Table {
  std::vector<Binding> bindings;
  std::vector<Problem> problems;   // the first kMaxProblems
  size_t more_problems = 0;        // bad lines and files after those
  std::vector<std::string> files;  // the files read (present ones), in order
};

// Adds the bindings of `text` (from `source`) to `t`; bad lines become problems.
void parse(std::string_view text, const std::string& source, Table& t);

// Says the problems of `t` on standard error, each once in this process
// (every driver library loads the table), and the count of the others.
void report_problems(const Table& t);

// The built-in defaults alone.
Table builtin();
// The sources above, read now. Never fails: missing files are skipped.
Table load();
// Where the system and the user file are looked for.
std::string system_file();
std::string user_file();

// The binding of a device, or null. A binding with an interface number only
// matches that interface, and wins over a binding of the whole VID:PID;
// `interface` -1 asks for any binding of VID:PID.
const Binding* find(const Table& t, uint16_t vid, uint16_t pid, int interface = -1);

// Interface GUID of a profile name ("{E2FA...}"), empty when unknown.
std::string guid_of_profile(std::string_view profile);

// udev rules giving access to every bound device: to the user at the seat
// (uaccess), and to the members of `group` (machines without a seat). The
// group's rules stand in a file of their own: udev ignores a rule that
// names a group the machine does not have.
std::string udev_rules(const Table& t);
std::string udev_group_rules(const Table& t, std::string_view group);

// What `vantrel doctor` reports of the USB devices present (libusb backend).
struct DeviceReport {
  uint16_t vid = 0, pid = 0;
  uint8_t bus = 0, address = 0;
  std::string path;               // "usb:1-4.2"
  std::string node;               // "/dev/bus/usb/001/007"
  std::string speed;              // "high", "full", ...
  bool looks_like_board = false;  // vendor class with bulk IN 0x86 and bulk OUT 0x02
  std::string profile;            // bound profile, empty when the table binds none
  bool usable = false;            // this process may open it
  bool kernel_driver = false;     // a kernel driver holds the board's interface
  std::string problem;            // why not
};
// Every bound device and every device that looks like a board. Empty, with
// `error` set, when libusb cannot be used.
std::vector<DeviceReport> survey(std::string* error);
// Whether a simulator serves boards for this user and namespace.
bool simulator_serves();

}  // namespace usbkit::boards
