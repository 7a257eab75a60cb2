// connect_text(): the Control API in the text of `vantrel-sim ctl`, over
// whatever carries it (the daemon's control socket, its loopback port).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "control_text.h"

namespace vsim {
namespace {

// Turns each control call into a list of words, passes it to the carrier function it holds, and
// reads the answer from the status and the output text. Status 0 is success; any other becomes the
// call's own failure value (-1, false, an empty list or no value), so a caller cannot tell a
// refusal from a missing answer. The carrier is the only state: nothing about the boards is cached
// here.
class TextControl final : public Control {
 public:
  explicit TextControl(ControlRequest request) : request_(std::move(request)) {}

  int add_board(const BoardSpec& s) override {
    std::vector<std::string> a = {"add",        profile_name(s.profile),
                                  "--revision", std::to_string(s.firmware_revision),
                                  "--board-id", std::to_string(s.board_id)};
    if (s.full_speed) a.push_back("--full-speed");
    // An empty serial is left out rather than sent as an empty word.
    if (!s.serial.empty()) {
      a.push_back("--serial");
      a.push_back(s.serial);
    }
    std::string out;
    if (request_(a, &out) != 0) return -1;
    // atoi stops at the first character that is not a digit, so a line end after the id does no
    // harm.
    return std::atoi(out.c_str());
  }
  bool unplug(int b) override { return ok({"unplug", n(b)}); }
  bool replug(int b) override { return ok({"replug", n(b)}); }
  std::vector<BoardInfo> list() override {
    std::string out;
    std::vector<BoardInfo> v;
    // Clearing drops entries parsed before a failure: the caller gets the whole list or an empty
    // one.
    if (request_({"list"}, &out) != 0 || !ctl::parse_list(out, &v)) v.clear();
    return v;
  }
  bool set_signal(int b, int ch, const Signal& s) override {
    std::vector<std::string> a = {"signal", n(b), n(ch)};
    // The words are positional: amplitude, frequency, offset. Noise has no frequency, and a
    // Constant sends its offset alone, so its amplitude is ignored.
    switch (s.kind) {
      case Signal::Kind::Constant:
        a.insert(a.end(), {"constant", d(s.offset)});
        break;
      case Signal::Kind::Sine:
        a.insert(a.end(), {"sine", d(s.amplitude), d(s.frequency), d(s.offset)});
        break;
      case Signal::Kind::Square:
        a.insert(a.end(), {"square", d(s.amplitude), d(s.frequency), d(s.offset)});
        break;
      case Signal::Kind::Ramp:
        a.insert(a.end(), {"ramp", d(s.amplitude), d(s.frequency), d(s.offset)});
        break;
      case Signal::Kind::Noise:
        a.insert(a.end(), {"noise", d(s.amplitude), d(s.offset)});
        break;
      case Signal::Kind::Loopback:
        a.insert(a.end(), {"loopback", n(s.loop_output)});
        break;
    }
    return ok(a);
  }
  bool set_digital_inputs(int b, int port, uint16_t v) override {
    return ok({"din", n(b), n(port), n(v)});
  }
  bool set_trigger_line(int b, bool high) override {
    return ok({"trigger", n(b), high ? "high" : "low"});
  }
  bool set_firmware_revision(int b, uint8_t r) override { return ok({"revision", n(b), n(r)}); }
  bool set_abort_reaction(int b, AbortReaction r) override {
    const char* w = r == AbortReaction::ZeroLength      ? "zero"
                    : r == AbortReaction::ShortTransfer ? "short"
                                                        : "silence";
    return ok({"abort-reaction", n(b), w});
  }
  bool inject_fault(int b, const FaultSpec& f) override {
    // Indexed by the value of Fault, so the order must follow the enum: StallIn is 4 and picks
    // "stall-in".
    static const char* names[] = {"none",         "no-reply", "short-reply",
                                  "long-reply",   "stall-in", "stall-out",
                                  "error-status", "slow",     "port-drop"};
    return ok({"fault", n(b), names[static_cast<int>(f.fault)], "--count", n(f.count), "--status",
               n(f.status), "--delay", n(f.delay_ms)});
  }
  bool clear_faults(int b) override { return ok({"clear-faults", n(b)}); }
  bool set_unpaced(int b, bool on) override { return ok({"unpaced", n(b), on ? "on" : "off"}); }
  bool set_quirks(int b, const Quirks& q) override {
    // The multiplier is sent unchecked, and a refusal comes back as false. The other quirks are
    // sent only when on.
    std::vector<std::string> a = {"quirks", n(b), "--scans-times", n(q.scans_times)};
    if (q.keeps_unread) a.push_back("--keeps-unread");
    if (q.keeps_the_tail) a.push_back("--keeps-the-tail");
    if (q.takes_any_bulk_out) a.push_back("--takes-any-bulk-out");
    return ok(a);
  }
  bool set_raw_stream(int b, bool on) override {
    return ok({"raw-stream", n(b), on ? "on" : "off"});
  }
  std::vector<LogEntry> log(int b) override {
    std::string out;
    std::vector<LogEntry> v;
    if (request_({"log", n(b)}, &out) != 0 || !ctl::parse_log(out, &v)) v.clear();
    return v;
  }
  bool clear_log(int b) override { return ok({"clear-log", n(b)}); }
  std::optional<uint16_t> analog_output(int b, int ch) override {
    return value({"aout", n(b), n(ch)});
  }
  std::optional<uint16_t> digital_output(int b, int port) override {
    return value({"dout", n(b), n(port)});
  }

 private:
  // An 8-bit value is promoted to int, so revision 20 becomes "20" and not a character.
  template <class T>
  static std::string n(T v) {
    return std::to_string(v);
  }
  // 17 significant digits let a double survive the trip through text unchanged; std::to_string
  // would turn 1e-7 into "0.000000".
  static std::string d(double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
  }
  bool ok(const std::vector<std::string>& a) {
    std::string out;
    return request_(a, &out) == 0;
  }
  std::optional<uint16_t> value(const std::vector<std::string>& a) {
    std::string out;
    if (request_(a, &out) != 0) return std::nullopt;
    // The cast keeps the low 16 bits of the decimal number read.
    return static_cast<uint16_t>(std::strtoul(out.c_str(), nullptr, 10));
  }
  ControlRequest request_;
};

}  // namespace

// Gives null for an empty function, tested first because calling one throws, or when the ping does
// not return 0. The request is moved only after the ping has used it.
std::unique_ptr<Control> connect_text(ControlRequest request) {
  std::string out;
  if (!request || request({"ping"}, &out) != 0) return nullptr;
  return std::make_unique<TextControl>(std::move(request));
}

}  // namespace vsim
