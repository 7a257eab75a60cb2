// Frames of the simulator's board sockets, shared by the kit's simulator
// backend and the simulator's transport. One stream socket per connection;
// every frame is a fixed header followed by `size` payload bytes. Both ends
// run on one machine, so fields are in host byte order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace usbkit::wire {

enum class Op : uint8_t {
  Info = 1,     // payload back: address (1), device descriptor (18), n x endpoint descriptor (7)
  Control = 2,  // setup[8]; OUT data follows, IN data comes back
  BulkIn = 3,   // `length` bytes asked of `endpoint`
  BulkOut = 4,  // data follows
  Cancel =
      5,  // completes pending request `tag` of this connection as cancelled; no reply of its own
  Abort = 6,  // completes every pending request of this connection on `endpoint` as cancelled, then
              // replies
  ResetPipe = 7,  // clears the halt of `endpoint`
  ResetPort = 8,  // fails every pending transfer of every connection to the board
  PipeSize = 9,   // transfer size of `endpoint`: setup[0] = 1 sets it to `length`; actual = size
};

struct Request {
  uint32_t size = 0;  // payload bytes after the header
  uint32_t tag = 0;   // chosen by the host, echoed by the completion
  uint8_t op = 0;
  uint8_t endpoint = 0;   // endpoint address (0x86, 0x02, 0 for control)
  uint8_t setup[8] = {};  // Control: bmRequestType, bRequest, wValue, wIndex, wLength (LE)
  uint16_t reserved = 0;
  uint32_t length = 0;  // bytes asked (BulkIn, Control IN) or sent
};

struct Completion {
  uint32_t size = 0;  // payload bytes after the header (IN data)
  uint32_t tag = 0;
  uint32_t error = 0;   // kit error code (usbkit::kError*)
  uint32_t usbd = 0;    // USBD status (usbkit::kUsbd*)
  uint32_t actual = 0;  // bytes moved
};

static_assert(sizeof(Request) == 24);
static_assert(sizeof(Completion) == 20);

// Largest payload either side accepts in one frame; bigger bulk transfers
// are refused with kErrorInvalidParameter.
constexpr uint32_t kMaxPayload = 64u << 20;

// Loopback TCP, for programs that have no Unix-domain sockets (Windows
// programs, also under Wine): the simulator's boards then also listen on
// 127.0.0.1, each with a port file <folder>/usb/<GUID>/<name> holding its
// port in decimal. Loopback ports are open to every local user, so a client
// first sends the kTokenSize characters of <folder>/sim.token (mode 0600,
// new at every start); a connection that sends anything else is dropped.
constexpr size_t kTokenSize = 64;
constexpr const char* kTokenFile = "sim.token";
// `digits` hex digits from the kernel's random source (a token for a
// loopback service); empty on failure. Linux only, as its callers are.
std::string random_hex(size_t digits);

// The user's runtime folder (namespace included) that the simulator serves
// from: vplat::runtime_dir(). Boards live in <it>/usb/<GUID>/<name>. Both
// are empty when the folder is refused (vplat::last_error() says why).
std::string runtime_dir();
std::string board_root();  // <runtime_dir()>/usb

// Unix-domain stream sockets of the boards. A path longer than a socket
// address holds (107 bytes, e.g. under a long namespace) still works: the
// socket is bound in a private folder of the user and `path` links to it.
// Connected descriptor (close-on-exec), or -1.
int connect_unix(std::string_view path);
// Bound and listening descriptor whose socket file has mode 0600, or -1.
// A stale socket file at `path` is replaced; a live one (something accepts
// on it, e.g. another simulator in the same namespace) makes this fail.
int listen_unix(std::string_view path);
// Removes what listen_unix(path) made.
void unlink_unix(std::string_view path);
// Path the peer of `fd` is bound to; empty when it cannot be told.
std::string peer_path(int fd);

}  // namespace usbkit::wire
