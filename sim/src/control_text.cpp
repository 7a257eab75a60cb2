/*
 * Turns the words of a control command into calls on a Control and the result into text, and reads
 * the text of two commands back into structures. execute() picks a row of kCommands, resolves the
 * board ID where the row asks for one, and passes a Call to the row's function, which checks its
 * own words. The printers and parsers mirror each other: run_list with parse_list, run_log with
 * parse_log, so a change of format has to be made on both sides. encode_request and decode_request
 * carry the words between a client and the daemon's control socket.
 */
#include "control_text.h"

#include <charconv>
#include <cstdio>
#include <optional>
#include <sstream>

namespace vsim::ctl {
namespace {

// Accepts a number only if the whole word is consumed and the value fits T, so the type of the
// caller's variable is the range check: "300" fails for a uint8_t and "12a" for any T. On failure
// *v can already hold a partial result ("12a" leaves 12).
template <class T>
bool num(const std::string& s, T* v) {
  int base = 10;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  // The prefix is skipped by hand because from_chars does not recognise it. A bare "0x" has only
  // two characters, so it is read as decimal, stops at the x and is refused.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    b += 2;
  }
  auto r = std::from_chars(b, e, *v, base);
  return r.ec == std::errc() && r.ptr == e && b != e;
}

bool real(const std::string& s, double* v) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty();
}

// Empty data become "-" so that the field is still a word; with nothing there, the `>> data` in
// parse_log would fail. Otherwise two digits per byte: {0x01, 0xff} gives "01ff".
std::string hex(const std::vector<uint8_t>& d) {
  if (d.empty()) return "-";
  std::string s;
  char b[3];
  for (uint8_t x : d) {
    std::snprintf(b, sizeof b, "%02x", x);
    s += b;
  }
  return s;
}

// Inverse of hex(). An odd length is refused up front, so the loop can take two characters at a
// time without running past the end. On a bad digit the bytes decoded before it stay in *out.
bool unhex(const std::string& s, std::vector<uint8_t>* out) {
  out->clear();
  if (s == "-") return true;
  if (s.size() % 2 != 0) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    uint8_t v;
    // The end pointer must be checked as well as the error code: for "1g" from_chars succeeds with
    // 1 after one character.
    auto r = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
    if (r.ec != std::errc() || r.ptr != s.data() + i + 2) return false;
    out->push_back(v);
  }
  return true;
}

// One row of a word table. The enumerators are stored as int so that a single lookup() serves
// three different enums; the caller casts back to the enum its table was built from.
struct Named {
  const char* name;
  int value;
};
constexpr Named kFaults[] = {{"none", int(Fault::None)},
                             {"no-reply", int(Fault::NoReply)},
                             {"short-reply", int(Fault::ShortReply)},
                             {"long-reply", int(Fault::LongReply)},
                             {"stall-in", int(Fault::StallIn)},
                             {"stall-out", int(Fault::StallOut)},
                             {"error-status", int(Fault::ErrorStatus)},
                             {"slow", int(Fault::SlowReply)},
                             {"port-drop", int(Fault::PortDrop)}};
constexpr Named kReactions[] = {{"zero", int(AbortReaction::ZeroLength)},
                                {"short", int(AbortReaction::ShortTransfer)},
                                {"silence", int(AbortReaction::Silence)}};
constexpr Named kSignals[] = {
    {"constant", int(Signal::Kind::Constant)}, {"sine", int(Signal::Kind::Sine)},
    {"square", int(Signal::Kind::Square)},     {"ramp", int(Signal::Kind::Ramp)},
    {"noise", int(Signal::Kind::Noise)},       {"loopback", int(Signal::Kind::Loopback)}};

// Exact, case-sensitive match. *v is left untouched when the word is not in the table, so callers
// use it only after a true result.
template <size_t N>
bool lookup(const Named (&t)[N], const std::string& s, int* v) {
  for (const auto& n : t)
    if (s == n.name) {
      *v = n.value;
      return true;
    }
  return false;
}

