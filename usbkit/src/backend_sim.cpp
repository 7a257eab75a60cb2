// Backend for the simulator's boards: a board is a listening Unix-domain
// socket <board_root()>/<GUID>/<name>; a connection carries wire frames.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>

#include <vantrel/platform/platform.h>

#include "backend.h"

namespace usbkit::wire {

namespace {
constexpr size_t kSunPath = sizeof(sockaddr_un{}.sun_path);

bool make_address(std::string_view path, sockaddr_un* a) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= kSunPath) return false;
  std::memcpy(a->sun_path, path.data(), path.size());
  return true;
}

// A path too long for a socket address is reached through its folder:
// /proc/self/fd/<folder>/<name>. The caller closes *dir_fd.
std::string reachable(std::string_view path, int* dir_fd) {
  *dir_fd = -1;
  if (path.size() < kSunPath) return std::string(path);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string dir(path.substr(0, slash));
  *dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (*dir_fd < 0) return {};
  return "/proc/self/fd/" + std::to_string(*dir_fd) + "/" + std::string(path.substr(slash + 1));
}

// Private folder of short socket names for boards whose own path is too
// long; the long path is then a symbolic link to the short one, so that
// getpeername() still names something every process can connect to.
std::string short_dir() {
  std::string d = "/tmp/vantrel-" + std::to_string(::geteuid()) + "-sockets";
  return vplat::make_private_folder(d) ? d : std::string();
}

// A simulator that was killed leaves its short sockets behind (its links
// went with its runtime folder). Old ones that nobody serves are removed;
// young ones may belong to a simulator between bind() and listen().
void sweep_short_dir(const std::string& d) {
  DIR* dir = ::opendir(d.c_str());
  if (dir == nullptr) return;
  time_t now = ::time(nullptr);
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string p = d + "/" + e->d_name;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || now - st.st_mtime < 60) continue;
    sockaddr_un a;
    if (!make_address(p, &a)) continue;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED)
      ::unlink(p.c_str());
    ::close(fd);
  }
  ::closedir(dir);
}

std::string short_name(std::string_view path) {
  char b[32];
  std::snprintf(b, sizeof b, "%016zx", std::hash<std::string_view>{}(path));
  return b;
}
}  // namespace

int connect_unix(std::string_view path) {
  int dir_fd;
  std::string target = reachable(path, &dir_fd);
  sockaddr_un a;
  bool ok = make_address(target, &a);
  int fd = ok ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  if (fd >= 0) {
    int r;
    do {
      r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (dir_fd >= 0) ::close(dir_fd);
  return fd;
}

int listen_unix(std::string_view path) {
  // A socket someone still serves is not stale: never take it over.
  if (int live = connect_unix(path); live >= 0) {
    ::close(live);
    return -1;
  }
  std::string bound(path);
  if (path.size() >= kSunPath) {
    std::string d = short_dir();
    if (d.empty()) return -1;
    sweep_short_dir(d);
    bound = d + "/" + short_name(path);
  }
  sockaddr_un a;
  if (!make_address(bound, &a)) return -1;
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
  if (bound != path) {
    std::string link(path);
    ::unlink(link.c_str());
    if (::symlink(bound.c_str(), link.c_str()) != 0) {
      ::unlink(bound.c_str());
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

void unlink_unix(std::string_view path) {
  std::string p(path);
  char target[PATH_MAX];
  ssize_t n = ::readlink(p.c_str(), target, sizeof target - 1);
  if (n > 0) {
    target[n] = '\0';
    ::unlink(target);
  }
  ::unlink(p.c_str());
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
  static const Ops ops{"sim",     sim_list,   sim_open_path, sim_open_sibling, sim_path_of,
                       sim_close, sim_submit, sim_reap,      nullptr,          nullptr};
  return ops;
}

}  // namespace usbkit::backend
