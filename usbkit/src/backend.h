// The kit's one seam towards a USB access layer. The core (kit.cpp) keeps
// everything a backend need not know: request tags, completion matching
// between threads, time-outs and their cancellation, last_error/usb_status.
// A backend only moves requests and completions over one connection.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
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
  uint32_t size = 0;              // bytes at `data`

  // The backend's read-ahead of the connection. The core hands the same
  // object to every reap of one connection and never touches these, so a
  // backend may take several completions off its transport at once.
  std::vector<uint8_t> rx;
  size_t rx_begin = 0, rx_end = 0;
  bool rx_more = false;        // the last read filled the buffer: more is waiting
  int64_t rx_timeout_ms = -1;  // receive time-out set on the connection; -1 none yet
};

enum class ReapResult { Got, Timeout, Broken };

struct Ops {
  const char* name;

  // Paths of the present devices exposing `guid`, in a listing order that
  // stays stable while the set of devices does not change. No locks held;
  // may touch the file system.
  std::vector<std::string> (*list)(const Guid& guid);

  // Opens a connection to the device at `path`: the device handle of the
  // kit's API. kInvalidHandle when the device is absent.
  Handle (*open_path)(std::string_view path);

  // Opens a further connection to the device that `conn` (a device handle of
  // this process, possibly duplicated from another process) leads to. Each
  // endpoint object owns one, so that its completions are its own.
  Handle (*open_sibling)(Handle conn);

  // Path of the device behind `conn`; empty when it cannot be told.
  std::string (*path_of)(Handle conn);

  void (*close)(Handle conn);

  // Queues one request. Callable from several threads on one connection
  // (the backend serialises what it sends). Cancel has no completion of its
  // own; every other op gets exactly one, in the order the device finishes
  // them. False when the connection is broken or the request too big.
  bool (*submit)(Handle conn, const Submission& s);

  // Waits up to `timeout_ms` for the next completion of `conn`. The core lets
  // only one thread reap a connection at a time, and always with that
  // connection's own `out`. Broken: the device is gone, no completion will
  // ever come.
  ReapResult (*reap)(Handle conn, uint32_t timeout_ms, Reaped* out);

  // The core gives up request `tag` (its cancellation was not confirmed in
  // time) and its caller's buffer may go away: returns once the backend can
  // no longer write into Submission::in. Null when the backend never does.
  void (*forget)(Handle conn, uint32_t tag);

  // Whether `conn` is a handle of this backend (a descriptor of the process,
  // possibly a duplicate from another process). Null: every handle is.
  bool (*owns)(Handle conn);

  // Whether queued reads on `conn` are better sent several at once, and the
  // submit that does it: the requests, in order, in one write. Null (or
  // false): each goes on its own, when it is queued.
  bool (*batches)(Handle conn);
  bool (*submit_batch)(Handle conn, const Submission* s, size_t n);

  // A copy of `own` in this process, and of `conn` of another live process
  // (its key): not every handle is one the system duplicates (a socket under
  // Windows). kInvalidHandle when it cannot be had; null: the platform's.
  Handle (*duplicate)(Handle own) = nullptr;
  Handle (*duplicate_from)(uint64_t process_key, Handle conn) = nullptr;
};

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
// Real boards through libusb-1.0 (backend_libusb.cpp).
const Ops& libusb_ops();

// The backend that lists devices, chosen once per process:
// VANTREL_USB_BACKEND=libusb|sim|null, or by default a rule that asks nothing
// of the user: the simulator's boards while a simulator serves boards for this
// user and namespace, real boards otherwise (decided at each listing).
const Ops& active();
// The backend that made `conn`, or serves device path `path`.
const Ops& owner_of(Handle conn);
const Ops& owner_of_path(std::string_view path);

}  // namespace usbkit::backend
