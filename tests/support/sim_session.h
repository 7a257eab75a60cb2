// The simulated boards a test drives. On Linux a simulator in the test's own
// process; under Wine the Linux daemon that CTest started for the test
// namespace, reached through its loopback control port, with every board of
// the tests before unplugged so that a test's boards are numbered from 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <vantrel/sim.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <fstream>

#include <vantrel/platform/platform.h>
#include <vantrel/usbkit_wire.h>
#endif

namespace vtest {

#ifdef _WIN32
namespace detail {

inline std::string first_line(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// One request: the token, the words, then the reply up to the daemon's close.
inline int tcp_request(int port, const std::string& token, const std::vector<std::string>& args,
                       std::string* out) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string msg = token;
  for (size_t i = 0; i < args.size(); ++i) msg += (i ? "\x1f" : "") + args[i];
  msg += '\n';
  std::string reply;
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  for (size_t off = 0; ok && off < msg.size();) {
    const int n = ::send(s, msg.data() + off, static_cast<int>(msg.size() - off), 0);
    ok = n > 0;
    off += ok ? static_cast<size_t>(n) : 0;
  }
  char buf[4096];
  for (int n; ok && (n = ::recv(s, buf, sizeof buf, 0)) != 0;) {
    ok = n > 0;
    if (ok) reply.append(buf, static_cast<size_t>(n));
  }
  ::closesocket(s);
  const size_t nl = reply.find('\n');
  if (!ok || nl == std::string::npos) return -1;
  *out = reply.substr(nl + 1);
  return std::atoi(reply.substr(0, nl).c_str());
}

}  // namespace detail

// The daemon that serves this namespace, its boards as they are; null when
// none does (CTest's fixture starts it).
inline std::unique_ptr<vsim::Control> connect_simulator() {
  static const bool wsa = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  const std::string rt = vplat::runtime_dir();
  if (!wsa || rt.empty()) return nullptr;
  const int port = std::atoi(detail::first_line(rt + "\\" + vsim::kControlPortFile).c_str());
  const std::string token = detail::first_line(rt + "\\" + usbkit::wire::kTokenFile);
  if (port <= 0 || token.empty()) return nullptr;
  return vsim::connect_text([port, token](const std::vector<std::string>& a, std::string* out) {
    return detail::tcp_request(port, token, a, out);
  });
}

// That daemon with no board present.
inline std::unique_ptr<vsim::Control> start_simulator() {
  auto c = connect_simulator();
  if (c)
    for (const vsim::BoardInfo& b : c->list())
      if (b.present && !c->unplug(b.id)) return nullptr;
  return c;
}
#else
inline std::unique_ptr<vsim::Control> start_simulator(const vsim::Options& o = {}) {
  return vsim::Simulator::start(o);
}
#endif

// Whether `device` (a path the driver reports) names the simulator's board
// at `board_path`. Under Wine the driver sees the board's port file in the
// prefix, <folder>\usb\<GUID>\devNNNN, where the simulator names its Linux
// socket .../usb/<GUID>/devNNNN.
inline bool same_device(const std::string& device, const std::string& board_path) {
#ifdef _WIN32
  const size_t usb = board_path.rfind("/usb/");
  if (usb == std::string::npos) return false;
  std::string tail = board_path.substr(usb);
  for (char& c : tail)
    if (c == '/') c = '\\';
  return device.size() > tail.size() &&
         device.compare(device.size() - tail.size(), tail.size(), tail) == 0;
#else
  return device == board_path;
#endif
}

// The path the kit shows for a simulated board: its socket on Linux; under
// Windows its port file in the runtime folder, of the same name.
inline std::string kit_path(const vsim::BoardInfo& b) {
#ifdef _WIN32
  const std::string name = b.path.substr(b.path.find_last_of('/') + 1);
  return usbkit::wire::board_root() + "\\" + vsim::interface_guid_of(b.spec.profile) + "\\" + name;
#else
  return b.path;
#endif
}

// The command blocks (request 0xB0) board `id` received since its log was
// cleared, in order.
inline std::vector<std::vector<uint8_t>> command_blocks(vsim::Control& sim, int id) {
  std::vector<std::vector<uint8_t>> out;
  for (const vsim::LogEntry& e : sim.log(id))
    if (e.kind == vsim::LogEntry::Kind::Control && e.request == 0xB0) out.push_back(e.data);
  return out;
}

}  // namespace vtest
