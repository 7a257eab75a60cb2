// A simulated board on Linux: a listening Unix-domain socket
// <board_root()>/<GUID>/<name>.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <vantrel/platform/platform.h>

#include "../sim_link.h"

namespace usbkit::backend::sim_link {

// Finds simulated boards by probing socket files, then carries raw bytes to and from them. A path
// from list() goes to open(), whose descriptor serves as the handle for the remaining calls. No
// table of connections is kept here: the path is asked of the socket, and the caller holds the
// remembered receive time-out.
std::vector<std::string> list(const Guid& guid) {
  std::vector<std::string> out;
  // The GUID becomes a single directory name, so one that could lead out of the board root gives
  // an empty list.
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
  // readdir() promises no order; sorting keeps a board's index steady while the same boards are
  // present.
  std::sort(out.begin(), out.end());
  return out;
}

Handle open(std::string_view path) {
  vplat::ForkHold hold;
  int fd = wire::connect_unix(path);
  return fd < 0 ? kInvalidHandle : hold.keep(fd);
}

std::string path_of(Handle conn) {
  if (conn < 0) return {};
  return wire::peer_path(static_cast<int>(conn));
}

void close(Handle conn) {
  if (conn >= 0) vplat::close_kept(conn);
}

bool owns(Handle conn) { return conn >= 0; }
Handle duplicate(Handle own) { return vplat::duplicate_handle(own); }
Handle duplicate_from(uint64_t process_key, Handle conn) {
  return vplat::duplicate_from_process(process_key, conn);
}

bool send_all(Handle conn, const void* p, size_t n) {
  const int fd = static_cast<int>(conn);
  const auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    // Without MSG_NOSIGNAL, writing to a peer that hung up would raise SIGPIPE, which by default
    // ends the process; here it becomes a false return.
    ssize_t w = vplat::fault_now(vplat::FaultCall::Send) ? -1 : ::send(fd, b, n, MSG_NOSIGNAL);
    count_call();
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The wait is the read itself, bounded by the socket's receive time-out,
// which is set again only when the time-out changes: a transfer costs its
// send and one receive.
int64_t receive(Handle conn, uint8_t* buf, size_t n, int64_t wait_ms, int64_t* timeout_ms) {
  const int fd = static_cast<int>(conn);
  const bool wait = wait_ms != kNoWait;
  const int64_t ms = wait_ms == kForever ? 0 : wait_ms;  // 0: no time-out
  // A kNoWait read skips this, as MSG_DONTWAIT overrides the socket's time-out. Otherwise 2500 ms,
  // say, is set as 2 s and 500000 us.
  if (wait && *timeout_ms != ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
    count_call();
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return kBroken;
    *timeout_ms = ms;
  }
  for (;;) {
    const ssize_t r =
        vplat::fault_now(vplat::FaultCall::Recv) ? -1 : ::recv(fd, buf, n, wait ? 0 : MSG_DONTWAIT);
    count_call();
    if (r >= 0) return r;
    // Reached both when a non-blocking read finds no data and when the receive time-out expires;
    // the connection stays usable.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kNothing;
    if (errno != EINTR) return kBroken;
  }
}

}  // namespace usbkit::backend::sim_link