// Kept by hand, so it has to follow the code: the fault kinds repeat kFaults, 1-16 stands for the
// limit run_quirks takes from kMaxScansTimes, and each row of kCommands needs its line here.
const char* kHelp =
    "vantrel-sim ctl COMMAND ...\n"
    "  list                                  boards in enumeration order\n"
    "  add PROFILE[:N] [--full-speed] [--revision R] [--board-id ID] [--serial S]\n"
    "  unplug ID | replug ID\n"
    "  signal ID CHANNEL constant VOLTS\n"
    "  signal ID CHANNEL sine|square|ramp AMPLITUDE HZ [OFFSET]\n"
    "  signal ID CHANNEL noise AMPLITUDE [OFFSET]\n"
    "  signal ID CHANNEL loopback OUTPUT\n"
    "  din ID PORT VALUE                     digital inputs of a port\n"
    "  trigger ID high|low                   the trigger line\n"
    "  revision ID REV                       firmware revision\n"
    "  abort-reaction ID zero|short|silence  answer to the abort request\n"
    "  fault ID KIND [--count N] [--status S] [--delay MS]\n"
    "        KIND: no-reply short-reply long-reply stall-in stall-out error-status slow port-drop\n"
    "        --count: replies affected (-1 until cleared, default 1)\n"
    "  clear-faults ID\n"
    "  unpaced ID on|off                     scans as fast as the host reads\n"
    "  quirks ID [--keeps-unread] [--keeps-the-tail] [--scans-times N] [--takes-any-bulk-out]\n"
    "        what a real board's firmware may do and the model does not; none: the model\n"
    "        --keeps-unread: a command keeps what the host left unread on bulk IN\n"
    "        --keeps-the-tail: a scan's short last transfer never goes out\n"
    "        --scans-times N: a scan streams N times the scans asked (1-16)\n"
    "        --takes-any-bulk-out: bulk OUT data are taken, expected or not\n"
    "  raw-stream ID on|off                  bulk IN streams a 16-bit counter, beside the model\n"
    "  log ID [--clear]                      control requests and bulk OUT data received\n"
    "  clear-log ID\n"
    "  aout ID CHANNEL | dout ID PORT        last value written by the host\n";

}  // namespace

// The profile names are added at run time from all_profiles(), so a new profile shows up without
// touching kHelp.
std::string help() {
  std::string names;
  for (Profile p : all_profiles()) names += std::string(names.empty() ? "" : " ") + profile_name(p);
  return kHelp + ("PROFILE: " + names + ". IDs are the first column of list.\n");
}

// Meant to be called after parse_board_arg has refused the same word. It tests the profile again;
// if that is known, only the count can have been the reason.
std::string board_arg_error(const std::string& s) {
  size_t colon = s.find(':');
  if (!profile_from_name(s.substr(0, colon)))
    return "unknown profile '" + s.substr(0, colon) + "' (use " + profile_choice() + ")";
  return "bad board count in '" + s + "' (PROFILE or PROFILE:N, N 1-128)";
}

bool parse_board_arg(const std::string& s, Profile* p, int* count) {
  // Without a colon find() gives npos, and substr(0, npos) is the whole word, so "tavix" and
  // "tavix:3" take the same path.
  size_t colon = s.find(':');
  auto prof = profile_from_name(s.substr(0, colon));
  if (!prof) return false;
  *p = *prof;
  *count = 1;
  // A colon demands a count: "tavix:" hands num() an empty string and is refused. By now *p and
  // *count have been written, so they mean nothing to the caller after false.
  if (colon != std::string::npos &&
      (!num(s.substr(colon + 1), count) || *count < 1 || *count > 128))
    return false;
  return true;
}

namespace {

// One command being run: its words, the board it names, what it prints.
struct Call {
  Control& c;
  const std::vector<std::string>& a;
  // Written only by usage(), result() or a direct error message. Normal output gathers in `o`
  // first, so a command that fails halfway returns its message without the lines printed so far.
  std::string& out;
  std::ostringstream o;
  // Filled in by execute() for commands whose table row has names_board; list and add leave it at
  // -1.
  int id = -1;

