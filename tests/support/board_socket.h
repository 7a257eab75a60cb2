// Board sockets a test serves itself, where the kit looks for boards: on
// Linux a Unix-domain socket at the board's path; under Windows a port
// file at that path naming a loopback port, whose clients (the kit) send
// the simulator's token first (usbkit_wire.h). What broken or hostile
// boards send, which the simulator never does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <fstream>
#else
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <vantrel/usbkit_wire.h>

namespace vtest::board_socket {

#ifdef _WIN32
using Fd = SOCKET;
inline const Fd kNone = INVALID_SOCKET;
using PollFd = WSAPOLLFD;
// What the kit sends first on each board connection.
inline constexpr size_t kGreeting = usbkit::wire::kTokenSize;
constexpr char kSeparator = '\\';
#else
using Fd = int;
inline constexpr Fd kNone = -1;
using PollFd = pollfd;
inline constexpr size_t kGreeting = 0;
constexpr char kSeparator = '/';
#endif

// The path of board `name` of interface `guid`, its folder made.
inline std::string board_path(const std::string& guid, const std::string& name) {
  const std::string folder = usbkit::wire::board_root() + kSeparator + guid;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return folder + kSeparator + name;
}

// What the kit must send first on a board connection: the simulator's
// token under Windows, nothing on Linux.
inline std::string expected_greeting() {
#ifdef _WIN32
  std::ifstream in(usbkit::wire::runtime_dir() + kSeparator + usbkit::wire::kTokenFile,
                   std::ios::binary);
  std::string token;
  std::getline(in, token);
  return token.substr(0, kGreeting);
#else
  return {};
#endif
}

// A path outside the boards' folders, for sockets that are no board.
inline std::string private_path(const std::string& name) {
  return usbkit::wire::runtime_dir() + kSeparator + name;
}

#ifdef _WIN32

inline bool winsock() {
  static const bool ok = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  return ok;
}

inline void set_blocking(Fd s, bool blocking) {
  u_long nb = blocking ? 0 : 1;
  ioctlsocket(s, FIONBIO, &nb);
}

// Listening and non-blocking; kNone on failure.
inline Fd listen(const std::string& path) {
  if (!winsock()) return kNone;
  Fd s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNone) return kNone;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 64) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::closesocket(s);
    return kNone;
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << ntohs(a.sin_port) << "\n";
  set_blocking(s, false);
  return s;
}

inline void remove(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

inline void close(Fd s) { ::closesocket(s); }

// A client of the test's own (no token).
inline Fd connect(const std::string& path) {
  if (!winsock()) return kNone;
  std::ifstream in(path, std::ios::binary);
  int port = 0;
  if (!(in >> port) || port <= 0 || port > 65535) return kNone;
  Fd s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNone) return kNone;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::closesocket(s);
    return kNone;
  }
  return s;
}

// A waiting connection, or kNone.
inline Fd accept(Fd l, bool nonblocking) {
  Fd c = ::accept(l, nullptr, nullptr);
  if (c != kNone) set_blocking(c, !nonblocking);  // it takes the listener's mode
  return c;
}

inline int poll(std::vector<PollFd>& p, int ms) {
  return WSAPoll(p.data(), static_cast<ULONG>(p.size()), ms);
}

// Bytes read (>0), 0 at its end, -1 when nothing waits (non-blocking), -2 on errors.
inline long recv_some(Fd s, void* b, size_t n) {
  const int r = ::recv(s, static_cast<char*>(b), static_cast<int>(n), 0);
  if (r >= 0) return r;
  return WSAGetLastError() == WSAEWOULDBLOCK ? -1 : -2;
}

inline long send_some(Fd s, const char* p, size_t n) {
  return ::send(s, p, static_cast<int>(n), 0);
}

inline void shutdown_send(Fd s) { ::shutdown(s, SD_SEND); }

#else

inline Fd listen(const std::string& path) { return usbkit::wire::listen_unix(path); }
inline void remove(const std::string& path) { usbkit::wire::unlink_unix(path); }
inline void close(Fd s) { ::close(s); }
inline Fd connect(const std::string& path) { return usbkit::wire::connect_unix(path); }

inline Fd accept(Fd l, bool nonblocking) {
  return ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0));
}

inline int poll(std::vector<PollFd>& p, int ms) { return ::poll(p.data(), p.size(), ms); }

inline long recv_some(Fd s, void* b, size_t n) {
  const ssize_t r = ::recv(s, b, n, 0);
  if (r >= 0) return static_cast<long>(r);
  return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
}

inline long send_some(Fd s, const char* p, size_t n) {
  return static_cast<long>(::send(s, p, n, MSG_NOSIGNAL));
}

inline void shutdown_send(Fd s) { ::shutdown(s, SHUT_WR); }

#endif

inline bool send_all(Fd s, const void* b, size_t n) {
  const char* p = static_cast<const char*>(b);
  while (n > 0) {
    const long w = send_some(s, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// All `n` bytes of a blocking connection; false at its end or on errors.
inline bool recv_all(Fd s, void* b, size_t n) {
  char* p = static_cast<char*>(b);
  while (n > 0) {
    const long r = recv_some(s, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace vtest::board_socket
