// Board identifier, user memory and sensor memories. The library never interprets their contents.
#include "io_calls.h"

namespace drv::io {
namespace {

// Limits are counts, so the valid numbers are 0 to 63 for user words, 0 to 127 for sensors and 0
// to 7 for the words of a sensor.
constexpr uint16_t kUserWords = 64, kSensors = 128, kSensorWords = 8;
constexpr uint32_t kSensorWritePauseMs = 10;

bool user_address_bad(uint16_t address) { return address >= kUserWords; }
// The limits also keep the byte casts in sensor_block lossless: the highest sensor, 127, doubles
// to 254.
bool sensor_address_bad(uint16_t sensor, uint16_t index) {
  return sensor >= kSensors || index >= kSensorWords;
}
// The word index, and the sensor number doubled.
template <class Command>
CommandBlock sensor_block(uint16_t sensor, uint16_t index) {
  return CommandBlock(Command::kNumber)
      .put_byte(Command::kIndex, static_cast<uint8_t>(index))
      .put_byte(Command::kSensor, static_cast<uint8_t>(sensor * 2));
}

// A failed transfer leaves `*value` alone. Once the reply is in, the word is stored even if the
// board's status reports an error, so callers must go by the returned status.
Status read_word(BoardContext& ctx, CommandBlock block, uint16_t* value) {
  const ValueReply r = query_value(ctx, block);
  if (r.transfer != kOk) return r.transfer;
  *value = r.value;
  return r.board;
}

}  // namespace

Status get_id(uint16_t* id, uint16_t board_type, uint16_t board) {
  return board_call(board_type, board, [&](BoardContext& ctx) -> Status {
    uint8_t reply[protocol::ReadId::kReply];
    // The buffer needs no initial value, because it is read only after query has reported a
    // complete reply. This reply is not decoded for a board status.
    if (Status s = query(ctx, CommandBlock(protocol::ReadId::kNumber), reply, sizeof reply);
        s != kOk)
      return s;
    *id = le16(reply);
    return kOk;
  });
}

Status set_id(uint16_t id, uint16_t board_type, uint16_t board) {
  return board_call(board_type, board, [&](BoardContext& ctx) {
    using C = protocol::WriteId;
    return write_command(ctx, board, CommandBlock(C::kNumber).put(C::kId, id));
  });
}

Status user_read(uint16_t* value, uint16_t address, uint16_t board_type, uint16_t board) {
  // Tested before board_call, so a bad address is reported even when the board is absent.
  if (user_address_bad(address)) return kMemoryRange;
  return board_call(board_type, board, [&](BoardContext& ctx) {
    using C = protocol::UserRead;
    return read_word(ctx, CommandBlock(C::kNumber).put(C::kAddress, address), value);
  });
}

Status user_write(uint16_t value, uint16_t address, uint16_t board_type, uint16_t board) {
  if (user_address_bad(address)) return kMemoryRange;
  return board_call(board_type, board, [&](BoardContext& ctx) {
    using C = protocol::UserWrite;
    return write_command(ctx, board,
                         CommandBlock(C::kNumber).put(C::kValue, value).put(C::kAddress, address));
  });
}

Status sensor_read(uint16_t* value, uint16_t sensor, uint16_t index, uint16_t board_type,
                   uint16_t board) {
  if (sensor_address_bad(sensor, index)) return kMemoryRange;
  return board_call(board_type, board, [&](BoardContext& ctx) {
    return read_word(ctx, sensor_block<protocol::SensorRead>(sensor, index), value);
  });
}

Status sensor_write(uint16_t value, uint16_t sensor, uint16_t index, uint16_t board_type,
                    uint16_t board) {
  if (sensor_address_bad(sensor, index)) return kMemoryRange;
  return board_call(board_type, board, [&](BoardContext& ctx) -> Status {
    // Sent without write_command so that the pause can stand between the command and the reading
    // of its acknowledgement.
    const Status s = send_command(ctx, sensor_block<protocol::SensorWrite>(sensor, index)
                                           .put(protocol::SensorWrite::kValue, value));
    // The sensor memory needs its write time before it answers.
    vplat::sleep_ms(kSensorWritePauseMs);
    // The send status is looked at after the pause. After a failed send no acknowledgement is
    // awaited.
    if (s != kOk) return s;
    return read_ack(ctx, board);
  });
}

}  // namespace drv::io
