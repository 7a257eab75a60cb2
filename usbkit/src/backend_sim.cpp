// Backend for the simulator's boards: a board is a listening Unix-domain
// socket <board_root()>/<GUID>/<name>; a connection carries wire frames.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "backend.h"

namespace usbkit::backend {
namespace {

std::atomic<uint64_t> g_transfer_calls{0};

// Senders on one descriptor must not interleave their frames.
std::mutex& send_lock(Handle fd) {
  static std::mutex locks[64];
  return locks[static_cast<size_t>(fd) % 64];
}

bool write_all(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
    g_transfer_calls.fetch_add(1, std::memory_order_relaxed);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::vector<std::string> sim_list(const Guid& guid) {
  std::vector<std::string> out;
  if (guid.empty() || guid.find('/') != std::string::npos || guid == "." || guid == "..")
    return out;
  std::string root = wire::board_root();
  if (root.empty()) return out;
  std::string dir = root + "/" + guid;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string p = dir + "/" + e->d_name;
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    // A socket left by a simulator that was killed is no present device.
    int fd = wire::connect_unix(p);
    if (fd < 0) continue;
    ::close(fd);
    out.push_back(std::move(p));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

Handle sim_open_path(std::string_view path) {
  int fd = wire::connect_unix(path);
  return fd < 0 ? kInvalidHandle : Handle{fd};
}

std::string sim_path_of(Handle conn) {
  if (conn < 0) return {};
  return wire::peer_path(static_cast<int>(conn));
}

Handle sim_open_sibling(Handle conn) {
  std::string p = sim_path_of(conn);
  return p.empty() ? kInvalidHandle : sim_open_path(p);
}

void sim_close(Handle conn) {
  if (conn >= 0) ::close(static_cast<int>(conn));
}

bool sim_submit(Handle conn, const Submission& s) {
  if (conn < 0) return false;
  wire::Request r;
  r.tag = s.tag;
  r.op = static_cast<uint8_t>(s.op);
  r.endpoint = s.endpoint;
  std::memcpy(r.setup, s.setup.data(), 8);
  r.length = s.length;
  bool has_out = s.op == Op::BulkOut || (s.op == Op::Control && (s.setup[0] & 0x80) == 0);
  r.size = has_out ? s.length : 0;
  if (r.size > wire::kMaxPayload) return false;
  std::lock_guard<std::mutex> lock(send_lock(conn));
  int fd = static_cast<int>(conn);
  return write_all(fd, &r, sizeof r) && (r.size == 0 || write_all(fd, s.out, r.size));
}

// Reads carry no payload: their frames go out together in one send.
bool sim_batches(Handle conn) { return conn >= 0; }
bool sim_submit_batch(Handle conn, const Submission* s, size_t n) {
  if (conn < 0) return false;
  std::vector<wire::Request> frames(n);
  for (size_t i = 0; i < n; ++i) {
    if (s[i].op != Op::BulkIn) return false;
    frames[i].tag = s[i].tag;
    frames[i].op = static_cast<uint8_t>(s[i].op);
    frames[i].endpoint = s[i].endpoint;
    frames[i].length = s[i].length;
  }
  std::lock_guard<std::mutex> lock(send_lock(conn));
  return write_all(static_cast<int>(conn), frames.data(), n * sizeof(wire::Request));
}

// Completions are read ahead into the connection's buffer: one read takes
// every frame that has arrived. The wait is the read itself, bounded by the
// socket's receive time-out, which is set again only when the time-out
// changes: a transfer costs its send and one receive.
constexpr size_t kReadAhead = 32 * 1024;

// The receive time-out for `ms` (0 = none).
bool set_receive_timeout(int fd, int64_t ms, Reaped* out) {
  if (out->rx_timeout_ms == ms) return true;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
  g_transfer_calls.fetch_add(1, std::memory_order_relaxed);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
  out->rx_timeout_ms = ms;
  return true;
}

ReapResult sim_reap(Handle conn, uint32_t timeout_ms, Reaped* out) {
  if (conn < 0) return ReapResult::Broken;
  const int fd = static_cast<int>(conn);
  const auto start = std::chrono::steady_clock::now();
  const int64_t limit = std::min<uint32_t>(timeout_ms, 1u << 30);
  std::vector<uint8_t>& rx = out->rx;
  for (;;) {
    const size_t have = out->rx_end - out->rx_begin;
    size_t need = sizeof(wire::Completion);
    if (have >= need) {
      wire::Completion c;
      std::memcpy(&c, rx.data() + out->rx_begin, sizeof c);
      if (c.size > wire::kMaxPayload) return ReapResult::Broken;
      need += c.size;
      if (have >= need) {
        out->tag = c.tag;
        out->error = c.error;
        out->usbd = c.usbd;
        out->actual = c.actual;
        out->data = rx.data() + out->rx_begin + sizeof c;
        out->size = c.size;
        out->rx_begin += need;
        if (out->rx_begin == out->rx_end) out->rx_begin = out->rx_end = 0;
        return ReapResult::Got;
      }
    }
    // A partial frame moves to the front, so that the buffer holds it whole.
    if (out->rx_begin > 0) {
      std::memmove(rx.data(), rx.data() + out->rx_begin, have);
      out->rx_begin = 0;
      out->rx_end = have;
    }
    if (rx.size() < std::max(need, kReadAhead)) rx.resize(std::max(need, kReadAhead));
    // After a read that filled the buffer the next one does not wait.
    const int64_t spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
    const int64_t left = limit - spent;
    const bool wait = !out->rx_more && left > 0;
    if (wait && !set_receive_timeout(fd, limit >= (int64_t{1} << 30) ? 0 : left, out))
      return ReapResult::Broken;
    const ssize_t n =
        ::recv(fd, rx.data() + out->rx_end, rx.size() - out->rx_end, wait ? 0 : MSG_DONTWAIT);
    g_transfer_calls.fetch_add(1, std::memory_order_relaxed);
    if (n > 0) {
      out->rx_end += static_cast<size_t>(n);
      out->rx_more = out->rx_end == rx.size();
      continue;
    }
    if (n == 0) return ReapResult::Broken;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A receive time-out may end a little early: the wait goes on to the limit.
      if (!out->rx_more && !wait) return ReapResult::Timeout;
      out->rx_more = false;
      continue;
    }
    if (errno != EINTR) return ReapResult::Broken;
  }
}

}  // namespace

uint64_t sim_transfer_calls() { return g_transfer_calls.load(std::memory_order_relaxed); }

const Ops& sim_ops() {
  static const Ops ops{"sim",       sim_list,  sim_open_path, sim_open_sibling,
                       sim_path_of, sim_close, sim_submit,    sim_reap,
                       nullptr,     nullptr,   sim_batches,   sim_submit_batch};
  return ops;
}

}  // namespace usbkit::backend
