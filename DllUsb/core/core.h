// Internal API of the driver library: what every call family builds on.
// Implemented in DllUsb/core/ (call frame, shared state, guard, discovery,
// transport); read by DllUsb/io/ (single-shot calls) and DllUsb/acq/
// (acquisition). Nothing here is exported; exports live in *_exports.cpp
// files and go through export_call().
#pragma once

#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include "profile.h"         // namespace profile: constants of the build profile
#include "protocol.h"        // namespace protocol: the board protocol
#include "driver_status.h"   // drv::Status and its names
#include <vantrel/driver.h>  // the exports' declarations
#include <vantrel/platform/platform.h>
#include <vantrel/usbkit.h>

namespace drv {

constexpr int kMaxBoards = 128;
constexpr int kProcessEntries = 10;

// ------------------------------------------------------------ configuration record
// One per process; its layout is the interface's (vtl::conf, VTL_CONF_FIELDS
// in vantrel/driver.h).
constexpr size_t kConfigSize = vtl::conf::kSize;
struct ConfigRecord {
  std::array<uint8_t, kConfigSize> bytes{};
  int16_t i16(size_t off) const;
  void set_i16(size_t off, int16_t v);
  float f32(size_t off) const;
  void set_f32(size_t off, float v);
};
namespace cfg = ::vtl::conf;  // byte offsets: cfg::kAdChannels, ...

// The mode word's bits the driver reads: kModeScan, kModeDifferential, ...
using namespace ::vtl::mode;
ConfigRecord& config();  // this process's record

// Sensor scaling table installed by Init_Capt (84-byte entries, caller-owned).
const uint8_t* sensor_table();
void set_sensor_table(const uint8_t* table);

// Bit 0 set: per-call lock. Read when a board is claimed.
uint32_t process_lock_type();

// ------------------------------------------------------------ board context
// Per process and board; created on first open, closed (kept) on
// resynchronisation, destroyed at detach. Acquisition state is owned by
// DllUsb/acq (see acq_hooks.h); the event registry by DllUsb/io.
struct AcqState;
// The endpoint objects of a context, shared: a call that works without the
// board guard keeps its copy alive while another thread reopens the board.
// Each object has its own connection to the device, so it outlives the
// device handle it was made on.
struct Endpoints {
  std::shared_ptr<usbkit::Endpoint> bulk_in;
  std::shared_ptr<usbkit::Endpoint> bulk_out;
  std::shared_ptr<usbkit::ControlEndpoint> control;
};
struct BoardContext {
  std::atomic<uint32_t> flags{0};  // bit 0 abort flag, bit 1 stop flag
  std::atomic<usbkit::Handle> device{usbkit::kInvalidHandle};
  // Replaced only under the board guard, and then under endpoints_mu too:
  // guarded code reads them directly, other code through endpoints().
  std::shared_ptr<usbkit::Endpoint> bulk_in;
  std::shared_ptr<usbkit::Endpoint> bulk_out;
  std::shared_ptr<usbkit::ControlEndpoint> control;
  std::unique_ptr<AcqState> acq;  // created by acq_prepare()
  uint16_t board = 0;             // the board number it was opened for
  BoardContext();                 // both defined where AcqState is complete
  ~BoardContext();
  bool open() const { return device.load() != usbkit::kInvalidHandle; }
  Endpoints endpoints() const {
    vplat::MutexLock hold(endpoints_mu);
    return {bulk_in, bulk_out, control};
  }
  // Installs `next` and gives back the set it replaced.
  Endpoints swap_endpoints(Endpoints next) {
    vplat::MutexLock hold(endpoints_mu);
    std::swap(bulk_in, next.bulk_in);
    std::swap(bulk_out, next.bulk_out);
    std::swap(control, next.control);
    return next;
  }
  mutable vplat::Mutex endpoints_mu;
};
constexpr uint32_t kAbortFlag = 1u << 0;
constexpr uint32_t kStopFlag = 1u << 1;

// Null when this process has no context for the board (or board >= 128).
BoardContext* context(uint16_t board);

// Shared per-board facts the I/O calls read or write (under the guard).
uint8_t firmware_revision(uint16_t board);
uint8_t* output_image(uint16_t board);  // 10 bytes, shared by all processes
int32_t board_count();                  // of the last enumeration (shared)

// ------------------------------------------------------------ semaphore waits
// A bounded wait on a semaphore, released when the holder goes or by
// release(); false when the wait failed (or `sem` is null), and then it
// holds nothing. For the lock analysis it holds `sem` either way: every
// use tests it first.
class VTL_SCOPED_CAPABILITY SemaphoreHold {
 public:
  SemaphoreHold(vplat::Semaphore* sem, uint32_t timeout_ms) VTL_ACQUIRE(sem)
      : sem_(sem != nullptr && sem->wait(timeout_ms) == vplat::WaitResult::Signaled ? sem
                                                                                    : nullptr) {}
  // The same with a wait of the caller's own.
  SemaphoreHold(vplat::Semaphore* sem, vplat::WaitResult (&wait)(vplat::Semaphore&))
      VTL_ACQUIRE(sem)
      : sem_(sem != nullptr && wait(*sem) == vplat::WaitResult::Signaled ? sem : nullptr) {}
  ~SemaphoreHold() VTL_RELEASE() { release(); }
  SemaphoreHold(const SemaphoreHold&) = delete;
  SemaphoreHold& operator=(const SemaphoreHold&) = delete;
  void release() VTL_RELEASE() {
    if (sem_ != nullptr) std::exchange(sem_, nullptr)->release(1);
  }
  explicit operator bool() const { return sem_ != nullptr; }

