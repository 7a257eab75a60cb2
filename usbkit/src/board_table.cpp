// The board table: parsing, the sources in their order, udev rules.
#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vantrel/common/profiles.h>
#include <vantrel/platform/platform.h>
#include <vantrel/usbkit_boards.h>

#ifndef VANTREL_SYSCONFDIR
#define VANTREL_SYSCONFDIR "/etc"
#endif

namespace usbkit::boards {
namespace {

// The simulator's boards, as each profile's description binds them.
std::string builtin_text() {
  // The bindings are written as table lines so that builtin() can put them through the same
  // parse() as a file, with the same checks. Vendor 0x12 and product 0xab become "0012:00ab" and
  // the profile's name.
  std::string text;
  char line[64];
  for (const vtl::ProfileDescription* d : vtl::kProfiles) {
    std::snprintf(line, sizeof line, "%04x:%04x %s\n", d->usb_vendor, d->usb_product, d->name);
    text += line;
  }
  return text;
}

// At most four digits keep v within 0xffff, so the cast loses nothing: "1F" gives 1 * 16 + 15 =
// 31. A "0x" prefix is refused, since 'x' is no hex digit. *out is written only on success.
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

// Decimal, unlike the IDs. Three digits bound v to 999 before the range check, so it cannot
// overflow; "256" is refused there, while "007" is 7.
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

// The words are views into `line`, not copies, and are valid only as long as its text is.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> w;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    // After trailing blanks j equals i at the end of the line; without this test an empty word
    // would be added.
    if (j > i) w.push_back(line.substr(i, j - i));
    i = j;
  }
  return w;
}

// A word of a bad line as a message quotes it: a line of any length (a
// binary file) still makes a message of a line.
std::string shown(std::string_view word) {
  constexpr size_t kMax = 40;
  return word.size() <= kMax ? std::string(word) : std::string(word.substr(0, kMax)) + "...";
}

// Empty when the line is good (or blank); otherwise what is wrong with it.
std::string parse_line(std::string_view line, Binding* b) {
  // A '#' starts a comment anywhere in the line. If nothing is left before it, the result is empty
  // and b->profile stays empty, which is how parse() tells a blank line from a binding.
  if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  auto w = words(line);
  if (w.empty()) return {};
  if (w.size() == 1) return "missing profile after '" + shown(w[0]) + "'";
  if (w.size() > 2) return "unexpected '" + shown(w[2]) + "' after the profile";
  std::string_view id = w[0];
  size_t c1 = id.find(':');
  // Appended, not "'" + ...: GCC 12 at -O3 warns wrongly of an overlap there.
  if (c1 == std::string_view::npos)
    return std::string("'").append(shown(id)) + "' is not VID:PID[:IFACE]";
  // For "12:34:5" c1 is 2 and c2 is 5, so the product is the two characters from 3, "34", and the
  // interface is "5". A further colon ends up in the interface part, where parse_iface() refuses
  // it.
  size_t c2 = id.find(':', c1 + 1);
  std::string_view vid = id.substr(0, c1);
  std::string_view pid =
      id.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1);
  if (!parse_hex16(vid, &b->vid)) return "bad vendor ID '" + shown(vid) + "' (1 to 4 hex digits)";
  if (!parse_hex16(pid, &b->pid)) return "bad product ID '" + shown(pid) + "' (1 to 4 hex digits)";
  // -1 stands for the whole device; find() falls back to such a binding.
  b->interface = -1;
  if (c2 != std::string_view::npos) {
    std::string_view iface = id.substr(c2 + 1);
    if (!parse_iface(iface, &b->interface))
      return "bad interface number '" + shown(iface) + "' (0 to 255)";
  }
  if (guid_of_profile(w[1]).empty()) {
    return "unknown profile '" + shown(w[1]) + "' (one of " + vtl::profile_choice(", ") + ")";
  }
  b->profile = std::string(w[1]);
  return {};
}

// The key is vendor, product and interface together, and a later binding replaces an equal one in
// place. This gives later sources their precedence, while "12:34" and "12:34:2" stay side by side.
void add(Table& t, Binding b) {
  for (auto& old : t.bindings)
    if (old.vid == b.vid && old.pid == b.pid && old.interface == b.interface) {
      old = std::move(b);
      return;
    }
  t.bindings.push_back(std::move(b));
}

// Past kMaxProblems only the count grows, so a large file full of bad lines cannot fill memory
// with messages.
void add_problem(Table& t, Problem p) {
  if (t.problems.size() < kMaxProblems)
    t.problems.push_back(std::move(p));
  else
    ++t.more_problems;
}

std::string kind_of(mode_t m) {
  if (S_ISDIR(m)) return "a folder";
  if (S_ISCHR(m)) return "a character device";
#ifndef _WIN32
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISSOCK(m)) return "a socket";
  if (S_ISBLK(m)) return "a block device";
