// Which backend a process uses. Forced by VANTREL_USB_BACKEND, or else the
// default rule: the simulator's boards while a simulator serves boards for
// this user and namespace, real boards otherwise. The rule is applied at
// each listing, so a simulator started after the library was loaded is found
// by the next enumeration; handles go back to the backend that made them.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <vantrel/usbkit_boards.h>

#include "backend.h"

namespace usbkit {
namespace backend {
namespace {

// "libusb, sim or null"
std::string names() {
  std::string s;
  const size_t n = std::size(kBackends);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) s += i + 1 == n ? " or " : ", ";
    s += kBackends[i].name;
  }
  return s;
}

const Choice& choice() {
  static const Choice c = [] {
    Choice r = parse_choice(std::getenv("VANTREL_USB_BACKEND"));
    if (!r.warning.empty()) std::fputs(r.warning.c_str(), stderr);
    return r;
  }();
  return c;
}

}  // namespace

Choice parse_choice(const char* value) {
  Choice r;
  const std::string_view v = value != nullptr ? value : "";
  if (v.empty() || v == "auto") {
    r.reason =
        "default rule: the simulator's boards while a simulator serves boards, real boards "
        "otherwise";
    return r;
  }
  r.forced = backend_named(v);
  if (r.forced != nullptr) {
    r.reason = "VANTREL_USB_BACKEND=" + std::string(v);
    return r;
  }
  r.warning = "vantrel: VANTREL_USB_BACKEND=" + std::string(v) + " is not " + names() +
              "; using the default rule\n";
  r.reason = "default rule (VANTREL_USB_BACKEND=" + std::string(v) + " not understood)";
  return r;
}

// A simulator serves boards when one of the board sockets of this user and
// namespace accepts a connection.
bool simulator_serves() {
  const std::string root = wire::board_root();
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (!found) {
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    if (e->d_name[0] == '.') continue;
    found = !sim_ops().list(e->d_name).empty();
  }
  ::closedir(d);
  return found;
}

constexpr std::string_view kSimulated = "sim", kReal = "libusb";

const Backend& by_default() {
  static_assert(std::ranges::count(kBackends, kSimulated, &Backend::name) == 1 &&
                std::ranges::count(kBackends, kReal, &Backend::name) == 1);
  return *backend_named(simulator_serves() ? kSimulated : kReal);
}

std::vector<std::string> list(const Guid& guid) {
  const Backend* b = choice().forced;
  return (b != nullptr ? *b : by_default()).ops().list(guid);
}

const Ops& owner_of(Handle conn) {
  if (const Backend* b = choice().forced) return b->ops();
  for (const Backend& b : kBackends)
    if (b.ops().owns(conn)) return b.ops();
  return backend_for_path("").ops();
}

const Ops& owner_of_path(std::string_view path) {
  if (const Backend* b = choice().forced) return b->ops();
  return backend_for_path(path).ops();
}

}  // namespace backend

bool boards::simulator_serves() { return backend::simulator_serves(); }

BackendChoice backend_choice() {
  const backend::Choice& c = backend::choice();
  BackendChoice r;
  r.reason = c.reason;
  r.name = (c.forced != nullptr ? *c.forced : backend::by_default()).name;
  return r;
}

const char* backend_of_path(std::string_view path) {
  return backend::backend_for_path(path).name.data();
}

}  // namespace usbkit