  bool want(size_t n) const { return a.size() == n; }
  int usage(const std::string& why) {
    out = "vantrel-sim ctl: " + why + "\n" + "Try 'vantrel-sim ctl --help'.\n";
    return 2;
  }
  // Turns the outcome of a Control call into the exit status. Success publishes what was gathered
  // in `o`, which is empty for commands that only change a setting.
  int result(bool ok) {
    if (!ok) {
      out = "vantrel-sim ctl: refused (unknown board or value out of range)\n";
      return 1;
    }
    out = o.str();
    return 0;
  }
  int wrong_arguments() { return usage(a[0] + ": wrong arguments"); }
};

int run_list(Call& k) {
  // parse_list reads these fields by position, separated by spaces, and checks the "rev=",
  // "board-id=" and "serial=" prefixes. The int cast keeps a character-sized revision from being
  // printed as a character.
  for (const BoardInfo& b : k.c.list())
    k.o << b.id << ' ' << profile_name(b.spec.profile) << ' ' << b.path << ' '
        << (b.present ? "present" : "unplugged") << " rev=" << int(b.spec.firmware_revision)
        << (b.spec.full_speed ? " full-speed" : " high-speed") << " board-id=" << b.spec.board_id
        << " serial=" << b.spec.serial << '\n';
  return k.result(true);
}

int run_add(Call& k) {
  const auto& a = k.a;
  if (a.size() < 2) return k.usage("add: needs a PROFILE");
  BoardSpec spec;
  int count;
  if (!parse_board_arg(a[1], &spec.profile, &count))
    return k.usage("add: " + board_arg_error(a[1]));
  for (size_t i = 2; i < a.size(); ++i) {
    // Guards each a[i + 1] below. An option whose value is missing or does not parse falls through
    // the chain to "bad option". After a good value ++i skips it, so that it is not taken for an
    // option itself.
    bool more = i + 1 < a.size();
    if (a[i] == "--full-speed")
      spec.full_speed = true;
    else if (a[i] == "--revision" && more && num(a[i + 1], &spec.firmware_revision))
      ++i;
    else if (a[i] == "--board-id" && more && num(a[i + 1], &spec.board_id))
      ++i;
    else if (a[i] == "--serial" && more && count != 1)
      return k.usage("add: --serial names a single board; add " + a[1] +
                     " without it, or the boards one at a time");
    else if (a[i] == "--serial" && more)
      spec.serial = a[++i];
    else
      return k.usage("add: bad option '" + a[i] + "'");
  }
  // Each board gets the same spec, which is why --serial is refused above for a count other than
  // 1. The new IDs come out one per line, in the order the boards were added.
  for (int n = 0; n < count; ++n) {
    int nid = k.c.add_board(spec);
    if (nid < 0) return k.result(false);
    k.o << nid << '\n';
  }
  return k.result(true);
}

// The commands that take the board ID alone.
template <bool (Control::*op)(int)>
int run_on_board(Call& k) {
  // The two words are the command and the ID, which execute() has already parsed into k.id.
  return k.want(2) ? k.result((k.c.*op)(k.id)) : k.wrong_arguments();
}

int run_signal(Call& k) {
  const auto& a = k.a;
  if (a.size() < 4) return k.wrong_arguments();
  int ch, kind;
  if (!num(a[2], &ch) || !lookup(kSignals, a[3], &kind))
    return k.usage("signal: bad CHANNEL or kind");
  // Checked here, ahead of set_signal, to name the valid range instead of giving the general
  // refusal: a board with 8 channels reports "0-7". The status is 1, not 2, because the words are
  // well formed and only this board rules them out.
  for (const BoardInfo& b : k.c.list())
    if (b.id == k.id && (ch < 0 || ch >= signal_channels_of(b.spec.profile))) {
      k.out = "vantrel-sim ctl: signal: board " + std::to_string(k.id) + " (" +
              profile_name(b.spec.profile) + ") has channels 0-" +
              std::to_string(signal_channels_of(b.spec.profile) - 1) + ", not " +
              std::to_string(ch) + "\n";
      return 1;
    }
  Signal s;
  s.kind = static_cast<Signal::Kind>(kind);
  std::vector<double> v;
  // All remaining words must be numbers before their count is judged per kind. `signal 0 1 sine
  // 2.5 50` gives v = {2.5, 50}: amplitude 2.5, frequency 50, offset 0.
  for (size_t i = 4; i < a.size(); ++i) {
    double x;
    if (!real(a[i], &x)) return k.usage("signal: bad number '" + a[i] + "'");
    v.push_back(x);
  }
  switch (s.kind) {
    case Signal::Kind::Constant:
      if (v.size() != 1) return k.usage("signal constant: VOLTS");
      s.offset = v[0];
      break;
    case Signal::Kind::Noise:
      if (v.empty() || v.size() > 2) return k.usage("signal noise: AMPLITUDE [OFFSET]");
      s.amplitude = v[0];
      s.offset = v.size() > 1 ? v[1] : 0.0;
      break;
    case Signal::Kind::Loopback:
      // Only exactly 0 or 1 passes, so the cast to int below loses nothing; 0.5 is a usage error
      // rather than output 0.
      if (v.size() != 1 || (v[0] != 0 && v[0] != 1))
        return k.usage("signal loopback: OUTPUT 0 or 1");
      s.loop_output = static_cast<int>(v[0]);
      break;
    // Sine, square and ramp share this form. The size tests come first because v[1] exists only
    // with two numbers or more.
    default:
      if (v.size() < 2 || v.size() > 3 || v[1] <= 0)
        return k.usage("signal: AMPLITUDE HZ [OFFSET]");
      s.amplitude = v[0];
      s.frequency = v[1];
      s.offset = v.size() > 2 ? v[2] : 0.0;
  }
  return k.result(k.c.set_signal(k.id, ch, s));
}

int run_din(Call& k) {
  if (!k.want(4)) return k.wrong_arguments();
  int port;
  // The 16-bit type sets the limit: num() refuses 65536, so no separate range test is needed.
  uint16_t v;
  if (!num(k.a[2], &port) || !num(k.a[3], &v)) return k.usage("din: PORT VALUE");
  return k.result(k.c.set_digital_inputs(k.id, port, v));
}

int run_trigger(Call& k) {
  if (!k.want(3)) return k.wrong_arguments();
  if (k.a[2] != "high" && k.a[2] != "low") return k.usage("trigger: high or low");
  return k.result(k.c.set_trigger_line(k.id, k.a[2] == "high"));
}

int run_revision(Call& k) {
  if (!k.want(3)) return k.wrong_arguments();
  uint8_t r;
  if (!num(k.a[2], &r)) return k.usage("revision: REV 0..255");
  return k.result(k.c.set_firmware_revision(k.id, r));
}

int run_abort_reaction(Call& k) {
  if (!k.want(3)) return k.wrong_arguments();
  int r;
  if (!lookup(kReactions, k.a[2], &r)) return k.usage("abort-reaction: zero, short or silence");
  return k.result(k.c.set_abort_reaction(k.id, static_cast<AbortReaction>(r)));
}

int run_fault(Call& k) {
  const auto& a = k.a;
  if (a.size() < 3) return k.wrong_arguments();
  int kind;
  if (!lookup(kFaults, a[2], &kind)) return k.usage("fault: unknown KIND '" + a[2] + "'");
  FaultSpec f;
  f.fault = static_cast<Fault>(kind);
  for (size_t i = 3; i < a.size(); ++i) {
    bool more = i + 1 < a.size();
    // num() stores into f before the range test, so after `--count -2` f.count is -2; that does no
    // harm, as the chain then ends in the usage error and f is never injected.
    if (a[i] == "--count" && more && num(a[i + 1], &f.count) && f.count >= -1)
      ++i;
    else if (a[i] == "--status" && more && num(a[i + 1], &f.status))
      ++i;
    else if (a[i] == "--delay" && more && num(a[i + 1], &f.delay_ms))
      ++i;
    else
      return k.usage("fault: bad option '" + a[i] + "'");
  }
  return k.result(k.c.inject_fault(k.id, f));
}

// A board setting switched by `NAME ID on|off`.
template <class Set>
int run_on_off(Call& k, const std::string& name, Set set) {
  // The word is checked before `set` runs, so anything other than on or off leaves the board as it
  // was.
  if (!k.want(3)) return k.wrong_arguments();
  if (k.a[2] != "on" && k.a[2] != "off") return k.usage(name + ": on or off");
  return k.result(set(k.a[2] == "on"));
}

int run_unpaced(Call& k) {
  return run_on_off(k, "unpaced", [&](bool on) { return k.c.set_unpaced(k.id, on); });
}

int run_quirks(Call& k) {
  const auto& a = k.a;
  // Starts from the defaults on each run and sends the whole set, so a quirk not named goes out at
  // its default, and `quirks ID` alone sends the defaults for all.
  Quirks q;
  for (size_t i = 2; i < a.size(); ++i) {
    if (a[i] == "--keeps-unread") {
      q.keeps_unread = true;
    } else if (a[i] == "--keeps-the-tail") {
      q.keeps_the_tail = true;
    } else if (a[i] == "--takes-any-bulk-out") {
      q.takes_any_bulk_out = true;
    } else if (a[i] == "--scans-times") {
      // The test for a missing value must come first, since it keeps a[i + 1] inside the vector.
      if (i + 1 == a.size() || !num(a[i + 1], &q.scans_times) || q.scans_times < 1 ||
          q.scans_times > kMaxScansTimes)
        return k.usage("quirks: --scans-times takes N from 1 to " + std::to_string(kMaxScansTimes) +
                       (i + 1 < a.size() ? ", not '" + a[i + 1] + "'" : ""));
      ++i;
    } else {
      return k.usage("quirks: unknown quirk '" + a[i] + "'");
    }
  }
  return k.result(k.c.set_quirks(k.id, q));
}

int run_raw_stream(Call& k) {
  return run_on_off(k, "raw-stream", [&](bool on) { return k.c.set_raw_stream(k.id, on); });
}

int run_log(Call& k) {
  if (!k.want(2) && !(k.want(3) && k.a[2] == "--clear")) return k.wrong_arguments();
  // Each entry is one line: time, kind, four request numbers for a control entry, then the data in
  // hex. parse_log relies on this order and on num() accepting the 0x prefix.
  for (const LogEntry& e : k.c.log(k.id)) {
    k.o << e.time_us << ' ';
    if (e.kind == LogEntry::Kind::Control) {
      char b[64];
      std::snprintf(b, sizeof b, "control 0x%02x 0x%02x %u %u ", e.request_type, e.request, e.value,
                    e.index);
      k.o << b;
    } else {
      k.o << "bulk-out ";
    }
    k.o << hex(e.data) << '\n';
  }
  // Cleared only after the entries have been formatted into `o`, so `log ID --clear` still returns
  // them.
  if (k.want(3)) k.c.clear_log(k.id);
  return k.result(true);
}

// aout ID CHANNEL and dout ID PORT: the last value the host wrote.
template <std::optional<uint16_t> (Control::*read)(int, int)>
int run_output(Call& k) {
  if (!k.want(3)) return k.wrong_arguments();
  int n;
  if (!num(k.a[2], &n)) return k.usage(k.a[0] + ": bad number");
  // An empty optional becomes the refusal with status 1; a value of 0 is a valid answer and is
  // printed.
  auto v = (k.c.*read)(k.id, n);
  if (!v) return k.result(false);
  k.o << *v << '\n';
  return k.result(true);
}

struct Command {
  const char* name;
  bool names_board;  // the second word is the ID of a present board
  int (*run)(Call&);
};
// A new command needs a row here. With names_board true its function can rely on k.id being a
// listed board, but it must still check the number of words before reading a[2] or later ones.
constexpr Command kCommands[] = {
    {"list", false, run_list},
    {"add", false, run_add},
    {"unplug", true, run_on_board<&Control::unplug>},
    {"replug", true, run_on_board<&Control::replug>},
    {"clear-faults", true, run_on_board<&Control::clear_faults>},
    {"clear-log", true, run_on_board<&Control::clear_log>},
    {"signal", true, run_signal},
    {"din", true, run_din},
    {"trigger", true, run_trigger},
    {"revision", true, run_revision},
    {"abort-reaction", true, run_abort_reaction},
    {"fault", true, run_fault},
    {"unpaced", true, run_unpaced},
    {"quirks", true, run_quirks},
    {"raw-stream", true, run_raw_stream},
    {"log", true, run_log},
    {"aout", true, run_output<&Control::analog_output>},
    {"dout", true, run_output<&Control::digital_output>},
};

}  // namespace

