// Backend for the simulator's boards: a board is a listening Unix-domain
// socket <board_root()>/<GUID>/<name>; a connection carries wire frames.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "backend.h"

namespace usbkit::wire {

namespace {
bool make_address(std::string_view path, sockaddr_un* a) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a->sun_path) return false;
  std::memcpy(a->sun_path, path.data(), path.size());
  return true;
}
}  // namespace

int connect_unix(std::string_view path) {
  sockaddr_un a;
  if (!make_address(path, &a)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int listen_unix(std::string_view path) {
  sockaddr_un a;
  if (!make_address(path, &a)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  ::unlink(a.sun_path);
  // The socket file must never be reachable by others, not even briefly.
  mode_t old = ::umask(0177);
  int r = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::umask(old);
  if (r != 0 || ::chmod(a.sun_path, 0600) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string peer_path(int fd) {
  sockaddr_un a;
  socklen_t len = sizeof a;
  std::memset(&a, 0, sizeof a);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sun_family != AF_UNIX)
    return {};
  size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
  std::string p(a.sun_path, strnlen(a.sun_path, std::min(n, sizeof a.sun_path)));
  return p;
}

}  // namespace usbkit::wire

namespace usbkit::backend {
namespace {

// Senders on one descriptor must not interleave their frames.
std::mutex& send_lock(Handle fd) {
  static std::mutex locks[64];
  return locks[static_cast<size_t>(fd) % 64];
}

bool write_all(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool read_all(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    ssize_t r = ::recv(fd, b, n, MSG_WAITALL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::vector<std::string> sim_list(const Guid& guid) {
  std::vector<std::string> out;
  if (guid.empty() || guid.find('/') != std::string::npos || guid == "." || guid == "..") return out;
  std::string dir = wire::board_root() + "/" + guid;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string p = dir + "/" + e->d_name;
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) out.push_back(std::move(p));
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

ReapResult sim_reap(Handle conn, uint32_t timeout_ms, Reaped* out) {
  if (conn < 0) return ReapResult::Broken;
  int fd = static_cast<int>(conn);
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(std::min<uint32_t>(timeout_ms, 1u << 30)));
  if (r < 0) return errno == EINTR ? ReapResult::Timeout : ReapResult::Broken;
  if (r == 0) return ReapResult::Timeout;
  wire::Completion c;
  if (!read_all(fd, &c, sizeof c) || c.size > wire::kMaxPayload) return ReapResult::Broken;
  out->tag = c.tag;
  out->error = c.error;
  out->usbd = c.usbd;
  out->actual = c.actual;
  out->data.resize(c.size);
  if (c.size > 0 && !read_all(fd, out->data.data(), c.size)) return ReapResult::Broken;
  return ReapResult::Got;
}

}  // namespace

const Ops& sim_ops() {
  static const Ops ops{"sim",        sim_list,   sim_open_path, sim_open_sibling,
                       sim_path_of,  sim_close,  sim_submit,    sim_reap};
  return ops;
}

}  // namespace usbkit::backend
