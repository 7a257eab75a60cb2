/*
 * Serves one simulated USB board to clients over a Unix socket and, when a port file is set,
 * loopback TCP. Received bytes pass through read_from to dispatch, which answers a request at once
 * or parks it in reads_ or writes_. Firmware data enter through in_write, and serve_in pairs the
 * resulting stream with parked reads in order, while serve_out feeds parked writes to the
 * firmware. Answers are only appended to a connection's buffer, and write_to sends them. service
 * drives the timed work, with demand_changed_ asking it for another pass. Dropped connections stay
 * in conns_ until reap_dead, so references held by callers remain valid.
 */
#include "transport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <vantrel/usbkit.h>

namespace vsim {

using usbkit::wire::Op;
using usbkit::wire::Request;

namespace {
constexpr size_t kLogLimit = 65536;  // oldest entries go first
constexpr uint8_t kIn = fw::wire::kEndpointIn, kOut = fw::wire::kEndpointOut;

// Monotonic time, so a change of the wall clock cannot move due times or log stamps.
int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

Clock::Clock() : start_ns_(steady_ns()) {}
uint64_t Clock::now_us() const { return static_cast<uint64_t>((steady_ns() - start_ns_) / 1000); }

BoardPort::BoardPort(int id, const BoardSpec& spec, std::string path, const Clock& clock)
    : id_(id), spec_(spec), path_(std::move(path)), clock_(clock) {}

// If still plugged, this also calls fw_->port_reset(), so a firmware that is set must still be
// usable here.
BoardPort::~BoardPort() { unplug(); }

// Only stores the settings. The TCP listener is opened by the next plug() that finds the port
// closed, and only if the port file name is not empty.
void BoardPort::listen_tcp(std::string port_file, std::string token) {
  port_file_ = std::move(port_file);
  token_ = std::move(token);
}

// Returns a listening descriptor, or -1 with the socket closed. The port number is published
// through port_file only once the socket is listening, so a client that reads the file can
// connect.
int listen_loopback(const std::string& port_file) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // Zeroing leaves the port at 0, which lets the kernel pick a free one; getsockname then reads
  // back which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string text = std::to_string(ntohs(a.sin_port)) + "\n";
  // Written under a temporary name and renamed, so a reader never finds a half-written number.
  const std::string tmp = port_file + ".tmp";
  ::unlink(tmp.c_str());
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = out >= 0 && ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (out >= 0) ::close(out);
  // The rename happens only after a complete write; a failure in any step gives up the socket too.
  ok = ok && ::rename(tmp.c_str(), port_file.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    ::close(fd);
    return -1;
  }
  return fd;
}

// Opens both listeners or neither: if TCP fails, the Unix socket is taken down again. Calling it
// while plugged changes nothing.
bool BoardPort::plug() {
  if (listen_fd_ >= 0) return true;
  listen_fd_ = usbkit::wire::listen_unix(path_);
  if (listen_fd_ < 0) return false;
  if (!port_file_.empty()) {
    tcp_fd_ = listen_loopback(port_file_);
    if (tcp_fd_ < 0) {
      ::close(listen_fd_);
      listen_fd_ = -1;
      usbkit::wire::unlink_unix(path_);
      return false;
    }
  }
  // A fresh plug ends an injected PortDrop. Halted endpoints and stored faults are not touched
  // here.
  dropped_ = false;
  return true;
}

// Parked requests vanish with their connections and get no completion, since there is no longer a
// socket to carry one.
void BoardPort::unplug() {
  if (listen_fd_ < 0) return;
  ::close(listen_fd_);
  listen_fd_ = -1;
  usbkit::wire::unlink_unix(path_);
  if (tcp_fd_ >= 0) {
    ::close(tcp_fd_);
    tcp_fd_ = -1;
    ::unlink(port_file_.c_str());
  }
  // Dropped connections stay listed (dead) until the I/O loop reaps them.
  for (Conn& c : conns_) drop_conn(c);
  // Data buffered for the old connections must not reach clients that connect after the next plug.
  in_flush();
  if (fw_) fw_->port_reset();
}

void BoardPort::accept_all() {
  for (;;) {
    // Non-blocking mode is essential: read_from keeps receiving until the socket would block, and
    // must not stall the other connections.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    // The socket file is 0600 in a 0700 folder; the credential check keeps
    // that promise should the folder's mode ever be loosened.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(fd);
      continue;
    }
    Conn c;
    c.fd = fd;
    // Parked requests keep a pointer to their Conn, so elements of conns_ must not move while they
    // are listed.
    conns_.push_back(std::move(c));
  }
}

