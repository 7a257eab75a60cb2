// Digital ports (read and write commands) and the shared output image that lets
// BOut change one line of a port whichever process wrote the others.
#include "io_calls.h"

namespace drv::io {
namespace {

constexpr int16_t kInputOnly = 0, kOutputOnly = 1;
constexpr size_t kImageBytes = 10;

int16_t port_count() { return config().i16(cfg::kPortCount); }
int16_t component_count() { return config().i16(cfg::kComponentCount); }
int16_t direction(uint16_t port) { return config().i16(cfg::kPortDirections + 2u * port); }

// Port and component, then the direction the call refuses (a port error too).
Status check_port(uint16_t port, uint16_t component, int16_t refused_direction) {
  // This test guards the direction lookup below, which reads the configuration at an offset of two
  // bytes per port. Both sides compare as int, so a count of zero or less refuses every port.
  if (port >= port_count()) return kBadPort;
  if (component >= component_count()) return kBadComponent;
  // Reads refuse direction 1 and writes refuse direction 0; a port with any other direction value
  // passes both.
  if (direction(port) == refused_direction) return kBadPort;
  return kOk;
}

size_t image_index(uint16_t port, uint16_t component) {
  // Ports vary fastest: with 3 ports, port 1 of component 2 is at 1 + 2 * 3 = 7. The result may
  // lie past the image, so callers compare it with kImageBytes first.
  return size_t{port} + size_t{component} * static_cast<size_t>(port_count());
}

// Dout's steps 2-4: checks, the port write, the image once acknowledged.
Status write_port(BoardContext& ctx, uint16_t board, uint16_t value, uint16_t port,
                  uint16_t component) {
  Status s = check_port(port, component, kInputOnly);
  if (s != kOk) return s;
  using C = protocol::WritePort;
  s = write_command(ctx, board,
                    CommandBlock(C::kNumber)
                        .put(C::kValue, value)
                        .put(C::kPort, port)
                        .put(C::kComponent, component));
  const size_t at = image_index(port, component);
  // A failed write leaves the image unchanged, so it keeps the last acknowledged value. Only the
  // low byte is kept, though the command carries all 16 bits: 0x1FF is stored as 0xFF.
  if (s == kOk && at < kImageBytes) output_image(board)[at] = static_cast<uint8_t>(value & 0xFF);
  return s;
}

}  // namespace

Status read_port(BoardContext& ctx, uint16_t port, uint16_t component, uint16_t* value) {
  const Status s = check_port(port, component, kOutputOnly);
  if (s != kOk) return s;
  using C = protocol::ReadPort;
  const ValueReply r =
      query_value(ctx, CommandBlock(C::kNumber).put(C::kPort, port).put(C::kComponent, component));
  if (r.transfer != kOk) return r.transfer;
  *value = r.value;
  return r.board;
}

Status din(uint16_t* value, uint16_t port, uint16_t component, uint16_t board_type,
           uint16_t board) {
  return board_call(board_type, board,
                    [&](BoardContext& ctx) { return read_port(ctx, port, component, value); });
}

Status bin(uint16_t* value, uint16_t bit, uint16_t port, uint16_t component, uint16_t board_type,
           uint16_t board) {
  // Refused before the board is touched, so a bad bit takes precedence over a bad port or board.
  if (bit >= 8) return kBadLine;
  const Status s = din(value, port, component, board_type, board);
  // On an error from the board, din may already have stored the whole port value, so *value is a
  // single bit only when the result is kOk.
  if (s != kOk) return s;
  *value = static_cast<uint16_t>((*value >> bit) & 1u);
  return kOk;
}

Status dout(uint16_t value, uint16_t port, uint16_t component, uint16_t board_type,
            uint16_t board) {
  return board_call(board_type, board, [&](BoardContext& ctx) {
    return write_port(ctx, board, value, port, component);
  });
}

Status bout(uint16_t level, uint16_t bit, uint16_t port, uint16_t component, uint16_t board_type,
            uint16_t board) {
  if (bit >= 8) return kBadLine;
  return board_call(board_type, board, [&](BoardContext& ctx) -> Status {
    // write_port repeats this check, but the index into the image needs a valid port and component
    // first.
    const Status s = check_port(port, component, kInputOnly);
    if (s != kOk) return s;
    const size_t at = image_index(port, component);
    // The image is read and the port written inside one board_call, so the byte being changed
    // belongs to the same guarded step. Past the image the other lines count as 0.
    const uint8_t image = at < kImageBytes ? output_image(board)[at] : 0;
    const auto mask = static_cast<uint8_t>(1u << bit);
    // Any nonzero level sets the line. With image 0x05, bit 1 at level 1 gives 0x07, and bit 0 at
    // level 0 gives 0x04.
    const auto next = static_cast<uint8_t>((level != 0 ? mask : 0) | (image & ~mask));
    return write_port(ctx, board, next, port, component);
  });
}

}  // namespace drv::io