#endif
  return "not a regular file";
}

// Reads `path` into *text; false with *why when it is no file to read. A
// FIFO or a device must neither block the open nor be read without end.
bool read_bounded(const std::string& path, std::string* text, std::string* why) {
#ifdef _WIN32
  // Without O_BINARY the Windows runtime would translate line ends and take a Ctrl-Z for the end
  // of the file. The '\r' that stays is white space to words().
  const int fd = ::open(path.c_str(), O_RDONLY | O_BINARY);
#else
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, O_NOCTTY keeps a terminal
  // from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of programs started
  // meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
#endif
  if (fd < 0) {
    // A file or folder that does not exist is normal: *why stays empty, and read_file() then
    // reports nothing.
    if (errno != ENOENT && errno != ENOTDIR)
      *why = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  struct stat st {};
  const std::string limit = "more than the " + std::to_string(kMaxFileBytes >> 20) +
                            " MiB a board table may have; not read";
  // The check is made on the open descriptor, not the path, so what is examined is the same file
  // that is read.
  if (::fstat(fd, &st) != 0) {
    *why = std::string("cannot look at it: ") + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *why = kind_of(st.st_mode) + ", not a regular file; not read";
  } else if (static_cast<unsigned long long>(st.st_size) > kMaxFileBytes) {
    *why = std::to_string(st.st_size) + " bytes, " + limit;
  } else {
    // The file may grow while it is read: never more than the bound.
    text->resize(kMaxFileBytes + 1);
    // The buffer has one byte more than the bound: if that byte gets filled, the file has grown
    // past the limit since fstat.
    size_t got = 0;
    while (got < text->size()) {
      const auto n = ::read(fd, text->data() + got, static_cast<unsigned>(text->size() - got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) *why = std::string("cannot read: ") + std::strerror(errno);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (why->empty() && got > kMaxFileBytes) *why = "grew while read to " + limit;
    text->resize(got);
  }
  ::close(fd);
  // The result rests on *why alone, so the caller must pass it in empty.
  return why->empty();
}

void read_file(const std::string& path, Table& t) {
  std::string text, why;
  if (read_bounded(path, &text, &why)) {
    t.files.push_back(path);
    parse(text, path, t);
  } else if (!why.empty()) {
    add_problem(t, Problem{path, 0, why});
  }
}

}  // namespace

std::string Problem::text() const {
  return source + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " + message;
}

void report_problems(const Table& t) {
  for (const Problem& p : t.problems) {
    const std::string line =
        "vantrel: board table: " + p.text() + (p.line > 0 ? " (line skipped)" : "") + "\n";
    if (vplat::first_time_in_process(line)) std::fputs(line.c_str(), stderr);
  }
  if (t.more_problems == 0) return;
  const std::string more = "vantrel: board table: ... and " + std::to_string(t.more_problems) +
                           " more bad lines, skipped (vantrel doctor shows the first ones)\n";
  if (vplat::first_time_in_process(more)) std::fputs(more.c_str(), stderr);
}

void parse(std::string_view text, const std::string& source, Table& t) {
  int n = 0;
  size_t pos = 0;
  // With <=, text after the last newline is still handled, and empty text makes one blank pass.
  // For "a\nb" pos goes 0, 2, 4 and the loop ends.
  while (pos <= text.size()) {
    // In the variable ';' also ends an entry, so n counts entries there. The choice hangs on the
    // exact source string that load() passes.
    size_t end = text.find_first_of(source == "$VANTREL_BOARDS" ? "\n;" : "\n", pos);
    if (end == std::string_view::npos) end = text.size();
    ++n;
    Binding b;
    std::string err = parse_line(text.substr(pos, end - pos), &b);
    if (!err.empty()) {
      add_problem(t, Problem{source, n, std::move(err)});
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
  // A relative XDG_CONFIG_HOME is ignored and HOME is used instead.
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

// The order is the precedence: add() lets each later source override the one before, so the
// environment variable wins over the user's file, that over the system's, and that over the
// built-in bindings.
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
  // With "12:34" and "12:34:2" in the table, interface 2 finds the second and interface 3 the
  // first. A caller's -1 takes the first binding that names an interface, if there is one. The
  // pointer is into t.bindings, so changing the table can invalidate it.
  for (const auto& b : t.bindings) {
    if (b.vid != vid || b.pid != pid) continue;
    if (b.interface == -1)
      whole = &b;
    else if (interface == -1 || b.interface == interface)
      return &b;
  }
  return whole;
}

// An empty result means an unknown profile; parse_line() relies on that to refuse the line.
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
    // The rule matches on vendor and product only, so bindings that differ just in interface share
    // one rule, under the profile of the first.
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
