// The work behind the I/O exports (io_exports.cpp holds the C shims). Each
// function runs the whole call: checks that need no board, the guard, the
// checks in the order of the call, then the commands. Out-pointers are
// checked by the shims before any of this.
#pragma once

#include <cstdint>

#include "io.h"

namespace drv::io {

// The guard frame of the calls whose open-device test comes after their own
// argument checks: `work` gets the context, possibly null or closed.
template <class Work>
Status guarded(uint16_t board_type, uint16_t board, Work&& work) {
  BoardGuard guard;
  if (const Status s = guard.acquire(board_type, board); s != kOk) return s;
  return work(context(board));
}

// One command and its reply of exactly `length` bytes on bulk IN (time-out
// factor 1). The transfer's status: 0 means `reply` holds the whole reply.
Status query(BoardContext& ctx, CommandBlock block, uint8_t* reply, uint32_t length);
// A 4-byte reply: word 0 a value, word 1 the board's status.
ValueReply query_value(BoardContext& ctx, CommandBlock block);

// Analog input and output.
Status ain(uint16_t* value, uint16_t channel, uint16_t gain, uint16_t mode, uint16_t board_type,
           uint16_t board);
Status ainf(float* value, uint16_t channel, uint16_t gain, uint16_t mode, uint16_t board_type,
            uint16_t board);
Status ainv(uint16_t* values, uint16_t first, uint16_t count, const uint16_t* gains, uint16_t mode,
            uint16_t board_type, uint16_t board);
Status ainfv(float* values, uint16_t first, uint16_t count, const uint16_t* gains, uint16_t mode,
             uint16_t board_type, uint16_t board);
Status aout(uint16_t code, uint16_t channel, uint16_t mode, uint16_t board_type, uint16_t board);
Status aoutf(float volts, uint16_t channel, uint16_t mode, uint16_t board_type, uint16_t board);

// Digital ports.
Status din(uint16_t* value, uint16_t port, uint16_t component, uint16_t board_type, uint16_t board);
Status dout(uint16_t value, uint16_t port, uint16_t component, uint16_t board_type, uint16_t board);
Status bin(uint16_t* value, uint16_t bit, uint16_t port, uint16_t component, uint16_t board_type,
           uint16_t board);
Status bout(uint16_t level, uint16_t bit, uint16_t port, uint16_t component, uint16_t board_type,
            uint16_t board);

// Counter and generators.
Status cinit(uint16_t config_word, uint16_t counter, uint16_t board_type, uint16_t board);
Status cstop(uint16_t counter, uint16_t board_type, uint16_t board);
Status cread32(uint32_t* count, uint16_t counter, uint16_t board_type, uint16_t board);
Status ginit(uint32_t frequency, uint16_t generator, uint16_t mode, uint16_t board_type,
             uint16_t board);
Status gs_init(uint16_t channel, uint16_t mode, uint16_t clock_select, uint16_t aux,
               uint32_t frequency, uint16_t board_type, uint16_t board);
Status gs_stop(uint16_t channel, uint16_t board_type, uint16_t board);

// Identifier and non-volatile memories.
Status get_id(uint16_t* id, uint16_t board_type, uint16_t board);
Status set_id(uint16_t id, uint16_t board_type, uint16_t board);
Status user_read(uint16_t* value, uint16_t address, uint16_t board_type, uint16_t board);
Status user_write(uint16_t value, uint16_t address, uint16_t board_type, uint16_t board);
Status sensor_read(uint16_t* value, uint16_t sensor, uint16_t index, uint16_t board_type,
                   uint16_t board);
Status sensor_write(uint16_t value, uint16_t sensor, uint16_t index, uint16_t board_type,
                    uint16_t board);

// Potentiometers and calibration.
Status pot_write(BoardContext& ctx, uint16_t board, uint16_t data, uint16_t instruction);
Status pot_read(BoardContext& ctx, uint16_t* value, uint16_t instruction);
Status write_pot(uint16_t data, uint16_t instruction, uint16_t board_type, uint16_t board);
Status read_pot(uint16_t* value, uint16_t instruction, uint16_t board_type, uint16_t board);
Status calibrate(uint16_t mode, uint16_t option, float target, uint16_t board_type, uint16_t board);

// Trigger and full-scale settings.
Status set_trigger(uint16_t channel, float level, uint16_t board_type, uint16_t board);
Status get_trigger(uint16_t* channel, float* level, uint16_t board_type, uint16_t board);
Status test_trigger(uint16_t mode, uint16_t board_type, uint16_t board);
enum class Direction { AnalogIn, AnalogOut };
Status get_full_scale(Direction d, float* full_scale, int16_t* range_code, uint16_t index,
                      uint16_t board_type, uint16_t board);
Status set_full_scale(Direction d, float full_scale, int16_t range_code, uint16_t index,
                      uint16_t board_type, uint16_t board);

// Events.
Status set_callback(uint16_t board_type, uint16_t board, uint16_t event_type,
                    EventCallback callback, uint64_t user_value);
Status get_callback(uint16_t board_type, uint16_t board, uint16_t event_type,
                    EventCallback* callback, uint64_t* user_value);

}  // namespace drv::io