 private:
  vplat::Semaphore* sem_;
};

// ------------------------------------------------------------ board guard
// `*claimed` tells whether this call made the process the owner (it was not
// already): only such a call may drop the claim again.
Status station_take(uint16_t board, bool* claimed = nullptr);
void station_drop(uint16_t board);

// A station claim held for a scope. It drops only a claim its own take
// made: a claim found in place (a running scan's, in another thread of the
// process) is not its to give away. Move-only.
class StationClaim {
 public:
  StationClaim() = default;
  StationClaim(StationClaim&& other) noexcept
      : board_(other.board_), claimed_(std::exchange(other.claimed_, false)) {}
  StationClaim& operator=(StationClaim&& other) noexcept {
    if (this != &other) {
      drop();
      board_ = other.board_;
      claimed_ = std::exchange(other.claimed_, false);
    }
    return *this;
  }
  ~StationClaim() { drop(); }
  // Under the process's lock type, or the one given.
  Status take(uint16_t board);
  Status take_as(uint16_t board, uint32_t lock_type);
  void drop();
  // Whether this holder made the claim (and will drop it).
  bool claimed() const { return claimed_; }

 private:
  uint16_t board_ = 0;
  bool claimed_ = false;
};

// The board guard of one board for a scope: the process's board semaphore,
// the station claim between processes, the board's context open and
// current. A background scan moves it to its acquisition thread, which then
// holds it until it ends. Move-only.
class BoardGuard {
 public:
  BoardGuard() = default;
  BoardGuard(BoardGuard&& other) noexcept
      : board_(other.board_),
        held_(std::exchange(other.held_, false)),
        claim_(std::move(other.claim_)) {}
  BoardGuard& operator=(BoardGuard&& other) noexcept {
    if (this != &other) {
      release();
      board_ = other.board_;
      held_ = std::exchange(other.held_, false);
      claim_ = std::move(other.claim_);
    }
    return *this;
  }
  ~BoardGuard() { release(); }
  // kOk when held; otherwise the call's status, and nothing is held.
  Status acquire(uint16_t board_type, uint16_t board);
  void release();
  explicit operator bool() const { return held_; }

