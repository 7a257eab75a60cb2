// Board identifier (commands 0, 1), user memory (21, 22) and sensor
// memories (23, 24). The library never interprets their contents.
#include "io_calls.h"

namespace drv::io {
namespace {

// Limits are counts of 16-bit words and of sensors, so the highest valid values are 63, 127 and 7.
constexpr uint16_t kUserWords = 64, kSensors = 128, kSensorWords = 8;
constexpr uint32_t kSensorWritePauseMs = 10;

bool user_address_bad(uint16_t address) { return address >= kUserWords; }
bool sensor_address_bad(uint16_t sensor, uint16_t index) {
  return sensor >= kSensors || index >= kSensorWords;
}
// Byte 4 the word index, byte 5 the sensor number doubled.
uint16_t sensor_word(uint16_t sensor, uint16_t index) {
  // With sensor at most 127 the doubled number stays within the low 8 bits and cannot run into the
  // index above it. Sensor 5, index 3 gives 0x030A; the largest result is 0x07FE.
  return static_cast<uint16_t>(index << 8 | sensor * 2);
}

// Separates the two ways a read can fail. A transfer error leaves *value untouched; a board error
// is returned after *value has been stored, because the reply did arrive.
Status read_word(BoardContext& ctx, CommandBlock block, uint16_t* value) {
  const ValueReply r = query_value(ctx, block);
  if (r.transfer != kOk) return r.transfer;
  *value = r.value;
  return r.board;
}

}  // namespace

Status get_id(uint16_t* id, uint16_t board_type, uint16_t board) {
  return board_call(board_type, board, [&](BoardContext& ctx) -> Status {
    // This reply is the bare identifier with no status word, so a complete transfer already means
    // success.
    uint8_t reply[2];
    if (Status s = query(ctx, CommandBlock(0), reply, sizeof reply); s != kOk) return s;
    *id = le16(reply);
    return kOk;
  });
}

Status set_id(uint16_t id, uint16_t board_type, uint16_t board) {
  return board_call(board_type, board, [&](BoardContext& ctx) {
    return write_command(ctx, board, CommandBlock(1).put(2, id));
  });
}

Status user_read(uint16_t* value, uint16_t address, uint16_t board_type, uint16_t board) {
  // Tested before board_call, so a bad address is reported even when the board is absent.
  if (user_address_bad(address)) return kMemoryRange;
  return board_call(board_type, board, [&](BoardContext& ctx) {
    return read_word(ctx, CommandBlock(22).put(4, address), value);
  });
}

Status user_write(uint16_t value, uint16_t address, uint16_t board_type, uint16_t board) {
  if (user_address_bad(address)) return kMemoryRange;
  return board_call(board_type, board, [&](BoardContext& ctx) {
    return write_command(ctx, board, CommandBlock(21).put(2, value).put(4, address));
  });
}

Status sensor_read(uint16_t* value, uint16_t sensor, uint16_t index, uint16_t board_type,
                   uint16_t board) {
  if (sensor_address_bad(sensor, index)) return kMemoryRange;
  return board_call(board_type, board, [&](BoardContext& ctx) {
    return read_word(ctx, CommandBlock(23).put(4, sensor_word(sensor, index)), value);
  });
}

Status sensor_write(uint16_t value, uint16_t sensor, uint16_t index, uint16_t board_type,
                    uint16_t board) {
  if (sensor_address_bad(sensor, index)) return kMemoryRange;
  return board_call(board_type, board, [&](BoardContext& ctx) -> Status {
    // The send and the acknowledge are split here to fit the pause between them; the other writes
    // use write_command in one step.
    const Status s =
        send_command(ctx, CommandBlock(24).put(2, value).put(4, sensor_word(sensor, index)));
    // The sensor memory needs its write time before it answers.
    vplat::sleep_ms(kSensorWritePauseMs);
    // Tested after the pause, so a failed send also costs the 10 ms. Its status is returned and no
    // acknowledge is read, as none can be expected.
    if (s != kOk) return s;
    return read_ack(ctx, board);
  });
}

}  // namespace drv::io
