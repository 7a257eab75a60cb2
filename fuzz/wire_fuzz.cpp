// The board side of the simulator's wire: request frames from a host
// connection, cut into writes of any size, with the transport serviced
// between writes and a fault injected now and then.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "firmware.h"
#include "fuzz_input.h"
#include "transport.h"

namespace {

void drain(int fd) {
  uint8_t buf[65536];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  static const vsim::Clock clock;
  vsim::BoardSpec spec;
  spec.profile = static_cast<vsim::Profile>(in.byte() % 4);
  spec.full_speed = in.byte() & 1;
  // No socket file: the connection is handed to the port directly.
  vsim::BoardPort port(0, spec, "", clock);
  port.attach_firmware(vsim::make_firmware(spec, "", port));
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  vsim::Conn conn;
  conn.fd = sv[0];
  port.conns().push_back(std::move(conn));
  vsim::Conn& c = port.conns().back();
  while (!in.empty() && !c.dead) {
    const unsigned op = in.byte();
    if (op < 8) {
      vsim::FaultSpec f;
      f.fault = static_cast<vsim::Fault>(op + 1);
      f.status = in.u16();
      f.delay_ms = in.byte() % 8;
      f.count = static_cast<int>(in.byte() % 4) - 1;
      port.inject(f);
      continue;
    }
    auto chunk = in.bytes(in.u16() % 4096);
    if (!chunk.empty() && ::send(sv[1], chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
    port.read_from(c, false);
    port.service();
    if (!c.dead) port.write_to(c);
    drain(sv[1]);
  }
  ::close(sv[1]);
  if (!c.dead) port.read_from(c, true);  // what was left, then the hang-up
  return 0;                              // the port closes its connection
}
