// Backend for real boards through libusb-1.0.
//
// A board is a USB device whose VID:PID the board table binds to a profile;
// its path is "usb:<bus>-<port>.<port>...", which survives re-enumeration.
//
// Sharing: a usbfs file shared between processes shares its completions, so
// the kit's device handle is not the usbfs file. It is a small token (a
// memfd named after the path) that can be duplicated into another process;
// each process opens the device itself, once, and every connection of the
// process (one per endpoint object) shares that libusb handle. The interface
// is claimed only while the process has transfers on it and released when
// it has been idle for kIdleReleaseMs, so whichever process holds the board
// (the driver's board guard) can claim it. Claiming and releasing an
// interface in alternate setting 0 leaves the endpoints' data toggles alone.
//
// Transfers are asynchronous libusb transfers completed by one event thread
// per process. Bulk IN data land straight in the caller's buffer; time-outs
// are the core's (transfers are submitted without one and cancelled by it).
#include <libusb.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <vantrel/platform/platform.h>
#include <vantrel/usbkit_boards.h>

#include "backend.h"

namespace usbkit::backend {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIdleReleaseMs = 20;
constexpr int kClaimWaitMs = 1000;               // another process may still be releasing
constexpr int kReenumerateMs = 3000;             // a port reset that re-enumerates
constexpr uint32_t kDefaultTransferSize = 4096;  // of each pipe, until the caller sets it
constexpr const char* kTokenPrefix = "vantrel-usb:";

// ---------------------------------------------------------------- errors
// The one place where libusb's results become the kit's.
struct KitError {
  uint32_t error, usbd;
};

KitError from_transfer_status(libusb_transfer_status s) {
  switch (s) {
    case LIBUSB_TRANSFER_COMPLETED:
      return {kErrorSuccess, kUsbdSuccess};
    case LIBUSB_TRANSFER_TIMED_OUT:
      return {kErrorIoPending, kUsbdTimeout};
    case LIBUSB_TRANSFER_CANCELLED:
      return {kErrorCancelled, kUsbdCancelled};
    case LIBUSB_TRANSFER_STALL:
      return {kErrorGenFailure, kUsbdStall};
    case LIBUSB_TRANSFER_NO_DEVICE:
      return {kErrorDeviceGone, kUsbdDeviceGone};
    case LIBUSB_TRANSFER_OVERFLOW:
      return {kErrorGenFailure, kUsbdBufferOverrun};
    case LIBUSB_TRANSFER_ERROR:
      break;
  }
  return {kErrorGenFailure, kUsbdRequestFailed};
}

KitError from_libusb_error(int e) {
  switch (e) {
    case LIBUSB_SUCCESS:
      return {kErrorSuccess, kUsbdSuccess};
    case LIBUSB_ERROR_TIMEOUT:
      return {kErrorIoPending, kUsbdTimeout};
    case LIBUSB_ERROR_PIPE:
      return {kErrorGenFailure, kUsbdStall};
    case LIBUSB_ERROR_OVERFLOW:
      return {kErrorGenFailure, kUsbdBufferOverrun};
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
      return {kErrorDeviceGone, kUsbdDeviceGone};
    case LIBUSB_ERROR_BUSY:
      return {kErrorBusy, kUsbdRequestFailed};
    case LIBUSB_ERROR_ACCESS:
      return {kErrorAccessDenied, kUsbdRequestFailed};
    case LIBUSB_ERROR_INVALID_PARAM:
      return {kErrorInvalidParameter, kUsbdRequestFailed};
    default:
      break;
  }
  return {kErrorGenFailure, kUsbdRequestFailed};
}

// ---------------------------------------------------------------- state
struct Completion {
  uint32_t tag;
  KitError e;
  uint32_t actual;
};

struct Conn;

struct Xfer {
  libusb_transfer* t = nullptr;
  Conn* conn = nullptr;
  uint32_t tag = 0;
  uint8_t endpoint = 0;
  bool claims = false;           // holds a use of the interface claim
  uint8_t* in = nullptr;         // control IN, bounced bulk IN: where the data go
  std::vector<uint8_t> control;  // control: setup + data stage
  std::vector<uint8_t> bounce;   // bulk IN of a part of a packet: whole packets
  uint32_t want = 0;             // bounced bulk IN: the length asked
};

// One per device and process.
struct Dev {
  std::string path;  // "usb:1-4.2"
  uint8_t bus = 0;
  std::vector<uint8_t> ports;
  libusb_device_handle* h = nullptr;
  int iface = 0;
  std::vector<uint8_t> bulk_eps;       // of the claimed interface
  std::map<uint8_t, uint32_t> packet;  // maximum packet size by endpoint, as asked
  uint16_t vid = 0, pid = 0;
  int refs = 0;