int execute(Control& c, const std::vector<std::string>& a, std::string& out) {
  if (a.empty() || a[0] == "--help" || a[0] == "-h" || a[0] == "help") {
    out = help();
    return a.empty() ? 2 : 0;
  }
  // Looks at every word before anything runs, so `add tavix --help` prints the help and adds no
  // board. The plain word "help" counts only in first place.
  for (const auto& w : a)
    if (w == "--help" || w == "-h") {
      out = help();
      return 0;
    }
  Call k{c, a, out, {}};
  const std::string& cmd = a[0];
  const Command* command = nullptr;
  for (const Command& x : kCommands)
    if (cmd == x.name) command = &x;
  if (command == nullptr) return k.usage("unknown command '" + cmd + "'");
  if (command->names_board) {
    // A missing or unreadable ID is a usage error, 2; a readable ID that matches no board is a
    // refusal, 1, below.
    if (a.size() < 2 || !num(a[1], &k.id)) return k.usage(cmd + ": needs a board ID");
    bool present = false;
    // Only membership of the list counts, not b.present: an unplugged board that is still listed
    // has to pass, or replug could never reach it.
    for (const auto& b : c.list()) present |= b.id == k.id;
    if (!present) {
      out = "vantrel-sim ctl: " + cmd + ": no board " + a[1] +
            " ('vantrel-sim ctl list' shows the ids)\n";
      return 1;
    }
  }
  return command->run(k);
}

