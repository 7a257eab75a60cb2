// The simulator's side of the kit that both ends share: where the boards
// live (the platform decides the folder) and the Unix-domain sockets they
// are reached by. The kit's simulator backend connects; the simulator listens.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include <vantrel/platform/platform.h>
#include <vantrel/usbkit_wire.h>

namespace usbkit::wire {

std::string runtime_dir() { return vplat::runtime_dir(); }

std::string random_hex(size_t digits) {
  std::string raw((digits + 1) / 2, '\0');
  FILE* f = std::fopen("/dev/urandom", "rbe");
  if (f == nullptr) return {};
  const bool ok = std::fread(raw.data(), 1, raw.size(), f) == raw.size();
  std::fclose(f);
  if (!ok) return {};
  static const char hex[] = "0123456789abcdef";
  std::string t;
  for (unsigned char c : raw) {
    t.push_back(hex[c >> 4]);
    t.push_back(hex[c & 15]);
  }
  t.resize(digits);
  return t;
}

std::string board_root() {
  std::string rt = runtime_dir();
  return rt.empty() ? rt : rt + "/usb";
}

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
  int fd = !ok || vplat::fault_now(vplat::FaultCall::Connect)
               ? -1
               : ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