  // Under Lib::mu.
  int claim_users = 0;
  bool claimed = false;
  Clock::time_point idle_since{};
  bool gone = false;
  bool detached = false;  // this process took the interface from a kernel driver
  std::vector<libusb_device_handle*> retired;  // handles of a device that re-enumerated
};

struct AbortWait {
  uint32_t tag;
  uint8_t endpoint;
};

// One per kit connection (endpoint object or device object).
struct Conn {
  int fd = -1;  // the token
  Dev* dev = nullptr;
  vplat::CondVar cv;  // with Lib::mu
  std::deque<Completion> done;
  std::unordered_map<uint32_t, Xfer*> pending;
  std::vector<AbortWait> aborts;
};

struct Lib {
  libusb_context* ctx = nullptr;
  vplat::Mutex mu;
  std::unordered_map<int, Conn*> conns VTL_GUARDED_BY(mu);  // token descriptor -> connection
  std::map<std::string, Dev*> devs VTL_GUARDED_BY(mu);      // path -> device open in this process
  std::thread events;
  std::atomic<bool> stop{false};
  std::atomic<int> idle_claims{0};
  bool ok = false;
  // Transfer size of each device's pipes, kept while the process lives (the
  // enumeration sets it on a device object it then closes).
  std::map<std::string, std::map<uint8_t, uint32_t>> pipe_size VTL_GUARDED_BY(mu);
};

// Never destroyed: the driver's unload closes its connections from a library
// destructor; stop_events() below ends the thread after it.
std::atomic<Lib*> g_lib{nullptr};
vplat::Mutex g_lib_mu;  // making g_lib

void event_loop(Lib* L);

Lib* lib() {
  if (Lib* L = g_lib.load(std::memory_order_acquire)) return L;
  vplat::MutexLock g(g_lib_mu);
  if (Lib* L = g_lib.load()) return L;
  auto* L = new Lib;
  if (libusb_init(&L->ctx) == 0) {
    L->ok = true;
    L->events = std::thread(event_loop, L);
  } else {
    L->ctx = nullptr;
  }
  g_lib.store(L, std::memory_order_release);
  return L;
}

// ---------------------------------------------------------------- fork
// libusb's state does not survive a fork: the event thread is not in the
// child, and the context's usbfs files are the parent's, its claims with
// them. A child drops the parent's state untouched (no libusb call on it:
// a release or close there would be the parent's) and makes its own on
// first use. The usbfs files and the context's own descriptors are the ones
// libusb polls; opening and closing devices is held off while a fork takes
// their list, so that the child closes exactly those.
vplat::Mutex g_handles_mu;
// Taken before the fork, closed in the child.
std::vector<int> g_parent_fds VTL_GUARDED_BY(g_handles_mu);
std::vector<Lib*>* g_inherited = nullptr;  // what children dropped, kept reachable

int open_device(libusb_device* d, libusb_device_handle** h) {
  vplat::MutexLock g(g_handles_mu);
  return libusb_open(d, h);
}

void close_device(libusb_device_handle* h) {
  vplat::MutexLock g(g_handles_mu);
  libusb_close(h);
}

void before_fork() VTL_ACQUIRE(g_lib_mu, g_handles_mu) {
  g_lib_mu.lock();
  g_handles_mu.lock();
  g_parent_fds.clear();
  Lib* L = g_lib.load();
  if (L == nullptr || !L->ok) return;
  if (const libusb_pollfd** fds = libusb_get_pollfds(L->ctx)) {
    for (const libusb_pollfd** p = fds; *p != nullptr; ++p) g_parent_fds.push_back((*p)->fd);
    libusb_free_pollfds(fds);
  }
}

void in_parent() VTL_RELEASE(g_handles_mu, g_lib_mu) {
  g_handles_mu.unlock();
  g_lib_mu.unlock();
}

void in_child() VTL_RELEASE(g_handles_mu, g_lib_mu) {
  for (int fd : g_parent_fds) ::close(fd);
  g_parent_fds.clear();
  if (Lib* L = g_lib.exchange(nullptr)) {
    if (g_inherited == nullptr) g_inherited = new std::vector<Lib*>;
    g_inherited->push_back(L);
  }
  g_handles_mu.unlock();
  g_lib_mu.unlock();
}

[[maybe_unused]] const int g_fork_handlers = pthread_atfork(before_fork, in_parent, in_child);

// After the driver's own unload (a destructor of default priority), which
// closes every connection: the thread ends, and with nothing left open the
// library state goes too (after dlclose nothing would reach it).
__attribute__((destructor(101))) void stop_events() {
  Lib* L = g_lib.load();
  if (L == nullptr || !L->ok || !L->events.joinable()) return;
  L->stop.store(true);
  libusb_interrupt_event_handler(L->ctx);
  L->events.join();
  {
    vplat::MutexLock g(L->mu);
    if (!L->devs.empty() || !L->conns.empty()) return;
  }
  libusb_exit(L->ctx);
  g_lib.store(nullptr);
  delete L;
}

// ---------------------------------------------------------------- devices
std::string path_of_device(libusb_device* d, uint8_t* bus, std::vector<uint8_t>* ports) {
  uint8_t p[8];
  int n = libusb_get_port_numbers(d, p, sizeof p);
  *bus = libusb_get_bus_number(d);
  ports->assign(p, p + std::max(n, 0));
  std::string s = "usb:" + std::to_string(*bus) + "-";
  if (n <= 0) return s + "0." + std::to_string(libusb_get_device_address(d));
  for (int i = 0; i < n; ++i) s += (i ? "." : "") + std::to_string(p[i]);
  return s;
}

// The interface of a bound device that carries the board's endpoints: the
// binding's, or the first with bulk IN 0x86. The driver names its pipes by
// the addresses bulk IN 0x86 and bulk OUT 0x02, so the interface must have
// both. -1, with the reason in `why`, when there is none.
int board_interface(libusb_device* d, const boards::Binding& b, std::vector<uint8_t>* eps,
                    std::string* why) {
  libusb_config_descriptor* cfg = nullptr;
  if (libusb_get_active_config_descriptor(d, &cfg) != 0 || cfg == nullptr) {
    *why = "its configuration descriptor cannot be read";
    return -1;
  }
  int found = -1;
  std::string seen;  // "interface 0: bulk 0x81 0x01"
  for (int i = 0; i < cfg->bNumInterfaces && found < 0; ++i) {
    if (cfg->interface[i].num_altsetting < 1) continue;
    const libusb_interface_descriptor& alt = cfg->interface[i].altsetting[0];
    if (b.interface >= 0 && alt.bInterfaceNumber != b.interface) continue;
    std::vector<uint8_t> bulk;
    for (int e = 0; e < alt.bNumEndpoints; ++e)
      if ((alt.endpoint[e].bmAttributes & 3) == LIBUSB_TRANSFER_TYPE_BULK)
        bulk.push_back(alt.endpoint[e].bEndpointAddress);
    const bool in = std::count(bulk.begin(), bulk.end(), boards::kBulkInAddress) > 0;
    const bool out = std::count(bulk.begin(), bulk.end(), boards::kBulkOutAddress) > 0;
    if (in && out) {
      found = alt.bInterfaceNumber;
      *eps = bulk;
      continue;
    }
    seen += (seen.empty() ? "" : "; ") + std::string("interface ") +
            std::to_string(alt.bInterfaceNumber) + ":" +
            (bulk.empty() ? " no bulk endpoint" : " bulk");
    char a[8];
    for (uint8_t x : bulk) {
      std::snprintf(a, sizeof a, " 0x%02x", x);
      seen += a;
    }
  }
  libusb_free_config_descriptor(cfg);
  if (found < 0) {
    const std::string which = b.interface >= 0
                                  ? "the bound interface " + std::to_string(b.interface) + " lacks"
                                  : std::string("no interface has");
    *why = which + " bulk IN 0x86 and bulk OUT 0x02, the endpoints the driver uses (" +
           (seen.empty() ? std::string("no such interface") : seen) + ")";
  }
  return found;
}

struct Found {
  libusb_device* d;
  std::string path;
  boards::Binding binding;
  std::vector<uint8_t> ports;
  uint8_t bus;
};

// Present bound devices, in path order. The caller unrefs `d`.
std::vector<Found> scan(Lib* L) {
  std::vector<Found> out;
  if (!L->ok) return out;
  static const boards::Table table = [] {
    boards::Table t = boards::load();
    boards::report_problems(t);
    return t;
  }();
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(L->ctx, &list);
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor dd;
    if (libusb_get_device_descriptor(list[i], &dd) != 0) continue;
    const boards::Binding* b = boards::find(table, dd.idVendor, dd.idProduct);
    if (b == nullptr) continue;
    Found f{libusb_ref_device(list[i]), {}, *b, {}, 0};
    f.path = path_of_device(list[i], &f.bus, &f.ports);
    out.push_back(std::move(f));
  }
  if (n >= 0) libusb_free_device_list(list, 1);
  std::sort(out.begin(), out.end(), [](const Found& a, const Found& b) {
    return a.bus != b.bus ? a.bus < b.bus : a.ports < b.ports;
  });
  return out;
}

