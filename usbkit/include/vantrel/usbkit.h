// Stand-in for the vendor USB client kit: a device object per interface GUID
// and control/bulk endpoint objects. The public API is backend-neutral; the
// backend (first: the simulator's socket protocol) is chosen inside.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace usbkit {

using Handle = int64_t;  // same as vplat::Handle (a descriptor)
constexpr Handle kInvalidHandle = -1;

// last_error() values. kErrorIoPending is the kit's "did not complete in time".
constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorIoPending = 997;
constexpr uint32_t kErrorGenFailure = 31;    // device answered with a stall / failure
constexpr uint32_t kErrorDeviceGone = 1167;  // device not connected / port dropped
constexpr uint32_t kErrorCancelled = 995;    // aborted by pipe abort
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorAccessDenied = 5;  // the device node may not be opened
constexpr uint32_t kErrorBusy = 170;        // another process has claimed the interface

// usb_status() values (USBD status of the last transfer).
constexpr uint32_t kUsbdSuccess = 0x00000000;
constexpr uint32_t kUsbdStall = 0xC0000004;
constexpr uint32_t kUsbdCancelled = 0xC0010000;
constexpr uint32_t kUsbdDeviceGone = 0xC0007000;
constexpr uint32_t kUsbdTimeout = 0xC0006000;
constexpr uint32_t kUsbdBufferOverrun = 0xC000000C;  // a packet bigger than the room left (babble)
constexpr uint32_t kUsbdRequestFailed = 0x80000500;  // failed for another reason

struct EndpointDescriptor {
  uint8_t length = 7;
  uint8_t type = 5;
  uint8_t address = 0;
  uint8_t attributes = 0;  // 0 control, 2 bulk
  uint16_t max_packet_size = 0;
  uint8_t interval = 0;

  std::array<uint8_t, 7> bytes() const;  // wire form, size little-endian
  static EndpointDescriptor from_bytes(const uint8_t* seven);
  bool is_in() const { return (address & 0x80) != 0; }
};

using DeviceDescriptor = std::array<uint8_t, 18>;

class Endpoint;

// Opaque ticket of one queued asynchronous read.
struct Transfer;

class Endpoint {
 public:
  virtual ~Endpoint() = default;

  const EndpointDescriptor& descriptor() const { return desc_; }
  void set_timeout(uint32_t ms) { timeout_ms_ = ms; }
  uint32_t timeout() const { return timeout_ms_; }
  // Transfer size of the device's pipe (kept by the device, so every
  // endpoint object of the pipe sees what another one set); 0 when the
  // device cannot be asked.
  virtual void set_transfer_size(int32_t bytes) = 0;
  virtual int32_t transfer_size() const = 0;

  // Blocking transfer in the endpoint's direction; `len` in: bytes asked,
  // out: bytes moved. False on failure (see last_error()); a read that ends
  // early with a short packet is a success with fewer bytes. One that does
  // not complete within timeout() is cancelled on the device before this
  // returns (kErrorIoPending), so it cannot take data meant for a later one.
  virtual bool transfer(uint8_t* buf, int32_t& len) = 0;

  // Queued reads (IN endpoints): complete in the order queued, across every
  // endpoint object of the pipe. begin_read returns null on failure; `buf`
  // must stay valid until finish(). wait() is bounded (false and
  // kErrorIoPending when the read is still pending; it stays queued).
  // finish() ends the ticket, giving the length received: false when it
  // failed or was cancelled (kErrorCancelled after abort_pipe), and a read
  // still pending is cancelled first (kErrorIoPending). After finish the
  // ticket is gone. abort_pipe() may be called from another thread while
  // one waits; the wait then returns at once.
  virtual Transfer* begin_read(uint8_t* buf, int32_t len) = 0;
  virtual bool wait(Transfer* t, uint32_t timeout_ms) = 0;
  virtual bool finish(Transfer* t, int32_t& len) = 0;

  virtual bool reset_pipe() = 0;  // clears a halt
  virtual bool abort_pipe() = 0;  // cancels every pending transfer of this object

