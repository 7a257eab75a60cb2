// The kit's one seam towards a USB access layer. The core (kit.cpp) keeps
// everything a backend need not know: request tags, completion matching
// between threads, time-outs and their cancellation, last_error/usb_status.
// A backend only moves requests and completions over one connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <vantrel/platform/platform.h>
#include <vantrel/usbkit.h>
#include <vantrel/usbkit_wire.h>

namespace usbkit::backend {

using wire::Op;

struct Submission {
  uint32_t tag = 0;
  Op op = Op::Info;
  uint8_t endpoint = 0;
  std::array<uint8_t, 8> setup{};  // Control only
  const uint8_t* out = nullptr;    // Control OUT / BulkOut data
  uint32_t length = 0;             // bytes asked or sent
  // Where the caller wants IN data (`length` bytes of room). A backend may
  // put them there itself (then Reaped::data is null) rather than hand them
  // back; it may write there until the completion is reaped, forget() or
  // close() returned.
  uint8_t* in = nullptr;
};

struct Reaped {
  uint32_t tag = 0;
  uint32_t error = kErrorSuccess;
  uint32_t usbd = kUsbdSuccess;
  uint32_t actual = 0;
  const uint8_t* data = nullptr;  // IN payload; valid until the next reap of the connection
  uint32_t size = 0;              // bytes at `data`; `actual` is cut to it

  // The backend's read-ahead of the connection. The core hands the same
  // object to every reap of one connection and never touches these, so a
  // backend may take several completions off its transport at once.
  std::vector<uint8_t> rx;
  size_t rx_begin = 0, rx_end = 0;
  bool rx_more = false;        // the last read filled the buffer: more is waiting
  int64_t rx_timeout_ms = -1;  // receive time-out set on the connection; -1 none yet
};

enum class ReapResult { Got, Timeout, Broken };

// An entry every backend fills: it has no default, so a table that leaves
// it out does not compile, nor one that sets it to nullptr.
template <class F>
class Entry {
 public:
  // A function, or a lambda without captures.
  template <class G>
  requires std::is_convertible_v<G, F>
  constexpr Entry(G g) : f_(g) {}
  Entry(std::nullptr_t) = delete;
  template <class... A>
  decltype(auto) operator()(A&&... a) const {
    return f_(std::forward<A>(a)...);
  }

 private:
  F f_;
};

// Queues one request on a connection: false when the connection is broken
// or the request too big. Callable from several threads on one connection
// (the backend serialises what it sends). Every request but a cancel gets
// exactly one completion, in the order the device finishes them.
using Request = bool (*)(Handle conn, const Submission& s);

struct Ops {
  // Paths of the present devices exposing `guid`, in a listing order that
  // stays stable while the set of devices does not change. No locks held;
  // may touch the file system.
  Entry<std::vector<std::string> (*)(const Guid& guid)> list;

  // Opens a connection to the device at `path`: the device handle of the
  // kit's API. kInvalidHandle when the device is absent.
  Entry<Handle (*)(std::string_view path)> open_path;

  // Opens a further connection to the device that `conn` (a device handle of
  // this process, possibly duplicated from another process) leads to. Each
  // endpoint object owns one, so that its completions are its own.
  Entry<Handle (*)(Handle conn)> open_sibling;

  // Path of the device behind `conn`; empty when it cannot be told.
  Entry<std::string (*)(Handle conn)> path_of;

  Entry<void (*)(Handle conn)> close;

  // Whether `conn` is a handle of this backend (a descriptor of the process,
  // possibly a duplicate from another process).
  Entry<bool (*)(Handle conn)> owns;

  // The requests, one entry per operation (the fields of the Submission each
  // reads). Info: the address, device descriptor and endpoint descriptors
  // into `in` (`length` bytes of room).
  Entry<Request> info;
  // Control (setup, out or in), BulkIn (endpoint, in, length) and BulkOut
  // (endpoint, out, length).
  Entry<Request> transfer;
  // Ends pending request `tag` of the connection as cancelled; no
  // completion of its own.
  Entry<Request> cancel;
  // Ends every pending request of the connection on `endpoint` as
  // cancelled, then completes.
  Entry<Request> abort;
  // Clears the halt of `endpoint` (0, the control pipe, has none).
  Entry<Request> reset_pipe;
  // Resets the device's port: every pending transfer of every connection to
  // it fails.
  Entry<Request> reset_port;
  // Transfer size of `endpoint` in `actual`; setup[0] = 1 sets it to `length`
  // first. An endpoint without a pipe fails with kErrorInvalidParameter.
  Entry<Request> pipe_size;

  // Waits up to `timeout_ms` for the next completion of `conn`. The core lets
  // only one thread reap a connection at a time, and always with that
  // connection's own `out`. Broken: the device is gone, no completion will
  // ever come.
  Entry<ReapResult (*)(Handle conn, uint32_t timeout_ms, Reaped* out)> reap;

  // Optional entries; null has the meaning each one's comment gives.