std::string node_of(libusb_device* d) {
  char node[64];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(d),
                libusb_get_device_address(d));
  return node;
}

// " (owner root, group plugdev, mode 0660)", or "" when the node cannot be
// looked at.
std::string node_rights(const std::string& node) {
  struct stat st {};
  if (::stat(node.c_str(), &st) != 0) return {};
  const passwd* pw = ::getpwuid(st.st_uid);
  const group* gr = ::getgrgid(st.st_gid);
  char b[160];
  std::snprintf(b, sizeof b, " (owner %s, group %s, mode %04o)",
                pw ? pw->pw_name : std::to_string(st.st_uid).c_str(),
                gr ? gr->gr_name : std::to_string(st.st_gid).c_str(),
                static_cast<unsigned>(st.st_mode & 07777));
  return b;
}

// A bound board that cannot be opened fails the enumeration with no word
// of why: say it once per board, reason and process, on standard error as
// the board table's problems.
void report_unusable(const std::string& path, const std::string& why) {
  vplat::set_last_error("board " + path + ": " + why);  // what `vantrel list` says
  static vplat::Mutex mu;
  static std::map<std::string, std::string> told;
  vplat::MutexLock g(mu);
  auto [it, fresh] = told.emplace(path, why);
  if (!fresh && it->second == why) return;
  it->second = why;
  std::fprintf(stderr, "vantrel: board %s: %s\n", path.c_str(), why.c_str());
}

// Why a bound device cannot be opened, in the words of the library and the
// doctor.
std::string open_failure(libusb_device* d, int e) {
  const std::string node = node_of(d);
  if (e == LIBUSB_ERROR_ACCESS) return "permission denied opening " + node + node_rights(node);
  return "cannot open " + node + ": " + libusb_strerror(static_cast<libusb_error>(e));
}

