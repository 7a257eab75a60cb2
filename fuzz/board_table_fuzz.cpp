// The board table parser on any file content or $VANTREL_BOARDS value, and
// the udev rules made from what it accepts.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <tuple>

#include <vantrel/usbkit_boards.h>

#include "fuzz_input.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace b = usbkit::boards;
  fuzz::Input in(data, size);
  const std::string source = (in.byte() & 1) ? "$VANTREL_BOARDS" : "/etc/vantrel/boards.conf";
  const std::string text = in.rest();
  int lines = 1;
  for (char c : text) lines += c == '\n' || (c == ';' && source[0] == '$');

  b::Table t;
  b::parse(text, source, t);
  // Every line is a binding, a problem or nothing, at its own place.
  check(t.bindings.size() + t.problems.size() + t.more_problems <= static_cast<size_t>(lines));
  check(t.problems.size() <= b::kMaxProblems);
  check(t.more_problems == 0 || t.problems.size() == b::kMaxProblems);
  std::set<std::tuple<uint16_t, uint16_t, int>> ids;
  for (const auto& x : t.bindings) {
    check(x.source == source && x.line >= 1 && x.line <= lines);
    check(x.interface >= -1 && x.interface <= 255);
    check(!b::guid_of_profile(x.profile).empty());
    check(ids.emplace(x.vid, x.pid, x.interface).second);  // a later line replaced it
    const b::Binding* f = b::find(t, x.vid, x.pid, x.interface);
    check(f != nullptr && f->vid == x.vid && f->pid == x.pid);
  }
  for (const auto& p : t.problems) {
    check(p.source == source && p.line >= 1 && p.line <= lines && !p.message.empty());
    check(p.text().rfind(source + ":" + std::to_string(p.line) + ": ", 0) == 0);
    check(p.message.size() <= 256);  // a line of any length, a message of a line
  }
  // The same text gives the same table.
  b::Table again;
  b::parse(text, source, again);
  check(again.bindings.size() == t.bindings.size() && again.problems.size() == t.problems.size() &&
        again.more_problems == t.more_problems);

  // Two comment lines, then a comment line and a rule per bound VID:PID,
  // nothing else.
  const std::string rules = b::udev_rules(t);
  std::set<std::pair<uint16_t, uint16_t>> devices;
  for (const auto& x : t.bindings) devices.emplace(x.vid, x.pid);
  size_t n = 0, pos = 0;
  while (pos < rules.size()) {
    const size_t end = rules.find('\n', pos);
    check(end != std::string::npos);
    const std::string line = rules.substr(pos, end - pos);
    check(n < 2 || n % 2 == 0 ? line.rfind("# ", 0) == 0
                              : line.rfind("ACTION==\"add|change\", ", 0) == 0 &&
                                    line.find('#') == std::string::npos);
    ++n;
    pos = end + 1;
  }
  check(n == 2 + 2 * devices.size());
  return 0;
}