void BoardPort::accept_tcp() {
  for (;;) {
    int fd = ::accept4(tcp_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // Frames are small and each waits for an answer.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Conn c;
    c.fd = fd;
    // TCP gives no peer user id to check, so the stream must begin with the token before any
    // request is parsed.
    c.needs_token = true;
    conns_.push_back(std::move(c));
  }
}

// Safe to repeat on the same connection. It erases the parked requests that point to c but leaves
// c itself in conns_, because callers may be looping over the list or still holding the reference.
void BoardPort::drop_conn(Conn& c) {
  if (c.dead) return;
  c.dead = true;
  auto mine = [&](Conn* o) { return o == &c; };
  for (auto it = reads_.begin(); it != reads_.end();)
    it = mine(it->conn) ? reads_.erase(it) : it + 1;
  for (auto it = writes_.begin(); it != writes_.end();)
    it = mine(it->conn) ? writes_.erase(it) : it + 1;
  demand_changed_ = true;
  ::close(c.fd);
  c.fd = -1;
}

// Destroys Conn objects, so call it only where no loop over conns_ is running and no reference to
// a dead one is in use.
void BoardPort::reap_dead() {
  conns_.remove_if([](const Conn& c) { return c.dead; });
}

// Collects what the socket has, then dispatches each whole frame. An incomplete frame stays in
// c.in for the next call.
void BoardPort::read_from(Conn& c, bool hung_up) {
  uint8_t buf[65536];
  for (;;) {
    ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
    if (r > 0) {
      c.in.insert(c.in.end(), buf, buf + r);
      // A short read took all there was: the next poll tells of more, and
      // the receive that would only say "nothing" is saved. A peer that has
      // hung up is read to its end now, so that its close is seen before any
      // other connection's next request.
      if (!hung_up && static_cast<size_t>(r) < sizeof buf) break;
      continue;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (r < 0 && errno == EINTR) continue;
    // Reached at end of stream or on a hard error. Requests received but not yet dispatched are
    // discarded with the connection.
    drop_conn(c);
    return;
  }
  size_t off = 0;
  if (c.needs_token) {
    // The token may arrive in pieces. With a 32-byte token and 10 bytes received, those 10 are
    // compared; if they match they stay in c.in, and the next call compares again from the start.
    const size_t n = std::min(c.in.size(), token_.size());
    // Compared in full whatever differs, so that timing tells nothing.
    unsigned diff = 0;
    for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned>(c.in[i] ^ token_[i]);
    if (diff != 0) {
      drop_conn(c);
      return;
    }
    if (n < token_.size()) return;
    c.needs_token = false;
    off = token_.size();
  }
  while (!c.dead && c.in.size() - off >= sizeof(Request)) {
    Request req;
    // Copied out because a frame can begin at any offset, which need not be aligned for a Request.
    std::memcpy(&req, c.in.data() + off, sizeof req);
    // Checked before waiting for the payload, so an oversized frame is refused rather than
    // buffered.
    if (req.size > usbkit::wire::kMaxPayload) {
      drop_conn(c);
      return;
    }
    if (c.in.size() - off < sizeof req + req.size) break;
    // The payload pointer leads into c.in and holds only during this call; whatever outlives it
    // must be copied.
    dispatch(c, req, c.in.data() + off + sizeof req);
    off += sizeof req + req.size;
  }
  // Consumed frames are removed once, after the loop, which keeps payload pointers steady and
  // shifts the remaining bytes a single time.
  if (!c.dead) c.in.erase(c.in.begin(), c.in.begin() + static_cast<ptrdiff_t>(off));
}

// Sends until the buffer is empty or the socket is full. In the latter case out_off remembers the
// position for the next call. MSG_NOSIGNAL turns a closed peer into an error return instead of a
// SIGPIPE.
void BoardPort::write_to(Conn& c) {
  while (!c.dead && c.out_off < c.out.size()) {
    ssize_t w = ::send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      c.out_off += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    drop_conn(c);
    return;
  }
  c.out.clear();
  c.out_off = 0;
}

// Appends a completion header and its data to the connection's output. n counts the bytes that
// follow the header, while actual is the transfer count reported: a finished 100-byte write has n
// = 0 and actual = 100.
void BoardPort::complete(Conn* c, uint32_t tag, uint32_t error, uint32_t usbd, uint32_t actual,
                         const uint8_t* data, size_t n) {
  if (c == nullptr || c->dead) return;
  usbkit::wire::Completion h;
  h.size = static_cast<uint32_t>(n);
  h.tag = tag;
  h.error = error;
  h.usbd = usbd;
  h.actual = actual;
  // The header goes out as raw memory, so both ends must agree on its layout and byte order.
  const auto* hb = reinterpret_cast<const uint8_t*>(&h);
  c->out.insert(c->out.end(), hb, hb + sizeof h);
  if (n > 0) c->out.insert(c->out.end(), data, data + n);
}

// Reports the bytes gathered so far even when the read fails. The caller must remove p from reads_
// afterwards.
void BoardPort::complete_in(PendingIn& p, uint32_t error, uint32_t usbd) {
  complete(p.conn, p.tag, error, usbd, static_cast<uint32_t>(p.got.size()), p.got.data(),
           p.got.size());
  demand_changed_ = true;
}

// Logs and reports only the bytes the firmware took, so a write cancelled halfway shows its true
// extent. The caller removes p from writes_.
void BoardPort::complete_out(PendingOut& p, uint32_t error, uint32_t usbd) {
  if (p.taken > 0) {
    LogEntry e;
    e.kind = LogEntry::Kind::BulkOut;
    e.data.assign(p.data.begin(), p.data.begin() + static_cast<ptrdiff_t>(p.taken));
    add_log(std::move(e));
  }
  complete(p.conn, p.tag, error, usbd, static_cast<uint32_t>(p.taken));
}

// Completes and removes every parked transfer for which pred(connection, tag, endpoint) holds.
// Partial byte counts are still reported.
template <class Pred>
void BoardPort::fail_pending(Pred pred, uint32_t error, uint32_t usbd) {
  for (auto it = reads_.begin(); it != reads_.end();) {
    if (pred(it->conn, it->tag, kIn)) {
      complete_in(*it, error, usbd);
      it = reads_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = writes_.begin(); it != writes_.end();) {
    if (pred(it->conn, it->tag, kOut)) {
      complete_out(*it, error, usbd);
      it = writes_.erase(it);
    } else {
      ++it;
    }
  }
}

// Yields 33 bytes: one address byte, an 18-byte device descriptor and two 7-byte endpoint
// descriptors. The address stays within USB's 1 to 127: id 0 gives 1, id 126 gives 127 and id 127
// gives 1 again.
std::vector<uint8_t> BoardPort::info_block() const {
  const uint16_t vid = usb_vendor_of(spec_.profile), pid = usb_product_of(spec_.profile);
  const uint16_t mps = packet_size();
  // USB descriptors hold 16-bit values low byte first, so 512 becomes 0x00, 0x02.
  const auto lo = [](uint16_t v) { return static_cast<uint8_t>(v & 0xFF); };
  const auto hi = [](uint16_t v) { return static_cast<uint8_t>(v >> 8); };
  // One list, built once: growing the vector by insert() made GCC 12 at -O3
  // report a false out-of-bounds copy.
  return {static_cast<uint8_t>(id_ % 127 + 1),
          // device descriptor: USB 2.0, vendor class, 64-byte control packets
          18, 1, 0x00, 0x02, 0xFF, 0x00, 0x00, 64, lo(vid), hi(vid), lo(pid), hi(pid),
          spec_.firmware_revision, 0, 1, 2, 3, 1,
          // the two bulk endpoints
          7, 5, kIn, 2, lo(mps), hi(mps), 0, 7, 5, kOut, 2, lo(mps), hi(mps), 0};
}

// Cases that accept the request return; a break falls through to the invalid-parameter answer at
// the end.
void BoardPort::dispatch(Conn& c, const Request& r, const uint8_t* payload) {
  using usbkit::kErrorDeviceGone, usbkit::kUsbdDeviceGone, usbkit::kErrorGenFailure,
      usbkit::kUsbdStall, usbkit::kErrorCancelled, usbkit::kUsbdCancelled;
  Op op = static_cast<Op>(r.op);
  // A dropped port still answers Info, and Cancel has to pass because it produces no answer of its
  // own.
  if (dropped_ && op != Op::Info && op != Op::Cancel) {
    complete(&c, r.tag, kErrorDeviceGone, kUsbdDeviceGone, 0);
    return;
  }
  switch (op) {
    case Op::Info: {
      std::vector<uint8_t> b = info_block();
      size_t n = std::min<size_t>(b.size(), r.length);
      complete(&c, r.tag, 0, 0, static_cast<uint32_t>(n), b.data(), n);
      return;
    }
    case Op::Control:
      control(c, r, payload);
      return;
    case Op::BulkIn:
      if (r.endpoint != kIn) break;
      if (halted_in_) {
        complete(&c, r.tag, kErrorGenFailure, kUsbdStall, 0);
      } else if (r.length == 0) {
        // Must not be parked: serve_in stops when a read needs no bytes, so a zero-length one
        // would block all reads behind it.
        complete(&c, r.tag, 0, 0, 0);
      } else {
        reads_.push_back(PendingIn{&c, r.tag, r.length, {}});
        demand_changed_ = true;
        serve_in();
      }
      return;
    case Op::BulkOut:
      if (r.endpoint != kOut) break;
      if (halted_out_) {
        complete(&c, r.tag, kErrorGenFailure, kUsbdStall, 0);
      } else {
        // The payload is copied because read_from erases it from its buffer after dispatching.
        writes_.push_back(PendingOut{&c, r.tag, std::vector<uint8_t>(payload, payload + r.size)});
        serve_out();
      }
      return;
    // r.tag names the transfer to cancel, not this request. Only the cancelled transfer gets a
    // completion; if it has already finished, nothing is sent.
    case Op::Cancel:
      fail_pending([&](Conn* o, uint32_t tag, uint8_t) { return o == &c && tag == r.tag; },
                   kErrorCancelled, kUsbdCancelled);
      return;
    // Affects only this connection's transfers on the given endpoint. Its own completion is queued
    // after theirs.
    case Op::Abort:
      fail_pending([&](Conn* o, uint32_t, uint8_t ep) { return o == &c && ep == r.endpoint; },
                   kErrorCancelled, kUsbdCancelled);
      complete(&c, r.tag, 0, 0, 0);
      return;
    case Op::ResetPipe:
      if (r.endpoint == kIn) halted_in_ = false;
      if (r.endpoint == kOut) halted_out_ = false;
      complete(&c, r.tag, 0, 0, 0);
      return;
    // Unlike Abort, this fails the transfers of all connections, discards buffered input and
    // clears both halts before confirming.
    case Op::ResetPort:
      fail_pending([](Conn*, uint32_t, uint8_t) { return true; }, kErrorGenFailure,
                   kUsbdDeviceGone);
      in_flush();
      halted_in_ = halted_out_ = false;
      if (fw_) fw_->port_reset();
      complete(&c, r.tag, 0, 0, 0);
      return;
    // Reports the endpoint's stored size in the actual field, after replacing it with r.length
    // when setup[0] is 1.
    case Op::PipeSize: {
      auto it = pipe_size_.find(r.endpoint);
      if (it == pipe_size_.end()) break;
      if (r.setup[0] == 1) it->second = r.length;
      complete(&c, r.tag, 0, 0, it->second);
      return;
    }
  }
  complete(&c, r.tag, usbkit::kErrorInvalidParameter, kUsbdStall, 0);
}

void BoardPort::control(Conn& c, const Request& r, const uint8_t* payload) {
  uint8_t type = r.setup[0], request = r.setup[1];
  // Setup fields arrive low byte first: bytes 0x34, 0x12 give 0x1234.
  uint16_t value = static_cast<uint16_t>(r.setup[2] | r.setup[3] << 8);
  uint16_t index = static_cast<uint16_t>(r.setup[4] | r.setup[5] << 8);
  bool in = (type & 0x80) != 0;
  LogEntry e;
  e.kind = LogEntry::Kind::Control;
  e.request_type = type;
  e.request = request;
  e.value = value;
  e.index = index;
  if (!in) e.data.assign(payload, payload + r.size);
  // Logged before it is handled, so requests that end in a stall appear as well.
  add_log(std::move(e));

  if (type == 0x82 && request == fw::wire::kGetStatusRequest) {  // an endpoint's: bit 0 = halt
    // The low byte of the index holds the endpoint address. Endpoint 0 is accepted too and reports
    // no halt.
    uint8_t ep = static_cast<uint8_t>(index & 0xFF);
    if (ep != kIn && ep != kOut && ep != 0) {
      complete(&c, r.tag, usbkit::kErrorGenFailure, usbkit::kUsbdStall, 0);
      return;
    }
    uint8_t st[2] = {static_cast<uint8_t>((ep == kIn && halted_in_) || (ep == kOut && halted_out_)),
                     0};
    size_t n = std::min<size_t>(fw::wire::kGetStatusReply, r.length);
    complete(&c, r.tag, 0, 0, static_cast<uint32_t>(n), st, n);
    return;
  }
  if (type == 0x80 &&
      request ==
          fw::wire::kGetStatusRequest) {  // GET_STATUS of the device: bus powered, no wake-up
    uint8_t st[2] = {0, 0};
    size_t n = std::min<size_t>(2, r.length);
    complete(&c, r.tag, 0, 0, static_cast<uint32_t>(n), st, n);
    return;
  }
  // Mask 0x60 selects the type bits, and 0x40 means vendor. Recipient bits are ignored, so 0x40
  // and 0x41 both reach the firmware. If it returns false, the request stalls below.
  if (!in && (type & 0x60) == 0x40 && fw_ &&
      fw_->control_out(request, value, index, payload, r.size)) {
    complete(&c, r.tag, 0, 0, r.size);
    serve_in();
    return;
  }
  complete(&c, r.tag, usbkit::kErrorGenFailure, usbkit::kUsbdStall, 0);
}

// The time is stamped here, so callers leave it unset and entries follow the order of their
// stamps.
void BoardPort::add_log(LogEntry e) {
  e.time_us = clock_.now_us();
  if (log_.size() >= kLogLimit) log_.pop_front();
  log_.push_back(std::move(e));
}

// A count below zero is never used up and stays active until replaced or cleared. The pointer is
// good only until faults_ changes, which use_fault can cause.
FaultSpec* BoardPort::active_fault(Fault kind) {
  for (auto& f : faults_)
    if (f.fault == kind && f.count != 0) return &f;
  return nullptr;
}

// Spends one use. A count of 2 goes to 1, then to 0, at which point the entry is erased.
void BoardPort::use_fault(Fault kind) {
  FaultSpec* f = active_fault(kind);
  if (f != nullptr && f->count > 0) --f->count;
  faults_.erase(std::remove_if(faults_.begin(), faults_.end(),
                               [](const FaultSpec& s) { return s.count == 0; }),
                faults_.end());
}

// Stalls and port drops act at once and ignore count. A halt lasts until ResetPipe, ResetPort or
// clear_faults; a drop lasts until clear_faults or a new plug. Other faults are stored for
// in_write to consume.
void BoardPort::inject(const FaultSpec& f) {
  using usbkit::kErrorGenFailure, usbkit::kUsbdStall;
  auto any = [](Conn*, uint32_t, uint8_t) { return true; };
  switch (f.fault) {
    case Fault::None:
      return;
    case Fault::StallIn:
      halted_in_ = true;
      fail_pending([](Conn*, uint32_t, uint8_t ep) { return ep == kIn; }, kErrorGenFailure,
                   kUsbdStall);
      return;
    case Fault::StallOut:
      halted_out_ = true;
      fail_pending([](Conn*, uint32_t, uint8_t ep) { return ep == kOut; }, kErrorGenFailure,
                   kUsbdStall);
      return;
    case Fault::PortDrop:
      dropped_ = true;
      fail_pending(any, usbkit::kErrorDeviceGone, usbkit::kUsbdDeviceGone);
      return;
    default:
      faults_.erase(std::remove_if(faults_.begin(), faults_.end(),
                                   [&](const FaultSpec& s) { return s.fault == f.fault; }),
                    faults_.end());
      // The previous entry of this kind is already gone, so injecting a count of 0 simply removes
      // the fault.
      if (f.count != 0) faults_.push_back(f);
  }
}

// Replies already held back by SlowReply keep their due times.
void BoardPort::clear_faults() {
  faults_.clear();
  halted_in_ = halted_out_ = dropped_ = false;
}

// ---------------------------------------------------------------- Bus

void BoardPort::in_write(const uint8_t* data, size_t n, bool end_transfer, bool is_reply) {
  // Sample data go straight onto the stream unless a held reply is ahead.
  if (!is_reply && delayed_.empty()) {
    stream_append(data, n, end_transfer);
    return;
  }
  // A private copy, since faults may alter the bytes and a delayed reply outlives the caller's
  // buffer.
  std::vector<uint8_t> bytes(data, data + n);
  uint64_t due = 0;
  if (is_reply) {
    // Comes first, so a swallowed reply uses up none of the other faults.
    if (active_fault(Fault::NoReply)) {
      use_fault(Fault::NoReply);
      return;
    }
    if (FaultSpec* f = active_fault(Fault::ErrorStatus); f != nullptr && bytes.size() >= 2) {
      // Overwrites the last two bytes, low byte first: 0x0102 is stored as 02 01. This precedes
      // the length faults, which then cut or extend the patched reply.
      bytes[bytes.size() - 2] = static_cast<uint8_t>(f->status & 0xFF);
      bytes[bytes.size() - 1] = static_cast<uint8_t>(f->status >> 8);
      use_fault(Fault::ErrorStatus);
    }
    // If both length faults are active, a non-empty reply takes the short one and leaves the long
    // one for later.
    if (active_fault(Fault::ShortReply) && !bytes.empty()) {
      bytes.pop_back();
      use_fault(Fault::ShortReply);
    } else if (active_fault(Fault::LongReply)) {
      bytes.push_back(0);
      use_fault(Fault::LongReply);
    }
    if (FaultSpec* f = active_fault(Fault::SlowReply)) {
      // Read the delay before use_fault, which may erase the entry f points to.
      due = clock_.now_us() + uint64_t{f->delay_ms} * 1000;
      use_fault(Fault::SlowReply);
    }
  }
  // What follows a delayed reply waits behind it, so the stream keeps its order.
  if (due == 0 && !delayed_.empty()) due = delayed_.back().due_us;
  if (due != 0) {
    delayed_.push_back(Delayed{due, std::move(bytes), end_transfer});
    return;
  }
  stream_append(bytes.data(), bytes.size(), end_transfer);
}

void BoardPort::stream_append(const uint8_t* data, size_t n, bool end) {
  stream_.append(data, n);
  // Boundaries are absolute stream offsets: with 1000 bytes already taken and 512 now buffered,
  // the transfer ends at 1512. Ending with no data marks a zero-length packet.
  if (end) bounds_.push_back(Boundary{taken_ + stream_.size(), n == 0});
  serve_in();
}

size_t BoardPort::in_backlog() const {
  size_t n = stream_.size();
  for (const auto& d : delayed_) n += d.data.size();
  return n;
}

// Bytes still wanted by parked reads. got never exceeds len, so the subtraction cannot wrap.
size_t BoardPort::in_demand() const {
  size_t n = 0;
  for (const auto& r : reads_) n += r.len - r.got.size();
  return n;
}

void BoardPort::in_flush() {
  // The offset moves past the discarded bytes instead of restarting, and packet counting begins
  // afresh from there.
  taken_ += stream_.size();
  stream_.clear();
  bounds_.clear();
  delayed_.clear();
  seg_start_ = taken_;
}

void BoardPort::release_delayed() {
  uint64_t now = clock_.now_us();
  // Stops at the first entry not yet due, so a later one with an earlier time still waits its
  // turn.
  while (!delayed_.empty() && delayed_.front().due_us <= now) {
    Delayed d = std::move(delayed_.front());
    delayed_.pop_front();
    stream_append(d.data.data(), d.data.size(), d.end);
  }
}

// A read completes when it holds all it asked for or reaches the end of a
// transfer. A read that fills up inside a packet already on the wire would
// overflow on a real host controller: it fails, and the rest of that packet
// is lost, as there.
void BoardPort::serve_in() {
  // taken_ is the absolute offset of the stream's first byte and seg_start_ that of the current
  // transfer, from which packet edges are counted.
  while (!reads_.empty()) {
    PendingIn& r = reads_.front();
    const Boundary* b = bounds_.empty() ? nullptr : &bounds_.front();
    if (b != nullptr && b->pos == taken_) {
      // A read holding data completes short here, and a zero-length packet completes even an empty
      // read with 0 bytes. Otherwise the boundary is just passed.
      bool completes = b->zlp || !r.got.empty();
      bounds_.pop_front();
      seg_start_ = taken_;
      if (completes) {
        complete_in(r, 0, 0);
        reads_.pop_front();
      }
      continue;
    }
    // Never look beyond the next boundary, so one read cannot join two transfers.
    uint64_t limit = b != nullptr ? b->pos : taken_ + stream_.size();
    size_t avail = static_cast<size_t>(limit - taken_);
    size_t need = r.len - r.got.size();
    size_t n = std::min(avail, need);
    if (n == 0) return;
    // A read that takes all it asked for at once (the usual case of a
    // stream) completes straight from the stream, without a copy of its own.
    const bool whole = r.got.empty() && n == r.len;
    if (!whole) {
      // The reservation is capped at 1 MiB, so a huge requested length does not allocate all its
      // memory up front.
      if (r.got.empty()) r.got.reserve(std::min<uint32_t>(r.len, 1u << 20));
      r.got.insert(r.got.end(), stream_.front(), stream_.front() + n);
      stream_.drop(n);
      taken_ += n;
      if (r.got.size() < r.len) continue;  // reached a boundary or the end of the data
    }
    // The stream's offset once the read's bytes are taken. taken_ plus what
    // the stream holds does not change with them.
    const uint64_t at = whole ? taken_ + n : taken_;
    uint32_t error = 0, usbd = 0;
    uint64_t skip_to = at;  // past the lost rest of an overrun packet
    bool ends_segment = false;
    // A zero-length packet is left in place: after 512 bytes that fill a packet and a read of 512,
    // the next read receives the empty completion.
    if (b != nullptr && b->pos == at && !b->zlp) {
      ends_segment = true;
    } else {
      uint64_t mps = packet_size();
      // With 512-byte packets from offset 0, a read of 700 stops 188 bytes into the second packet,
      // which ends at 1024. If 1024 bytes are buffered, the read fails and 700 to 1023 are lost.
      // If the transfer ends at 900, only the bytes up to 900 are lost. With 1000 bytes and no
      // boundary the packet is incomplete, so the read succeeds and the rest stays.
      uint64_t into = (at - seg_start_) % mps;
      if (into != 0) {
        uint64_t packet_end = at - into + mps;
        bool ends_early = b != nullptr && b->pos < packet_end;
        if (ends_early || taken_ + stream_.size() >= packet_end) {
          skip_to = ends_early ? b->pos : packet_end;
          ends_segment = ends_early && !b->zlp;
          error = usbkit::kErrorGenFailure;
          usbd = usbkit::kUsbdBufferOverrun;
        }
      }
    }
    if (whole) {
      // Must come before the drop below, as the data are copied directly from the stream.
      complete(r.conn, r.tag, error, usbd, static_cast<uint32_t>(n), stream_.front(), n);
      demand_changed_ = true;
    } else {
      complete_in(r, error, usbd);
    }
    // For a whole read this removes its bytes and any lost ones; otherwise its bytes are already
    // gone and only lost ones remain.
    stream_.drop(static_cast<size_t>(skip_to - taken_));
    taken_ = skip_to;
    if (ends_segment) {
      bounds_.pop_front();
      seg_start_ = taken_;
    }
    reads_.pop_front();
  }
}

// Offers writes strictly in order. When the firmware takes only part, the write stays at the head
// for a later attempt. An empty write completes without reaching the firmware, and with no
// firmware all writes wait.
void BoardPort::serve_out() {
  while (!writes_.empty() && fw_) {
    PendingOut& w = writes_.front();
    if (w.taken < w.data.size()) {
      size_t got = fw_->bulk_out(w.data.data() + w.taken, w.data.size() - w.taken);
      // Clamped so that taken cannot pass the end, whatever bulk_out returns.
      w.taken += std::min(got, w.data.size() - w.taken);
      if (w.taken < w.data.size()) return;
    }
    complete_out(w, 0, 0);
    writes_.pop_front();
  }
}

// Returns when service should next run; 0 means at once. Firmware work is held to one tick per
// 1000 us: after a tick at 5000, a firmware due at 5200 yields 6000.
uint64_t BoardPort::next_due_us() const {
  if (demand_changed_) return 0;
  uint64_t due = Firmware::kNever;
  if (!delayed_.empty()) due = delayed_.front().due_us;
  const uint64_t next_tick = last_tick_us_ + 1000;
  if (!writes_.empty()) due = std::min(due, next_tick);  // bulk_out retries by the tick
  if (fw_) due = std::min(due, std::max(fw_->next_due_us(), next_tick));
  return due;
}

// True only if no demand change or delayed reply is outstanding, the firmware is due within
// kDeferUs, and c still has a read parked for it to fill.
bool BoardPort::may_defer_input(const Conn& c, uint64_t now) const {
  if (c.dead || demand_changed_ || !delayed_.empty() || !fw_) return false;
  const uint64_t due = fw_->next_due_us();
  if (due == 0 || due == Firmware::kNever || due > now + kDeferUs) return false;
  for (const PendingIn& r : reads_)
    if (r.conn == &c) return true;
  return false;
}

void BoardPort::service() {
  release_delayed();
  uint64_t now = clock_.now_us();
  const uint64_t fw_due = fw_ ? fw_->next_due_us() : Firmware::kNever;
  // Each completed read can call for another tick. Four rounds bound the pass, and a
  // demand_changed_ left set makes next_due_us return 0.
  for (int round = 0; round < 4; ++round) {
    bool due = now - last_tick_us_ >= 1000 && now >= fw_due;
    if (!due && !demand_changed_) break;
    // Cleared before the tick so that changes made during this round lead to another.
    demand_changed_ = false;
    // now is sampled once, so due cannot hold again in later rounds. Ticks caused by demand alone
    // leave the timer as it is.
    if (due) last_tick_us_ = now;
    if (fw_) fw_->tick();
    if (raw_stream_) {
      // Test stream for benchmarks: a 16-bit counter, as fast as the host reads.
      // Bounded per pass: a single huge read must not make it allocate all at once.
      while (in_backlog() < in_demand() && in_backlog() < (size_t{1} << 20)) {
        uint8_t chunk[4096];
        // Rounded up to whole 16-bit samples: a gap of 5 bytes yields 6, a gap of 4 stays 4.
        size_t n = std::min(sizeof chunk, (in_demand() - in_backlog() + 1) & ~size_t{1});
        for (size_t i = 0; i + 1 < n; i += 2, ++raw_counter_) {
          chunk[i] = static_cast<uint8_t>(raw_counter_ & 0xFF);
          chunk[i + 1] = static_cast<uint8_t>(raw_counter_ >> 8);
        }
        stream_append(chunk, n, false);
      }
    }
    serve_in();
    serve_out();
  }
  // Retries a parked write even when no round ran above.
  serve_out();
}

}  // namespace vsim