// Opens the device at `path` for this process, never `departing`.
libusb_device_handle* open_at(Lib* L, const std::string& path, int* iface,
                              std::vector<uint8_t>* eps, uint16_t* vid, uint16_t* pid,
                              libusb_device* departing = nullptr) VTL_EXCLUDES(L->mu) {
  libusb_device_handle* h = nullptr;
  std::vector<Found> found = scan(L);
  for (auto& f : found) {
    if (h == nullptr && f.path == path && f.d != departing) {
      std::string why;
      *iface = board_interface(f.d, f.binding, eps, &why);
      *vid = f.binding.vid;
      *pid = f.binding.pid;
      if (*iface < 0) {
        report_unusable(path, why);
      } else if (int e = open_device(f.d, &h); e != 0) {
        h = nullptr;
        why = open_failure(f.d, e);
        if (e == LIBUSB_ERROR_ACCESS) why += " (run 'vantrel doctor' for the fix)";
        report_unusable(path, why);
      }
    }
    libusb_unref_device(f.d);
  }
  return h;
}

int make_token(const std::string& path) {
  std::string name = kTokenPrefix + path;
  vplat::ForkHold hold;
  return static_cast<int>(hold.keep(::memfd_create(name.c_str(), MFD_CLOEXEC)));
}

// The device path a token descriptor names; empty when `fd` is no token.
std::string token_path(Handle fd) {
  if (fd < 0 || fd > INT_MAX) return {};
  char link[64], target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", static_cast<int>(fd));
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return {};
  target[n] = '\0';
  std::string t(target);
  const std::string prefix = std::string("/memfd:") + kTokenPrefix;
  if (t.compare(0, prefix.size(), prefix) != 0) return {};
  t.erase(0, prefix.size());
  if (size_t sp = t.find(" (deleted)"); sp != std::string::npos) t.erase(sp);
  return t;
}

// A new connection to the device at `path`, opening it in this process
// when no connection has it open yet.
Handle connect(const std::string& path) {
  Lib* L = lib();
  if (!L->ok || path.empty()) return kInvalidHandle;
  Dev* dev = nullptr;
  {
    vplat::MutexLock g(L->mu);
    auto it = L->devs.find(path);
    if (it != L->devs.end() && !it->second->gone) {
      dev = it->second;
      ++dev->refs;
    }
  }
  if (dev == nullptr) {
    auto fresh = std::make_unique<Dev>();
    fresh->h = open_at(L, path, &fresh->iface, &fresh->bulk_eps, &fresh->vid, &fresh->pid);
    if (fresh->h == nullptr) return kInvalidHandle;
    fresh->path = path;
    fresh->refs = 1;
    libusb_device* d = libusb_get_device(fresh->h);
    path_of_device(d, &fresh->bus, &fresh->ports);
    libusb_device_handle* lost = nullptr;
    {
      vplat::MutexLock g(L->mu);
      auto it = L->devs.find(path);
      if (it != L->devs.end() && !it->second->gone) {
        // Another thread opened it meanwhile.
        lost = fresh->h;
        dev = it->second;
        ++dev->refs;
      } else {
        if (it != L->devs.end()) L->devs.erase(it);  // a gone one: its connections keep it
        dev = fresh.release();
        L->devs[path] = dev;
      }
    }
    // libusb_close takes libusb's event lock, which the event thread holds
    // while a completion waits for Lib::mu: never close under it.
    if (lost != nullptr) close_device(lost);
  }
  int fd = make_token(path);
  vplat::MutexLock g(L->mu);
  if (fd < 0) {
    --dev->refs;
    return kInvalidHandle;
  }
  auto* c = new Conn;
  c->fd = fd;
  c->dev = dev;
  L->conns[fd] = c;
  return fd;
}

// ---------------------------------------------------------------- claims
// Takes one use of the interface claim; the first use after the claim lapsed
// claims again. A busy claim is retried with Lib::mu let go meanwhile.
KitError claim_use(Lib* L, Dev* d) VTL_REQUIRES(L->mu) {
  if (d->claimed) {
    if (d->claim_users++ == 0) L->idle_claims.fetch_sub(1);
    return {kErrorSuccess, kUsbdSuccess};
  }
  // A kernel driver bound to the interface makes every claim busy: it is
  // detached once and given back when the process closes the device, not at
  // each idle release (the driver would probe the board between calls).
  if (!d->detached && libusb_kernel_driver_active(d->h, d->iface) == 1)
    d->detached = libusb_detach_kernel_driver(d->h, d->iface) == 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kClaimWaitMs);
  int r;
  for (;;) {
    r = libusb_claim_interface(d->h, d->iface);
    if (r != LIBUSB_ERROR_BUSY || Clock::now() >= deadline) break;
    L->mu.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    L->mu.lock();
    if (d->claimed) break;
  }
  if (d->claimed) {
    if (d->claim_users++ == 0) L->idle_claims.fetch_sub(1);
    return {kErrorSuccess, kUsbdSuccess};
  }
  if (r != 0) return from_libusb_error(r);
  d->claimed = true;
  d->claim_users = 1;
  return {kErrorSuccess, kUsbdSuccess};
}

void claim_done(Lib* L, Dev* d) VTL_REQUIRES(L->mu) {
  if (--d->claim_users == 0) {
    d->idle_since = Clock::now();
    L->idle_claims.fetch_add(1);
  }
}

// Releases claims that have been idle long enough.
void release_idle(Lib* L, bool all) VTL_REQUIRES(L->mu) {
  if (L->idle_claims.load() == 0) return;
  const auto now = Clock::now();
  for (auto& [path, d] : L->devs) {
    if (!d->claimed || d->claim_users != 0) continue;
    if (!all && now - d->idle_since < std::chrono::milliseconds(kIdleReleaseMs)) continue;
    if (!d->gone) libusb_release_interface(d->h, d->iface);
    d->claimed = false;
    L->idle_claims.fetch_sub(1);
  }
}

