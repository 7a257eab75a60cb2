// Which backend a process uses. Forced by VANTREL_USB_BACKEND, or else the
// default rule: the simulator's boards while a simulator serves boards for
// this user and namespace, real boards otherwise. The rule is applied at
// each listing, so a simulator started after the library was loaded is found
// by the next enumeration; handles go back to the backend that made them.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vantrel/usbkit_boards.h>

#include "backend.h"

namespace usbkit {
namespace backend {
namespace {

enum class Forced { None, Libusb, Sim, Null };

struct Choice {
  Forced forced = Forced::None;
  std::string reason;
};

const Choice& choice() {
  static const Choice c = [] {
    Choice r;
    const char* v = std::getenv("VANTREL_USB_BACKEND");
    if (v == nullptr || *v == '\0' || std::strcmp(v, "auto") == 0) {
      r.reason =
          "default rule: the simulator's boards while a simulator serves boards, real boards "
          "otherwise";
      return r;
    }
    r.reason = std::string("VANTREL_USB_BACKEND=") + v;
    if (std::strcmp(v, "libusb") == 0)
      r.forced = Forced::Libusb;
    else if (std::strcmp(v, "sim") == 0)
      r.forced = Forced::Sim;
    else if (std::strcmp(v, "null") == 0)
      r.forced = Forced::Null;
    else {
      std::fprintf(
          stderr,
          "vantrel: VANTREL_USB_BACKEND=%s is not libusb, sim or null; using the default rule\n",
          v);
      r.reason = std::string("default rule (VANTREL_USB_BACKEND=") + v + " not understood)";
    }
    return r;
  }();
  return c;
}

}  // namespace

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

namespace {

std::vector<std::string> auto_list(const Guid& guid) {
  return simulator_serves() ? sim_ops().list(guid) : libusb_ops().list(guid);
}

Handle auto_open_path(std::string_view path) { return owner_of_path(path).open_path(path); }
Handle auto_open_sibling(Handle conn) { return owner_of(conn).open_sibling(conn); }
std::string auto_path_of(Handle conn) { return owner_of(conn).path_of(conn); }
void auto_close(Handle conn) { owner_of(conn).close(conn); }
bool auto_submit(Handle conn, const Submission& s) { return owner_of(conn).submit(conn, s); }
ReapResult auto_reap(Handle conn, uint32_t ms, Reaped* out) {
  return owner_of(conn).reap(conn, ms, out);
}
void auto_forget(Handle conn, uint32_t tag) {
  const Ops& o = owner_of(conn);
  if (o.forget != nullptr) o.forget(conn, tag);
}
bool auto_batches(Handle conn) { return batches_reads(owner_of(conn), conn); }
bool auto_submit_batch(Handle conn, const Submission* s, size_t n) {
  return owner_of(conn).submit_batch(conn, s, n);  // only after auto_batches said yes
}

const Ops& auto_ops() {
  static const Ops ops{"auto",       auto_list,  auto_open_path, auto_open_sibling,
                       auto_path_of, auto_close, auto_submit,    auto_reap,
                       auto_forget,  nullptr,    auto_batches,   auto_submit_batch};
  return ops;
}

}  // namespace

const Ops& active() {
  switch (choice().forced) {
    case Forced::Libusb:
      return libusb_ops();
    case Forced::Sim:
      return sim_ops();
    case Forced::Null:
      return null_ops();
    case Forced::None:
      break;
  }
  return auto_ops();
}

const Ops& owner_of(Handle conn) {
  const Ops& a = active();
  if (&a != &auto_ops()) return a;
  return libusb_ops().owns(conn) ? libusb_ops() : sim_ops();
}

const Ops& owner_of_path(std::string_view path) {
  const Ops& a = active();
  if (&a != &auto_ops()) return a;
  return std::string_view(backend_of_path(path)) == "libusb" ? libusb_ops() : sim_ops();
}

}  // namespace backend

bool boards::simulator_serves() { return backend::simulator_serves(); }

BackendChoice backend_choice() {
  const auto& c = backend::choice();
  const backend::Ops& a = backend::active();
  BackendChoice r;
  r.reason = c.reason;
  if (std::strcmp(a.name, "auto") == 0)
    r.name = backend::simulator_serves() ? "sim" : "libusb";
  else
    r.name = a.name;
  return r;
}

}  // namespace usbkit
