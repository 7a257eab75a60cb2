// Board I/O pieces that other call families reuse: the one conversion of a
// raw analog code, the analog output codes, the unguarded single conversion
// and port read, the trigger wait and the event registry. Their callers
// have the board guard already, so none of them locks the board itself.
#pragma once

#include <cstdint>

#include "../core/core.h"

namespace drv::io {

// ------------------------------------------------------------ analog input
// Gain divisor of a gain code of this profile; 1 for a code past the table
// (callers have refused such codes before converting).
float gain_divisor(uint16_t gain_code);

// Raw code -> volts (or the sensor's unit), single precision, in the fixed
// order: span from AD range code 0 and the AD full scale, two's complement
// over the span, gain division; the pimsa single-ended rule when the profile
// has it and mode bit 0x4000 is clear; then the sensor scaling entry of
// `channel` when a table is installed and the entry is enabled. Reads the
// conversion state anew on every call.
float code_to_value(uint16_t code, uint16_t gain_code, uint16_t channel, uint16_t mode);

// code_to_value over a run of codes whose channels cycle through
// `positions` (count entries), the first code at position `start`. The
// conversion state is read once per call and the per-sample loop is the
// same float operations in the same order, so every value is equal bit for
// bit to code_to_value's.
struct ScalePosition {
  uint16_t channel = 0, gain_code = 0;
};
void codes_to_values(const uint16_t* codes, float* values, uint32_t n,
                     const ScalePosition* positions, uint16_t count, uint16_t start, uint16_t mode);

// Steps 2-6 of Ainf without the guard: channel (kBadChannel) and gain
// (kBadGain) checks, command 3, the 4-byte reply. `*value` gets the
// converted code whenever a reply arrived; the result is the board's status
// word or a transfer status.
Status convert_single(BoardContext& ctx, uint16_t channel, uint16_t gain, uint16_t mode,
                      float* value);

// ------------------------------------------------------------ analog output
// Aoutf's conversion, clamped to +-FS, with FS and the range code of
// `channel` (0 or 1) as they stand: the 16-bit code before the wire shift.
// A NaN voltage has no code: false, `*code` untouched.
bool aoutf_code(float volts, uint16_t channel, uint16_t* code);
// The code as it travels in command 4 (lundra keeps 12 bits).
uint16_t aout_wire_code(uint16_t code);
// Aoutfscan's conversion of one sample for `channel`: no clamp, truncation
// before the profile's offset, low 16 bits, then the profile's shift. A NaN
// sample counts as 0 V.
uint16_t aoutfscan_wire_code(float volts, uint16_t channel);

// ------------------------------------------------------------ digital input
// Din's work without the guard: port (kBadPort), component (kBadComponent)
// and direction (kBadPort) checks, command 10, the 4-byte reply; `*value`
// gets the port value whenever a reply arrived; the result is the board's
// status word or a transfer status.
Status read_port(BoardContext& ctx, uint16_t port, uint16_t component, uint16_t* value);

// ------------------------------------------------------------ trigger wait
// The triggers' mode bits are kDigitalTriggerBits (edges kRisingEdge,
// kFallingEdge) and kAnalogTriggerBits (kRisingLevel, kFallingLevel).

// Waits for the trigger that `mode` names on board `board` (guard held by
// the caller): a digital edge on the profile's trigger line when any of
// bits 0x000F are set, otherwise an analog level of the trigger channel.
// No time limit: it ends with the condition (kOk), a failed read (its status),
// Escape (kEscape), a mode naming no condition (kUnknownMode) or a board not
// open (kBadAddress).
// Raises the trigger event (2) with its outcome on every path.
Status trigger_wait(uint16_t board, uint16_t mode);

// ------------------------------------------------------------ events
// Application callback; its result, if the application's function has one,
// is ignored. `args` points to the event's arguments, one 64-bit slot each.
using EventCallback = void (*)(int32_t event_type, int32_t board_type, int32_t board_number,
                               uint64_t user_value, void* args);
constexpr int32_t kCatchAllEvent = 0xFFFF;
constexpr int32_t kTriggerEvent = 2;

// The registry of this process, per board number; it outlives closing and
// reopening the board and re-enumeration, and ends with the library.
// A null callback removes the registration; kAllocFailed when the registry
// cannot grow.
Status event_set(uint16_t board, int32_t event_type, EventCallback callback, uint64_t user_value);
// False (null and 0 stored) when `event_type` has no registration of its own.
bool event_get(uint16_t board, int32_t event_type, EventCallback* callback, uint64_t* user_value);
// Calls the registration of `event_type`, else the catch-all, else nothing;
// synchronously, in the calling thread.
void raise_event(uint16_t board, int32_t event_type, uint64_t* args);
// Event 2 with the trigger wait's outcome as its one argument.
void raise_trigger_event(uint16_t board, uint32_t outcome);

}  // namespace drv::io
