// A simulated board under Windows: the simulator (a Linux program) listens
// on 127.0.0.1 and names the port in a port file; a connection begins with
// the simulator's token. Winsock keeps no path of the peer, so the path
// each connection was opened by is remembered here.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unordered_map>

#include <vantrel/platform/platform.h>

#include "../sim_link.h"

namespace usbkit::backend::sim_link {
namespace {

struct Winsock {
  bool ok = false;
  Winsock() {
    WSADATA d;
    ok = WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }
  ~Winsock() {
    if (ok) WSACleanup();
  }
};
bool winsock_ready() {
  static Winsock w;
  return w.ok;
}

struct Paths {
  vplat::Mutex m;
  std::unordered_map<Handle, std::string> of VTL_GUARDED_BY(m);
};
Paths& paths() {
  static auto* p = new Paths;  // never destroyed: connections may outlive static destruction
  return *p;
}

void remember(Handle h, std::string path) {
  Paths& p = paths();
  vplat::MutexLock g(p.m);
  p.of[h] = std::move(path);
}

SOCKET sock(Handle h) { return static_cast<SOCKET>(h); }

// VANTREL_FAULT's test at a socket call: true, with Winsock's error for
// it, when this call is to fail.
bool fault(vplat::FaultCall c, int error) {
  if (!vplat::fault_now(c)) return false;
  WSASetLastError(error);
  return true;
}

// Paths of the kit are UTF-8.
std::filesystem::path fs_path(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The first line of a small file; empty when it cannot be read.
std::string first_line(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// The port a port file names; 0 when it names none.
uint16_t port_of(const std::string& path) {
  const std::string text = first_line(fs_path(path));
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  const long v = std::strtol(text.c_str(), nullptr, 10);
  return v > 0 && v <= 65535 ? static_cast<uint16_t>(v) : 0;
}

std::string token() {
  const std::string rt = wire::runtime_dir();
  if (rt.empty()) return {};
  std::string t = first_line(fs_path(rt + "\\" + wire::kTokenFile));
  return t.size() == wire::kTokenSize ? t : std::string();
}

bool send_bytes(SOCKET s, const char* p, size_t n) {
  while (n > 0) {
    const int w = fault(vplat::FaultCall::Send, WSAECONNRESET)
                      ? -1
                      : ::send(s, p, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
    count_call();
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

Handle connect_board(const std::string& path) {
  if (!winsock_ready()) return kInvalidHandle;
  const uint16_t port = port_of(path);
  const std::string tok = token();
  if (port == 0 || tok.empty()) return kInvalidHandle;
  // Not inheritable: a child process must not keep the board's connection.
  SOCKET s =
      fault(vplat::FaultCall::Connect, WSAEMFILE)
          ? INVALID_SOCKET
          : WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kInvalidHandle;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Small frames go out at once: a transfer is a request and its completion.
  BOOL on = TRUE;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) !=
          0 ||
      !send_bytes(s, tok.data(), tok.size())) {
    closesocket(s);
    return kInvalidHandle;
  }
  const auto h = static_cast<Handle>(s);
  remember(h, path);
  return h;
}

}  // namespace

std::vector<std::string> list(const Guid& guid) {
  std::vector<std::string> out;
  if (guid.empty() || guid.find_first_of("/\\") != std::string::npos || guid == "." || guid == "..")
    return out;
  const std::string root = wire::board_root();
  if (root.empty()) return out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fs_path(root + "\\" + guid), ec)) {
    const std::u8string u8 = e.path().filename().u8string();
    const std::string name(u8.begin(), u8.end());
    if (name.empty() || name[0] == '.' || !e.is_regular_file(ec)) continue;
    const std::string p = root + "\\" + guid + "\\" + name;
    // A port file left by a simulator that was killed is no present device.
    Handle h = connect_board(p);
    if (h == kInvalidHandle) continue;
    close(h);
    out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Handle open(std::string_view path) { return connect_board(std::string(path)); }

std::string path_of(Handle conn) {
  Paths& p = paths();
  vplat::MutexLock g(p.m);
  auto it = p.of.find(conn);
  return it == p.of.end() ? std::string() : it->second;
}

void close(Handle conn) {
  if (conn == kInvalidHandle) return;
  {
    Paths& p = paths();
    vplat::MutexLock g(p.m);
    p.of.erase(conn);
  }
  closesocket(sock(conn));
}

bool owns(Handle conn) { return !path_of(conn).empty(); }

// DuplicateHandle does not copy a socket; WSADuplicateSocket does, for a
// process that is told the protocol information, here this one.
Handle duplicate(Handle own) {
  const std::string path = path_of(own);
  if (path.empty()) return kInvalidHandle;
  WSAPROTOCOL_INFOW info;
  if (WSADuplicateSocketW(sock(own), GetCurrentProcessId(), &info) != 0) return kInvalidHandle;
  SOCKET s = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                        WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kInvalidHandle;
  const auto h = static_cast<Handle>(s);
  remember(h, path);
  return h;
}

// Copying needs the other process to call WSADuplicateSocket for us; the
// caller opens a connection of its own by the path instead.
Handle duplicate_from(uint64_t, Handle) { return kInvalidHandle; }

bool send_all(Handle conn, const void* data, size_t n) {
  return send_bytes(sock(conn), static_cast<const char*>(data), n);
}

// The wait is a poll before the read: Winsock's receive time-out would
// leave the socket unusable once it expired.
int64_t receive(Handle conn, uint8_t* buf, size_t n, int64_t wait_ms, int64_t*) {
  WSAPOLLFD p{};
  p.fd = sock(conn);
  p.events = POLLRDNORM;
  const int limit =
      wait_ms == kForever ? -1 : static_cast<int>(std::min<int64_t>(wait_ms, 1 << 30));
  const int r = WSAPoll(&p, 1, limit);
  count_call();
  if (r == 0) return kNothing;
  if (r < 0) return kBroken;
  const int got = fault(vplat::FaultCall::Recv, WSAECONNRESET)
                      ? -1
                      : ::recv(sock(conn), reinterpret_cast<char*>(buf),
                               static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
  count_call();
  if (got >= 0) return got;
  return WSAGetLastError() == WSAEWOULDBLOCK ? kNothing : kBroken;
}

}  // namespace usbkit::backend::sim_link