// ---------------------------------------------------------------- completions
// Lib::mu held.
void push(Conn* c, uint32_t tag, KitError e, uint32_t actual) {
  c->done.push_back(Completion{tag, e, actual});
  c->cv.notify_all();
}

// Lib::mu held. Aborts whose endpoint has nothing pending left complete.
void settle_aborts(Conn* c) {
  for (auto it = c->aborts.begin(); it != c->aborts.end();) {
    bool left = false;
    for (auto& [tag, x] : c->pending) left = left || x->endpoint == it->endpoint;
    if (left) {
      ++it;
      continue;
    }
    push(c, it->tag, {kErrorSuccess, kUsbdSuccess}, 0);
    it = c->aborts.erase(it);
  }
}

void LIBUSB_CALL on_complete(libusb_transfer* t) {
  auto* x = static_cast<Xfer*>(t->user_data);
  Lib* L = g_lib;
  vplat::MutexLock g(L->mu);
  Conn* c = x->conn;
  KitError e = from_transfer_status(t->status);
  uint32_t actual = static_cast<uint32_t>(std::max(t->actual_length, 0));
  if (t->type == LIBUSB_TRANSFER_TYPE_CONTROL && x->in != nullptr && actual > 0)
    std::memcpy(x->in, x->control.data() + LIBUSB_CONTROL_SETUP_SIZE, actual);
  else if (!x->bounce.empty() && actual > 0)
    std::memcpy(x->in, x->bounce.data(), std::min(actual, x->want));
  // More than asked overflows the caller's buffer, as it would the kernel's.
  if (!x->bounce.empty() && actual > x->want && e.error == kErrorSuccess)
    e = {kErrorGenFailure, kUsbdBufferOverrun};
  // A transfer of a handle retired by a reset speaks for the old device only.
  const bool current = t->dev_handle == c->dev->h;
  if (current && e.error == kErrorDeviceGone) c->dev->gone = true;
  if (current && x->claims) claim_done(L, c->dev);
  c->pending.erase(x->tag);
  push(c, x->tag, e, actual);
  settle_aborts(c);
  libusb_free_transfer(t);
  delete x;
}

// Longest sleep of the event thread, in microseconds. The kernel's usbfs
// files wake it when a request completes; emulated ones (umockdev's test
// bed) never do, so their tests set VANTREL_LIBUSB_POLL_US low.
long poll_limit_us() {
  static const long v = [] {
    const char* e = std::getenv("VANTREL_LIBUSB_POLL_US");
    long n = e != nullptr ? std::strtol(e, nullptr, 10) : 0;
    return n > 0 ? n : 500 * 1000L;
  }();
  return v;
}

void event_loop(Lib* L) {
  while (!L->stop.load()) {
    long us =
        std::min(poll_limit_us(), L->idle_claims.load() > 0 ? kIdleReleaseMs * 1000L : 500 * 1000L);
    timeval tv{us / 1000000, static_cast<suseconds_t>(us % 1000000)};
    libusb_handle_events_timeout_completed(L->ctx, &tv, nullptr);
    vplat::MutexLock g(L->mu);
    release_idle(L, false);
  }
}

