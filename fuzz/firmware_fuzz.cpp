// The firmware model fed a script of host actions decoded from the input:
// command blocks (whole, short or long), abort requests, bulk OUT data,
// clock steps with host demand, reads, port resets and stray requests.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "fake_bus.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  static const std::string state = "/tmp/vantrel-fuzz-fw-" + std::to_string(::getpid()) + ".nvm";
  const auto profile = static_cast<vsim::Profile>(in.byte() % 4);
  fwtest::Board board(profile, static_cast<uint8_t>(in.byte()), state);
  board.fw->set_unpaced(in.byte() & 1);
  for (int steps = 0; !in.empty() && steps < 256; ++steps) {
    switch (in.byte() % 8) {
      case 0: {  // a well-sized command block
        fwtest::Cmd c(0);
        in.fill(c.b.data(), c.b.size());
        board.fw->control_out(0xB0, 0, 0, c.b.data(), c.b.size());
        break;
      }
      case 1: {  // a block of any length
        auto b = in.bytes(in.byte());
        board.fw->control_out(0xB0, 0, 0, b.data(), b.size());
        break;
      }
      case 2:
        board.abort();
        break;
      case 3: {
        auto b = in.bytes(in.u16() % 4097);
        board.fw->bulk_out(b.data(), b.size());
        break;
      }
      case 4:  // the host asks for data, then time passes
        board.bus.demand = in.u16() * size_t{4};
        board.run_for_us(in.u16() * uint64_t{10});
        break;
      case 5:
        board.bus.take();
        break;
      case 6:
        board.fw->port_reset();
        break;
      case 7: {
        const uint8_t request = static_cast<uint8_t>(in.byte());
        auto b = in.bytes(in.byte() % 65);
        board.fw->control_out(request, in.u16(), in.u16(), b.data(), b.size());
        break;
      }
    }
    // What waits unread is bounded by the board's FIFO; drop it now and then
    // so long scripts stay fast.
    if (board.bus.pending.size() > (2u << 20)) board.bus.take();
  }
  std::remove(state.c_str());
  return 0;
}