 private:
  uint16_t board_ = 0;
  bool held_ = false;
  StationClaim claim_;
};

// The call frame of every board-accessing export: guard, open-device test
// (kBadAddress), work, release; the release never changes the status returned. A
// work taking (BoardContext&, BoardGuard&) may move the guard to a thread it
// starts (the acquisition thread), which then releases it when it ends.
template <class Work>
Status board_call(uint16_t board_type, uint16_t board, Work&& work) {
  BoardGuard guard;
  if (const Status s = guard.acquire(board_type, board); s != kOk) return s;
  BoardContext* ctx = context(board);
  if (ctx == nullptr || !ctx->open()) return kBadAddress;
  if constexpr (std::is_invocable_v<Work&, BoardContext&, BoardGuard&>) {
    return work(*ctx, guard);
  } else {
    return work(*ctx);
  }
}

// ------------------------------------------------------------ transport
// Length arguments are in/out (bytes moved on return). Time-out of each
// transfer: length x factor + 4000 ms. Status mapping: kNoDevice no context,
// kTimeout time-out (kit error 997), kIoctlFailed other failure, and a wrong
// length kVendorRequestIo, kBulkReadIo or kBulkWriteIo.
Status vendor_out(BoardContext* ctx, uint8_t request, uint8_t* buf, uint32_t& len, uint32_t factor);
Status bulk_read(BoardContext* ctx, uint8_t* buf, uint32_t& len, uint32_t factor);
Status bulk_write(BoardContext* ctx, uint8_t* buf, uint32_t& len, uint32_t factor);
// 1 = halted; 45 (kVendorRequestIo) without a control endpoint; 0 when the
// query fails.
uint8_t endpoint_halted(usbkit::ControlEndpoint* control, int direction /*0 OUT, 1 IN*/);
Status map_last_error(uint32_t kit_error);

// Command block: 30 big-endian words, command number in word 0. Offsets
// are the command's own, from protocol.h.
class CommandBlock {
 public:
  explicit CommandBlock(uint16_t command) { put(protocol::kCommandNumber, command); }
  CommandBlock& put(size_t byte_offset, uint16_t v) {
    bytes_[byte_offset] = static_cast<uint8_t>(v >> 8);
    bytes_[byte_offset + 1] = static_cast<uint8_t>(v & 0xFF);
    return *this;
  }
  // A 32-bit value as two words, high first.
  CommandBlock& put32(size_t high, size_t low, uint32_t v) {
    return put(high, static_cast<uint16_t>(v >> 16)).put(low, static_cast<uint16_t>(v & 0xFFFF));
  }
  CommandBlock& put_byte(size_t byte_offset, uint8_t v) {
    bytes_[byte_offset] = v;
    return *this;
  }
  // The gain code of each channel, protocol::kGainEntries words.
  CommandBlock& gains(const uint16_t* codes) {
    for (size_t i = 0; i < protocol::kGainEntries; ++i) put(protocol::kGainWords + 2 * i, codes[i]);
    return *this;
  }
  CommandBlock& mode(uint16_t m) { return put(protocol::kModeWord, m); }
  uint8_t* data() { return bytes_.data(); }
  const std::array<uint8_t, protocol::kBlockBytes>& bytes() const { return bytes_; }