Conn* conn_of(Lib* L, Handle h) VTL_REQUIRES(L->mu) {
  if (h < 0 || h > INT_MAX) return nullptr;
  auto it = L->conns.find(static_cast<int>(h));
  return it == L->conns.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- ops
std::vector<std::string> lu_list(const Guid& guid) {
  std::vector<std::string> out;
  Lib* L = lib();
  for (auto& f : scan(L)) {
    if (boards::guid_of_profile(f.binding.profile) == guid) out.push_back(f.path);
    libusb_unref_device(f.d);
  }
  return out;
}

Handle lu_open_path(std::string_view path) {
  if (backend_of_path(path) != std::string_view("libusb")) return kInvalidHandle;
  return connect(std::string(path));
}

std::string lu_path_of(Handle conn) { return token_path(conn); }

Handle lu_open_sibling(Handle conn) { return connect(token_path(conn)); }

bool lu_owns(Handle conn) {
  Lib* L = g_lib;
  if (L != nullptr) {
    vplat::MutexLock g(L->mu);
    if (conn_of(L, conn) != nullptr) return true;
  }
  return !token_path(conn).empty();
}

void lu_close(Handle h) {
  Lib* L = g_lib;
  if (L == nullptr) {
    vplat::close_kept(h);
    return;
  }
  vplat::MutexLock lock(L->mu);
  Conn* c = conn_of(L, h);
  if (c == nullptr) {
    // A duplicate the driver made of a token: only the descriptor.
    lock.unlock();
    vplat::close_kept(h);
    return;
  }
  // Nothing may complete into the connection (or its callers' buffers) once
  // it is gone: cancel and wait for every transfer of it.
  for (auto& [tag, x] : c->pending) libusb_cancel_transfer(x->t);
  while (!c->pending.empty()) {
    if (!L->ok || L->stop.load()) break;
    c->cv.wait_for(L->mu, std::chrono::milliseconds(100));
  }
  L->conns.erase(c->fd);
  Dev* d = c->dev;
  vplat::close_kept(c->fd);
  delete c;
  if (--d->refs > 0) return;
  auto it = L->devs.find(d->path);
  if (it != L->devs.end() && it->second == d) L->devs.erase(it);
  if (d->claimed) {
    if (d->claim_users == 0) L->idle_claims.fetch_sub(1);
    if (!d->gone) libusb_release_interface(d->h, d->iface);
  }
  libusb_device_handle* h0 = d->h;
  const bool give_back = d->detached && !d->gone;
  const int iface = d->iface;
  auto retired = d->retired;
  delete d;
  lock.unlock();
  if (give_back) libusb_attach_kernel_driver(h0, iface);
  close_device(h0);
  for (auto* r : retired) close_device(r);
}

// A synchronous request of the pipe or the device: its completion is queued
// at once.
void info([[maybe_unused]] Lib* L, Conn* c, const Submission& s) VTL_REQUIRES(L->mu) {
  Dev* d = c->dev;
  libusb_device* dev = libusb_get_device(d->h);
  libusb_device_descriptor dd;
  std::vector<uint8_t> b;
  if (libusb_get_device_descriptor(dev, &dd) != 0) {
    push(c, s.tag, {kErrorGenFailure, kUsbdRequestFailed}, 0);
    return;
  }
  b.push_back(libusb_get_device_address(dev));
  const uint8_t raw[18] = {dd.bLength,
                           dd.bDescriptorType,
                           static_cast<uint8_t>(dd.bcdUSB & 0xFF),
                           static_cast<uint8_t>(dd.bcdUSB >> 8),
                           dd.bDeviceClass,
                           dd.bDeviceSubClass,
                           dd.bDeviceProtocol,
                           dd.bMaxPacketSize0,
                           static_cast<uint8_t>(dd.idVendor & 0xFF),
                           static_cast<uint8_t>(dd.idVendor >> 8),
                           static_cast<uint8_t>(dd.idProduct & 0xFF),
                           static_cast<uint8_t>(dd.idProduct >> 8),
                           static_cast<uint8_t>(dd.bcdDevice & 0xFF),
                           static_cast<uint8_t>(dd.bcdDevice >> 8),
                           dd.iManufacturer,
                           dd.iProduct,
                           dd.iSerialNumber,
                           dd.bNumConfigurations};
  b.insert(b.end(), raw, raw + 18);
  libusb_config_descriptor* cfg = nullptr;
  if (libusb_get_active_config_descriptor(dev, &cfg) == 0 && cfg != nullptr) {
    for (int i = 0; i < cfg->bNumInterfaces; ++i) {
      if (cfg->interface[i].num_altsetting < 1) continue;
      const libusb_interface_descriptor& alt = cfg->interface[i].altsetting[0];
      if (alt.bInterfaceNumber != d->iface) continue;
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        const uint8_t seven[7] = {7,
                                  5,
                                  ep.bEndpointAddress,
                                  ep.bmAttributes,
                                  static_cast<uint8_t>(ep.wMaxPacketSize & 0xFF),
                                  static_cast<uint8_t>(ep.wMaxPacketSize >> 8),
                                  ep.bInterval};
        b.insert(b.end(), seven, seven + 7);
      }
    }
    libusb_free_config_descriptor(cfg);
  }
  uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(b.size()), s.length);
  if (s.in != nullptr) std::memcpy(s.in, b.data(), n);
  push(c, s.tag, {kErrorSuccess, kUsbdSuccess}, n);
}

// The maximum packet size of `endpoint`, 0 when unknown. Lib::mu held.
uint32_t packet_size(Dev* d, uint8_t endpoint) {
  auto it = d->packet.find(endpoint);
  if (it != d->packet.end()) return it->second;
  const int n = libusb_get_max_packet_size(libusb_get_device(d->h), endpoint);
  return d->packet[endpoint] = n > 0 ? static_cast<uint32_t>(n) : 0;
}