// Reads what run_list prints. Empty text is a valid empty list, but one bad or blank line fails
// the whole parse, with the boards before it left in *out.
bool parse_list(const std::string& text, std::vector<BoardInfo>* out) {
  out->clear();
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string id, prof, path, present, rev, speed, bid, serial;
    if (!(w >> id >> prof >> path >> present >> rev >> speed >> bid >> serial)) return false;
    BoardInfo b;
    auto p = profile_from_name(prof);
    // rfind with position 0 matches only at the start of the word, which makes it a prefix test.
    // The substr offsets are the prefix lengths: 4 for "rev=", 9 for "board-id=", 7 for "serial=".
    if (!p || !num(id, &b.id) || rev.rfind("rev=", 0) != 0 || bid.rfind("board-id=", 0) != 0 ||
        serial.rfind("serial=", 0) != 0 || !num(rev.substr(4), &b.spec.firmware_revision) ||
        !num(bid.substr(9), &b.spec.board_id))
      return false;
    b.spec.profile = *p;
    b.spec.full_speed = speed == "full-speed";
    b.spec.serial = serial.substr(7);
    b.path = path;
    b.present = present == "present";
    out->push_back(std::move(b));
  }
  return true;
}

bool parse_log(const std::string& text, std::vector<LogEntry>* out) {
  out->clear();
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string t, kind, data;
    LogEntry e;
    // Time and kind are common to both forms; the kind then decides how many words follow. A
    // control line leaves e.kind at its default, and only bulk-out sets it.
    if (!(w >> t >> kind) || !num(t, &e.time_us)) return false;
    if (kind == "control") {
      std::string rt, rq, v, ix;
      if (!(w >> rt >> rq >> v >> ix >> data) || !num(rt, &e.request_type) ||
          !num(rq, &e.request) || !num(v, &e.value) || !num(ix, &e.index))
        return false;
    } else if (kind == "bulk-out") {
      e.kind = LogEntry::Kind::BulkOut;
      if (!(w >> data)) return false;
    } else {
      return false;
    }
    if (!unhex(data, &e.data)) return false;
    out->push_back(std::move(e));
  }
  return true;
}

// {"unplug", "3"} becomes "unplug\x1f3\n". Spaces inside a word survive, but a word must not
// contain \x1f or a newline, which decode_request takes as separator and end.
std::string encode_request(const std::vector<std::string>& args) {
  std::string s;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) s += '\x1f';
    s += args[i];
  }
  return s + '\n';
}

std::vector<std::string> decode_request(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : line) {
    if (ch == '\n') break;
    if (ch == '\x1f') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  // The last word has no separator after it, so it is added here, even when empty. A line that is
  // empty or starts with the newline gives no words at all, which execute() answers with the help
  // and status 2.
  if (!line.empty() && line[0] != '\n') out.push_back(cur);
  return out;
}

// The daemon listens on this path and request() connects to it, so both must pass the same runtime
// folder.
std::string control_socket_path(const std::string& runtime_dir) { return runtime_dir + "/sim.ctl"; }
std::string lock_path(const std::string& runtime_dir) { return runtime_dir + "/sim.lock"; }

}  // namespace vsim::ctl