  // The core gives up request `tag` (its cancellation was not confirmed in
  // time) and its caller's buffer may go away: returns once the backend can
  // no longer write into Submission::in. Null when the backend never does.
  void (*forget)(Handle conn, uint32_t tag) = nullptr;

  // Whether queued reads on `conn` are better sent several at once, and the
  // submit that does it: the requests, in order, in one write. Null (or
  // false): each goes on its own, when it is queued.
  bool (*batches)(Handle conn) = nullptr;
  bool (*submit_batch)(Handle conn, const Submission* s, size_t n) = nullptr;

  // A copy of `own` in this process, and of `conn` of another live process
  // (its key): not every handle is one the system duplicates (a socket under
  // Windows). kInvalidHandle when it cannot be had; null: the platform's.
  Handle (*duplicate)(Handle own) = nullptr;
  Handle (*duplicate_from)(uint64_t process_key, Handle conn) = nullptr;
};

// Queues `s` with the entry of its operation.
inline bool submit(const Ops& o, Handle conn, const Submission& s) {
  switch (s.op) {
    case Op::Info:
      return o.info(conn, s);
    case Op::Control:
    case Op::BulkIn:
    case Op::BulkOut:
      return o.transfer(conn, s);
    case Op::Cancel:
      return o.cancel(conn, s);
    case Op::Abort:
      return o.abort(conn, s);
    case Op::ResetPipe:
      return o.reset_pipe(conn, s);
    case Op::ResetPort:
      return o.reset_port(conn, s);
    case Op::PipeSize:
      return o.pipe_size(conn, s);
  }
  return false;
}

// Whether `o` sends queued reads on `conn` in batches.
inline bool batches_reads(const Ops& o, Handle conn) {
  return o.batches != nullptr && o.submit_batch != nullptr && o.batches(conn);
}

// The simulator's board sockets (backend_sim.cpp).
const Ops& sim_ops();
// System calls the simulator's backend made for submits and reaps since the
// process started (for the benchmarks' cost per transfer).
uint64_t sim_transfer_calls();
// Finds nothing and opens nothing; keeps the core usable without a device
// layer (backend_null.cpp).
const Ops& null_ops();
// Real boards: libusb-1.0 under Linux (backend_libusb.cpp); under Windows a
// stand-in that finds none (win32/backend_real.cpp).
const Ops& libusb_ops();

struct Backend {
  std::string_view name;  // its VANTREL_USB_BACKEND value and what the tools show (a literal)
  std::string_view path_prefix;  // of the device paths it makes; "" takes every other path
  const Ops& (*ops)();
};

// Every backend. The order is the order in which owner_of() asks them
// whether they made a handle, and the order of the names in messages.
inline constexpr Backend kBackends[] = {
    {.name = "libusb", .path_prefix = "usb:", .ops = libusb_ops},
    {.name = "sim", .path_prefix = "", .ops = sim_ops},
    {.name = "null", .path_prefix = "null:", .ops = null_ops},
};

// The entry named `name`; null when there is none.
constexpr const Backend* backend_named(std::string_view name) {
  for (const Backend& b : kBackends)
    if (b.name == name) return &b;
  return nullptr;
}

// The entry that serves device path `path`: the one whose prefix it has, or
// else the one with the empty prefix.
constexpr const Backend& backend_for_path(std::string_view path) {
  const Backend* rest = nullptr;
  for (const Backend& b : kBackends) {
    if (b.path_prefix.empty())
      rest = &b;
    else if (path.starts_with(b.path_prefix))
      return b;
  }
  return *rest;
}

// Names and prefixes tell the entries apart, and no prefix is the start of
// another (a path has one owner); exactly one entry takes the other paths.
constexpr bool table_is_sound() {
  int rest = 0;
  for (size_t i = 0; i < std::size(kBackends); ++i) {
    const Backend& a = kBackends[i];
    rest += a.path_prefix.empty();
    if (a.name.empty() || a.name == "auto") return false;
    for (size_t j = 0; j < std::size(kBackends); ++j) {
      const Backend& b = kBackends[j];
      if (i == j) continue;
      if (a.name == b.name) return false;
      if (!a.path_prefix.empty() && b.path_prefix.starts_with(a.path_prefix)) return false;
    }
  }
  return rest == 1;
}
static_assert(table_is_sound(), "backend names and path prefixes must each name one entry");

// What VANTREL_USB_BACKEND asks for. `forced` is null for the default rule
// (unset, empty, "auto", or a value that names no backend; `warning` then
// says so).
struct Choice {
  const Backend* forced = nullptr;
  std::string reason;
  std::string warning;
};
Choice parse_choice(const char* value);

// The default rule: the simulator's boards while a simulator serves boards
// for this user and namespace, real boards otherwise. Asked at each listing.
const Backend& by_default();
bool simulator_serves();

// Paths of the present devices of `guid` of the backend the process lists
// with: VANTREL_USB_BACKEND's (read once per process), or the default rule's.
std::vector<std::string> list(const Guid& guid);
// The backend that made `conn`, or serves device path `path`: the forced
// one, or else the table's.
const Ops& owner_of(Handle conn);
const Ops& owner_of_path(std::string_view path);

}  // namespace usbkit::backend