// After a reset that re-enumerated the device: the same port, a new handle.
// libusb's list may still hold the departing device for a while: it is
// skipped.
libusb_device_handle* find_again(Lib* L, Dev* d, libusb_device_handle* old) VTL_EXCLUDES(L->mu) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kReenumerateMs);
  while (Clock::now() < deadline) {
    int iface;
    std::vector<uint8_t> eps;
    uint16_t vid, pid;
    libusb_device_handle* h = open_at(L, d->path, &iface, &eps, &vid, &pid, libusb_get_device(old));
    if (h != nullptr) return h;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

// ---------------------------------------------------------------- requests
// A request of a live connection, with Lib::mu held, which it may drop and
// take again. It queues the request's completion, or a transfer that will
// complete.
using Queued = void (*)(Lib* L, Conn* c, const Submission& s);

// The entry of a request: false when the connection is closed or its device
// gone.
template <Queued F>
bool request(Handle h, const Submission& s) {
  Lib* L = g_lib;
  if (L == nullptr) return false;
  vplat::MutexLock lock(L->mu);
  Conn* c = conn_of(L, h);
  if (c == nullptr || c->dev->gone) return false;
  F(L, c, s);
  return true;
}

void cancel([[maybe_unused]] Lib* L, Conn* c, const Submission& s) VTL_REQUIRES(L->mu) {
  auto it = c->pending.find(s.tag);
  if (it != c->pending.end()) libusb_cancel_transfer(it->second->t);
}

void abort_pipe([[maybe_unused]] Lib* L, Conn* c, const Submission& s) VTL_REQUIRES(L->mu) {
  c->aborts.push_back(AbortWait{s.tag, s.endpoint});
  for (auto& [tag, x] : c->pending)
    if (x->endpoint == s.endpoint) libusb_cancel_transfer(x->t);
  settle_aborts(c);
}

// The pipes are the bulk endpoints of the board's interface, as its
// descriptors list them; each starts at the kit's default transfer size.
void pipe_size(Lib* L, Conn* c, const Submission& s) VTL_REQUIRES(L->mu) {
  auto& sizes = L->pipe_size[c->dev->path];
  if (sizes.empty())
    for (uint8_t ep : c->dev->bulk_eps) sizes[ep] = kDefaultTransferSize;
  auto it = sizes.find(s.endpoint);
  if (it == sizes.end()) {
    push(c, s.tag, {kErrorInvalidParameter, kUsbdStall}, 0);
    return;
  }
  if (s.setup[0] == 1) it->second = s.length;
  push(c, s.tag, {kErrorSuccess, kUsbdSuccess}, it->second);
}

void reset_pipe(Lib* L, Conn* c, const Submission& s) VTL_REQUIRES(L->mu) {
  KitError e{kErrorSuccess, kUsbdSuccess};
  if (s.endpoint != 0) {  // the control pipe has no halt to clear
    Dev* d = c->dev;
    e = claim_use(L, d);
    if (e.error == kErrorSuccess) {
      e = from_libusb_error(libusb_clear_halt(d->h, s.endpoint));
      claim_done(L, d);
    }
  }
  push(c, s.tag, e, 0);
}

void reset_port(Lib* L, Conn* c, const Submission& s) VTL_REQUIRES(L->mu) {
  Dev* d = c->dev;
  libusb_device_handle* old = d->h;
  L->mu.unlock();
  int r = libusb_reset_device(old);
  libusb_device_handle* fresh = nullptr;
  if (r == LIBUSB_ERROR_NOT_FOUND) fresh = find_again(L, d, old);
  L->mu.lock();
  if (fresh != nullptr) {
    // The old handle's claim and its transfers' uses went with it.
    if (d->claimed && d->claim_users == 0) L->idle_claims.fetch_sub(1);
    d->retired.push_back(old);
    d->h = fresh;
    d->claimed = false;
    d->claim_users = 0;
    d->gone = false;
    d->detached = false;
    r = 0;
  }
  push(c, s.tag, from_libusb_error(r), 0);
}

void fill_control(Xfer* x, Dev* d, const Submission& s) {
  x->control.resize(LIBUSB_CONTROL_SETUP_SIZE + s.length);
  std::memcpy(x->control.data(), s.setup.data(), 8);
  if ((s.setup[0] & 0x80) != 0)
    x->in = s.in;
  else if (s.length > 0)
    std::memcpy(x->control.data() + 8, s.out, s.length);
  libusb_fill_control_transfer(x->t, d->h, x->control.data(), on_complete, x, 0);
}

// Lib::mu held.
void fill_bulk(Xfer* x, Dev* d, const Submission& s) {
  static uint8_t none[1];
  uint8_t* buf = s.op == Op::BulkIn ? s.in : const_cast<uint8_t*>(s.out);
  uint32_t len = s.length;
  // A device may end a reply with a whole packet: a read that ends inside
  // a packet goes through whole packets, or libusb reports an overflow.
  const uint32_t p = s.op == Op::BulkIn && buf != nullptr ? packet_size(d, s.endpoint) : 0;
  if (p > 0 && len % p != 0) {
    x->bounce.resize((len / p + 1) * p);
    x->in = buf;
    x->want = len;
    buf = x->bounce.data();
    len = static_cast<uint32_t>(x->bounce.size());
  }
  if (buf == nullptr) buf = none;
  libusb_fill_bulk_transfer(x->t, d->h, s.endpoint, buf, static_cast<int>(len), on_complete, x, 0);
}

// Control, bulk IN and bulk OUT: an asynchronous libusb transfer. Requests
// of the device itself need no claim of the interface.
void transfer(Lib* L, Conn* c, const Submission& s) VTL_REQUIRES(L->mu) {
  Dev* d = c->dev;
  auto* x = new Xfer;
  x->conn = c;
  x->tag = s.tag;
  x->t = libusb_alloc_transfer(0);
  x->endpoint = s.endpoint;
  const uint8_t recipient = s.setup[0] & 0x1F;
  KitError e{kErrorSuccess, kUsbdSuccess};
  if (s.op != Op::Control || recipient == LIBUSB_RECIPIENT_ENDPOINT ||
      recipient == LIBUSB_RECIPIENT_INTERFACE) {
    e = claim_use(L, d);
    x->claims = e.error == kErrorSuccess;
  }
  if (e.error == kErrorSuccess) {
    if (s.op == Op::Control)
      fill_control(x, d, s);
    else
      fill_bulk(x, d, s);
    c->pending[s.tag] = x;
    if (int r = libusb_submit_transfer(x->t); r != 0) {
      c->pending.erase(s.tag);
      e = from_libusb_error(r);
      if (e.error == kErrorDeviceGone) d->gone = true;
    }
  }
  if (e.error != kErrorSuccess) {
    if (x->claims) claim_done(L, d);
    libusb_free_transfer(x->t);
    delete x;
    push(c, s.tag, e, 0);
  }
}

ReapResult lu_reap(Handle h, uint32_t timeout_ms, Reaped* out) {
  Lib* L = g_lib;
  if (L == nullptr) return ReapResult::Broken;
  vplat::MutexLock lock(L->mu);
  Conn* c = conn_of(L, h);
  if (c == nullptr) return ReapResult::Broken;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (c->done.empty()) {
    if (c->dev->gone && c->pending.empty()) return ReapResult::Broken;
    if (c->cv.wait_until(L->mu, deadline) == std::cv_status::timeout && c->done.empty())
      return ReapResult::Timeout;
  }
  Completion k = c->done.front();
  c->done.pop_front();
  out->tag = k.tag;
  out->error = k.e.error;
  out->usbd = k.e.usbd;
  out->actual = k.actual;
  out->data = nullptr;
  out->size = 0;
  return ReapResult::Got;
}

void lu_forget(Handle h, uint32_t tag) {
  Lib* L = g_lib;
  if (L == nullptr) return;
  vplat::MutexLock lock(L->mu);
  Conn* c = conn_of(L, h);
  if (c == nullptr) return;
  auto it = c->pending.find(tag);
  if (it == c->pending.end()) return;
  libusb_cancel_transfer(it->second->t);
  // The kernel gives every discarded request back; until then its buffer is
  // the kernel's.
  while (c->pending.count(tag) != 0 && L->ok && !L->stop.load())
    c->cv.wait_for(L->mu, std::chrono::milliseconds(100));
}

const char* speed_name(int s) {
  switch (s) {
    case LIBUSB_SPEED_LOW:
      return "low";
    case LIBUSB_SPEED_FULL:
      return "full";
    case LIBUSB_SPEED_HIGH:
      return "high";
    case LIBUSB_SPEED_SUPER:
      return "super";
    case LIBUSB_SPEED_SUPER_PLUS:
      return "super-plus";
    default:
      return "unknown";
  }
}

bool looks_like_board(libusb_device* d) {
  libusb_config_descriptor* cfg = nullptr;
  if (libusb_get_active_config_descriptor(d, &cfg) != 0 || cfg == nullptr) return false;
  bool in = false, out = false, vendor = false;
  for (int i = 0; i < cfg->bNumInterfaces; ++i)
    for (int a = 0; a < cfg->interface[i].num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = cfg->interface[i].altsetting[a];
      vendor = vendor || alt.bInterfaceClass == 0xFF;
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        if ((ep.bmAttributes & 3) != LIBUSB_TRANSFER_TYPE_BULK) continue;
        in = in || ep.bEndpointAddress == boards::kBulkInAddress;
        out = out || ep.bEndpointAddress == boards::kBulkOutAddress;
      }
    }
  libusb_free_config_descriptor(cfg);
  return vendor && in && out;
}

}  // namespace

}  // namespace usbkit::backend

