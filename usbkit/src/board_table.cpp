// The board table: parsing, the sources in their order, udev rules.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <vantrel/common/profiles.h>
#include <vantrel/usbkit_boards.h>

#ifndef VANTREL_SYSCONFDIR
#define VANTREL_SYSCONFDIR "/etc"
#endif

namespace usbkit::boards {
namespace {

// The simulator's boards, as each profile's description binds them.
std::string builtin_text() {
  std::string text;
  char line[64];
  for (const vtl::ProfileDescription* d : vtl::kProfiles) {
    std::snprintf(line, sizeof line, "%04x:%04x %s\n", d->usb_vendor, d->usb_product, d->name);
    text += line;
  }
  return text;
}

bool parse_hex16(std::string_view s, uint16_t* out) {
  if (s.empty() || s.size() > 4) return false;
  unsigned v = 0;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    v = v * 16 +
        static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                  ? c - '0'
                                  : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
  }
  *out = static_cast<uint16_t>(v);
  return true;
}

bool parse_iface(std::string_view s, int* out) {
  if (s.empty() || s.size() > 3) return false;
  int v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + (c - '0');
  }
  if (v > 255) return false;
  *out = v;
  return true;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> w;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) w.push_back(line.substr(i, j - i));
    i = j;
  }
  return w;
}

// Empty when the line is good (or blank); otherwise what is wrong with it.
std::string parse_line(std::string_view line, Binding* b) {
  if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  auto w = words(line);
  if (w.empty()) return {};
  if (w.size() == 1) return "missing profile after '" + std::string(w[0]) + "'";
  if (w.size() > 2) return "unexpected '" + std::string(w[2]) + "' after the profile";
  std::string_view id = w[0];
  size_t c1 = id.find(':');
  // Appended, not "'" + ...: GCC 12 at -O3 warns wrongly of an overlap there.
  if (c1 == std::string_view::npos) return std::string("'").append(id) + "' is not VID:PID[:IFACE]";
  size_t c2 = id.find(':', c1 + 1);
  std::string_view vid = id.substr(0, c1);
  std::string_view pid =
      id.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1);
  if (!parse_hex16(vid, &b->vid))
    return "bad vendor ID '" + std::string(vid) + "' (1 to 4 hex digits)";
  if (!parse_hex16(pid, &b->pid))
    return "bad product ID '" + std::string(pid) + "' (1 to 4 hex digits)";
  b->interface = -1;
  if (c2 != std::string_view::npos) {
    std::string_view iface = id.substr(c2 + 1);
    if (!parse_iface(iface, &b->interface))
      return "bad interface number '" + std::string(iface) + "' (0 to 255)";
  }
  if (guid_of_profile(w[1]).empty()) {
    return "unknown profile '" + std::string(w[1]) + "' (one of " + vtl::profile_choice(", ") + ")";
  }
  b->profile = std::string(w[1]);
  return {};
}

void add(Table& t, Binding b) {
  for (auto& old : t.bindings)
    if (old.vid == b.vid && old.pid == b.pid && old.interface == b.interface) {
      old = std::move(b);
      return;
    }
  t.bindings.push_back(std::move(b));
}

void read_file(const std::string& path, Table& t) {
  std::ifstream f(path);
  if (!f) return;
  std::stringstream ss;
  ss << f.rdbuf();
  t.files.push_back(path);
  parse(ss.str(), path, t);
}

}  // namespace

std::string Problem::text() const { return source + ":" + std::to_string(line) + ": " + message; }

void parse(std::string_view text, const std::string& source, Table& t) {
  int n = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find_first_of(source == "$VANTREL_BOARDS" ? "\n;" : "\n", pos);
    if (end == std::string_view::npos) end = text.size();
    ++n;
    Binding b;
    std::string err = parse_line(text.substr(pos, end - pos), &b);
    if (!err.empty()) {
      t.problems.push_back(Problem{source, n, std::move(err)});
    } else if (!b.profile.empty()) {
      b.source = source;
      b.line = n;
      add(t, std::move(b));
    }
    pos = end + 1;
  }
}

std::string system_file() { return std::string(VANTREL_SYSCONFDIR) + "/vantrel/boards.conf"; }

std::string user_file() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg == '/') return std::string(xdg) + "/vantrel/boards.conf";
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  return std::string(home) + "/.config/vantrel/boards.conf";
}

Table builtin() {
  Table t;
  parse(builtin_text(), "built-in", t);
  return t;
}

Table load() {
  Table t = builtin();
  read_file(system_file(), t);
  if (std::string u = user_file(); !u.empty()) read_file(u, t);
  if (const char* env = std::getenv("VANTREL_BOARDS"); env != nullptr)
    parse(env, "$VANTREL_BOARDS", t);
  return t;
}

const Binding* find(const Table& t, uint16_t vid, uint16_t pid, int interface) {
  // A binding that names the interface wins over one of the whole device.
  const Binding* whole = nullptr;
  for (const auto& b : t.bindings) {
    if (b.vid != vid || b.pid != pid) continue;
    if (b.interface == -1)
      whole = &b;
    else if (interface == -1 || b.interface == interface)
      return &b;
  }
  return whole;
}

std::string guid_of_profile(std::string_view profile) {
  const vtl::ProfileDescription* d = vtl::find_profile(profile);
  return d == nullptr ? std::string() : d->device_guid;
}

namespace {

// udev takes '#' only at the start of a line: each binding's comment stands
// on a line of its own, above its rule.
std::string rules_text(const Table& t, const char* header, const std::string& grant) {
  std::string out = header;
  out += "# Generated from the board table; regenerate with: vantrel doctor --udev-rules\n";
  char line[256];
  std::vector<std::pair<uint16_t, uint16_t>> done;
  for (const auto& b : t.bindings) {
    bool seen = false;
    for (auto& d : done) seen = seen || (d.first == b.vid && d.second == b.pid);
    if (seen) continue;
    done.emplace_back(b.vid, b.pid);
    std::snprintf(line, sizeof line,
                  "# %s\nACTION==\"add|change\", SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", "
                  "ATTR{idVendor}==\"%04x\", ATTR{idProduct}==\"%04x\", MODE=\"0660\", %s\n",
                  b.profile.c_str(), b.vid, b.pid, grant.c_str());
    out += line;
  }
  return out;
}

}  // namespace

std::string udev_rules(const Table& t) {
  return rules_text(t, "# Access to Vantrel data-acquisition boards for the user at the seat.\n",
                    "TAG+=\"uaccess\"");
}

std::string udev_group_rules(const Table& t, std::string_view group) {
  const std::string g(group);
  return rules_text(t,
                    ("# Access to Vantrel data-acquisition boards for the members of group " + g +
                     " (machines without a seat).\n")
                        .c_str(),
                    "GROUP=\"" + g + "\"");
}

}  // namespace usbkit::boards