  // Read by other threads while a transfer runs (e.g. USB_GetUsbLastError).
  uint32_t last_error() const { return last_error_.load(std::memory_order_relaxed); }
  uint32_t usb_status() const { return usb_status_.load(std::memory_order_relaxed); }

 protected:
  EndpointDescriptor desc_{};
  uint32_t timeout_ms_ = 10000;
  std::atomic<uint32_t> last_error_{kErrorSuccess};
  std::atomic<uint32_t> usb_status_{kUsbdSuccess};
};

class ControlEndpoint : public Endpoint {
 public:
  enum class Target : uint8_t { Device = 0, Interface = 1, Endpoint = 2, Other = 3 };
  enum class ReqType : uint8_t { Standard = 0, Class = 1, Vendor = 2 };
  enum class Direction : uint8_t { ToDevice = 0, FromDevice = 1 };

  // Setup fields used by the next transfer().
  Target target = Target::Device;
  ReqType req_type = ReqType::Vendor;
  Direction direction = Direction::ToDevice;
  uint8_t req_code = 0;
  uint16_t value = 0;
  uint16_t index = 0;

  uint8_t request_type_byte() const {
    return static_cast<uint8_t>((static_cast<uint8_t>(direction) << 7) |
                                (static_cast<uint8_t>(req_type) << 5) |
                                static_cast<uint8_t>(target));
  }
};

// Endpoint objects made on a device handle (of this process) from a
// descriptor. Null on failure.
std::unique_ptr<Endpoint> make_bulk_endpoint(Handle device, const EndpointDescriptor& d);
std::unique_ptr<ControlEndpoint> make_control_endpoint(Handle device, const EndpointDescriptor& d);

// Opens a device again by its path, for when a handle cannot be duplicated
// from another process. kInvalidHandle on failure. Close with close_handle.
Handle open_device_path(std::string_view path);
bool close_handle(Handle h);
// A copy of a device handle of this process, and of one of another live
// process (its process key) to the device at `path`; kInvalidHandle when
// the backend's handles cannot be copied that way (then open it by path).
Handle duplicate_handle(Handle own);
Handle duplicate_from_process(uint64_t process_key, Handle conn, std::string_view path);

// Interface GUID in text form, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
using Guid = std::string;

class Device {
 public:
  virtual ~Device() = default;  // closes what is open

  virtual int device_count() = 0;
  // Closes the device open before, opens device i of the GUID (stable
  // listing order), reads its descriptors and builds its endpoint objects.
  virtual bool open(int index) = 0;
  // The same for the device at `path`, wherever it now stands in the
  // listing; false when no present device of the GUID has that path.
  virtual bool open_path(std::string_view path) = 0;
  virtual void close() = 0;
  virtual bool is_open() const = 0;

  virtual Handle handle() const = 0;
  virtual std::string path() const = 0;
  virtual uint8_t usb_address() const = 0;
  virtual DeviceDescriptor device_descriptor() const = 0;
  // Entry 0 is the control endpoint (7, 5, 0, 0, control packet size, 0).
  virtual std::vector<EndpointDescriptor> endpoints() const = 0;
  virtual Endpoint* bulk_in() = 0;
  virtual Endpoint* bulk_out() = 0;
  virtual ControlEndpoint* control() = 0;
  // Resets the parent port of the open device: every pending transfer of
  // every connection to it fails.
  virtual bool reset_port() = 0;
};

// Creates the device object for `guid` and opens device 0 when present.
// Never null.
std::unique_ptr<Device> create_device(const Guid& guid);

// The backend this process lists devices with ("libusb", "sim", "null") and
// why (the environment variable, or the default rule).
struct BackendChoice {
  std::string name;
  std::string reason;
};
BackendChoice backend_choice();

// Which backend serves a device path ("libusb", "sim"): real boards have
// paths "usb:<bus>-<ports>".
const char* backend_of_path(std::string_view path);

}  // namespace usbkit