namespace usbkit::boards {

std::vector<DeviceReport> survey(std::string* error) {
  std::vector<DeviceReport> out;
  backend::Lib* L = backend::lib();
  if (!L->ok) {
    if (error) *error = "libusb cannot be initialised (no USB support in this system?)";
    return out;
  }
  const Table table = load();
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(L->ctx, &list);
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor dd;
    if (libusb_get_device_descriptor(list[i], &dd) != 0) continue;
    DeviceReport r;
    r.vid = dd.idVendor;
    r.pid = dd.idProduct;
    r.looks_like_board = backend::looks_like_board(list[i]);
    const Binding* b = find(table, dd.idVendor, dd.idProduct);
    if (b) r.profile = b->profile;
    if (!r.looks_like_board && b == nullptr) continue;
    std::vector<uint8_t> ports;
    r.path = backend::path_of_device(list[i], &r.bus, &ports);
    r.address = libusb_get_device_address(list[i]);
    r.node = backend::node_of(list[i]);
    r.speed = backend::speed_name(libusb_get_device_speed(list[i]));
    // What the library checks before it opens a board.
    std::vector<uint8_t> eps;
    const int iface = b != nullptr ? backend::board_interface(list[i], *b, &eps, &r.problem) : -1;
    if (b != nullptr && iface < 0) {
      out.push_back(std::move(r));
      continue;
    }
    libusb_device_handle* h = nullptr;
    int e = backend::open_device(list[i], &h);
    r.usable = e == 0;
    if (h && iface >= 0) r.kernel_driver = libusb_kernel_driver_active(h, iface) == 1;
    if (h) backend::close_device(h);
    if (e != 0) r.problem = backend::open_failure(list[i], e);
    out.push_back(std::move(r));
  }
  if (n >= 0) libusb_free_device_list(list, 1);
  return out;
}

}  // namespace usbkit::boards

namespace usbkit::backend {

constexpr Ops kLibusb{.list = lu_list,
                      .open_path = lu_open_path,
                      .open_sibling = lu_open_sibling,
                      .path_of = lu_path_of,
                      .close = lu_close,
                      .owns = lu_owns,
                      .info = request<info>,
                      .transfer = request<transfer>,
                      .cancel = request<cancel>,
                      .abort = request<abort_pipe>,
                      .reset_pipe = request<reset_pipe>,
                      .reset_port = request<reset_port>,
                      .pipe_size = request<pipe_size>,
                      .reap = lu_reap,
                      .forget = lu_forget};

const Ops& libusb_ops() { return kLibusb; }

}  // namespace usbkit::backend