 private:
  std::array<uint8_t, protocol::kBlockBytes> bytes_{};
};
// Little-endian reply words.
inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The command request with the block, factor 1.
Status send_command(BoardContext& ctx, CommandBlock block);
// The abort request, no data stage. The board may answer it with a
// zero-length or short transfer on bulk IN that nobody reads; until a read
// is known to have taken it, the next send_command first clears the pipe.
// `scan_ended`: the board's scan is known to have sent its last byte, so
// that clearing waits only briefly for an answer.
Status send_abort_request(BoardContext& ctx, bool scan_ended = false);
// A read took the end of transfer that answered the abort request.
void abort_answer_taken(BoardContext& ctx);
// The command acknowledgement after a write-type command, by board type
// and the slot's firmware revision: 0 when the board sends none.
Status read_ack(BoardContext& ctx, uint16_t board);
// send_command then read_ack: the shape of every write-type command.
Status write_command(BoardContext& ctx, uint16_t board, CommandBlock block);

// A command answered by a 16-bit value and the board's status word. The two
// statuses stay apart: a value that arrived with a board error is still
// written out, one that never arrived is not.
struct ValueReply {
  Status transfer = kOk;  // not kOk: nothing arrived (or a check refused the call)
  uint16_t value = 0;
  Status board = kOk;
};

// Highest channel + 1 of single conversions, the range calls and the scans
// for `mode` (differential or not).
uint16_t channel_limit(uint16_t mode);

// The single conversion behind Ain/Ainf, without the guard, shared by every
// call that converts one channel: channel (kBadChannel), gain (kBadGain) and
// open-device (kBadAddress) checks, then command 3 and its 4-byte reply.
ValueReply single_conversion(BoardContext* ctx, uint16_t channel, uint16_t gain, uint16_t mode);

// ------------------------------------------------------------ discovery
// Both take the library lock themselves.
Status enumerate();
Status open_context(uint16_t board);
void close_context(uint16_t board, bool destroy);
// Board reset of Reset_carte (flags bit 0 set: no enumeration); also used
// by the calibration.
Status board_reset(uint16_t board, uint16_t flags);
// Reset_carte's work, guard included.
Status reset_carte(uint16_t flags, uint16_t board_type, uint16_t board);
// Status of the library's attach (0, or why the load failed); when not 0,
// every board call answers it and Get_Nb_Cartes answers 0.
Status attach_status();
// attach_status(), after trying a failed attach again (at once while a live
// process holds the library lock): the entry of every call.
Status ensure_attached();
// In a forked child, whose attach state is still the parent's: drops it and
// attaches as the new process (what ensure_attached() does first).
void renew_if_forked();

// Firmware revision read (command 30, 2-byte reply, byte 0), without the
// guard: kBadAddress when the board is not open; *revision untouched on failure.
Status firmware_revision_read(BoardContext& ctx, uint8_t* revision);
// I/O reset (command 20, word 1 = param), without the guard: kBadAddress not
// open, kVendorRequestIo when the request failed; marks the slot's reserved bytes 0xFF.
Status io_reset(uint16_t param, uint16_t board);

// ------------------------------------------------------------ library lifecycle
// Run by the library's constructor and destructor; the core's own tests call
// them directly. attach returns what attach_status() answers afterwards.
Status process_attach();
void process_detach();

// ------------------------------------------------------------ exports
template <class... P>
constexpr bool all_set(const P*... p) {
  return ((p != nullptr) && ...);
}

// Every export is a thin C function: unpack, call, return the status as its
// C code. No exception escapes.
template <class F>
int16_t export_call(F&& f) noexcept {
  try {
    renew_if_forked();
    return to_c(f());
  } catch (...) {
    return to_c(kAllocFailed);  // out of memory is the only thing our code throws
  }
}
// The same for exports that take no board guard: a library whose attach
// failed stays loaded but unusable, and says why before anything else.
template <class F>
int16_t unguarded_call(F&& f) noexcept {
  const Status attached = ensure_attached();
  return attached != kOk ? to_c(attached) : export_call(std::forward<F>(f));
}
// ------------------------------------------------------------ debug trace
// Declared first in an export, traces its name and arguments on entry and its
// C result on the way out (VANTREL_DEBUG=1 and above; one load when off).
class ExportTrace {
 public:
  template <class... A>
  ExportTrace(const char* name, const char* arg_names, const A&... args) noexcept {
    if (!vplat::tracing(vplat::TraceLevel::kExports)) return;
    Arguments out(arg_names);
    (out.add(args), ...);
    vplat::trace("export", "%s(%s)", name, out.text);
    name_ = name;
    trace_detail::last_c_status = kNoStatus;
  }
  ~ExportTrace() {
    if (name_ != nullptr) finish();
  }
  ExportTrace(const ExportTrace&) = delete;
  ExportTrace& operator=(const ExportTrace&) = delete;

 private:
  static constexpr int32_t kNoStatus = INT32_MIN;
  // "name=value, ..." from the stringised names and the values.
  struct Arguments {
    explicit Arguments(const char* arg_names) : names(arg_names) {}
    const char* names;
    char text[512] = {};
    size_t at = 0;
    template <class T>
    void add(const T& v) {
      put_name();
      if constexpr (std::is_floating_point_v<T>) {
        put("%g", double(v));
      } else if constexpr (std::is_pointer_v<T>) {
        put("%p", reinterpret_cast<const void*>(v));
      } else if constexpr (std::is_signed_v<T>) {
        put("%lld", static_cast<long long>(v));
      } else {
        put("%llu", static_cast<unsigned long long>(v));
      }
    }
    void put_name();
    void put(const char* format, ...) __attribute__((format(printf, 2, 3)));
  };
  void finish() noexcept;
  const char* name_ = nullptr;
};
#define VTL_TRACE_EXPORT(...) \
  const ::drv::ExportTrace vtl_export_trace_(__func__, #__VA_ARGS__ __VA_OPT__(, ) __VA_ARGS__)

// Each definition must match its declaration in vantrel/driver.h: a C one
// that differs does not compile, a C++ one would export another decorated
// name and fail the export check.
#define VTL_EXPORT extern "C" __attribute__((visibility("default")))
// The pipe-maintenance calls keep C++ linkage (decorated names).
#define VTL_EXPORT_CXX __attribute__((visibility("default")))

}  // namespace drv
