// C exports of the single-shot I/O calls: unpack, refuse null out-pointers
// (kBadParameter, nothing changed), call the work in io_calls.h.
#include "io_calls.h"

using drv::export_call;
using drv::io::Direction;
using drv::io::EventCallback;
namespace io = drv::io;

// ------------------------------------------------------------ analog input
VTL_EXPORT int16_t Ain(uint16_t* value, uint16_t channel, uint16_t gain, uint16_t mode,
                       uint16_t /*reserved*/, uint16_t board_type, uint16_t board) {
  // The trace stands before the null test, so a call that is about to be refused is traced as
  // well. The exports below keep this order.
  VTL_TRACE_EXPORT(value, channel, gain, mode, board_type, board);
  if (!drv::all_set(value)) return drv::to_c(drv::kBadParameter);
  // The lambda captures the arguments by reference, so it has to run before this function returns.
  // The reserved parameter is unnamed and goes no further, but it keeps board_type and board at
  // the positions C callers pass them in.
  return export_call([&] { return io::ain(value, channel, gain, mode, board_type, board); });
}

// Takes the path of Ain with a float result, so the caller's variable must be a float and not the
// 16-bit word Ain fills.
VTL_EXPORT int16_t Ainf(float* value, uint16_t channel, uint16_t gain, uint16_t mode,
                        uint16_t /*reserved*/, uint16_t board_type, uint16_t board) {
  VTL_TRACE_EXPORT(value, channel, gain, mode, board_type, board);
  if (!drv::all_set(value)) return drv::to_c(drv::kBadParameter);
  return export_call([&] { return io::ainf(value, channel, gain, mode, board_type, board); });
}

// `gains` is an input although the C signature leaves it non-const; the work takes it as a pointer
// to const and does not write through it.
VTL_EXPORT int16_t Ainv(uint16_t* values, uint16_t first, uint16_t count, uint16_t* gains,
                        uint16_t mode, uint16_t /*reserved*/, uint16_t board_type, uint16_t board) {
  VTL_TRACE_EXPORT(values, first, count, gains, mode, board_type, board);
  // Both arrays are required before `count` is looked at, so a null `gains` is refused even when
  // `count` is 0.
  if (!drv::all_set(values, gains)) return drv::to_c(drv::kBadParameter);
  return export_call(
      [&] { return io::ainv(values, first, count, gains, mode, board_type, board); });
}

// Arguments stand in the same order as in Ainv, but `values` is an array of floats, so an Ainv
// buffer of the same element count is too small.
VTL_EXPORT int16_t Ainfv(float* values, uint16_t first, uint16_t count, uint16_t* gains,
                         uint16_t mode, uint16_t /*reserved*/, uint16_t board_type,
                         uint16_t board) {
  VTL_TRACE_EXPORT(values, first, count, gains, mode, board_type, board);
  if (!drv::all_set(gains, values)) return drv::to_c(drv::kBadParameter);
  return export_call(
      [&] { return io::ainfv(values, first, count, gains, mode, board_type, board); });
}

// ------------------------------------------------------------ analog output
VTL_EXPORT int16_t Aout(uint16_t code, uint16_t channel, uint16_t mode, uint16_t /*reserved*/,
                        uint16_t board_type, uint16_t board) {
  VTL_TRACE_EXPORT(code, channel, mode, board_type, board);
  // No pointer comes in, so nothing is refused here and every status is the one the guarded work
  // returns.
  return export_call([&] { return io::aout(code, channel, mode, board_type, board); });
}

// The first argument is a float where Aout takes a 16-bit code; a C caller without the right
// prototype would pass it in the wrong form.
VTL_EXPORT int16_t Aoutf(float volts, uint16_t channel, uint16_t mode, uint16_t /*reserved*/,
                         uint16_t board_type, uint16_t board) {
  VTL_TRACE_EXPORT(volts, channel, mode, board_type, board);
  return export_call([&] { return io::aoutf(volts, channel, mode, board_type, board); });
}

// ------------------------------------------------------------ digital ports
VTL_EXPORT int16_t Din(uint16_t* value, uint16_t port, uint16_t component, uint16_t board_type,
                       uint16_t board) {
  VTL_TRACE_EXPORT(value, port, component, board_type, board);
  // `value` is tested before port, component and board, so a null pointer hides any other bad
  // argument.
  if (!drv::all_set(value)) return drv::to_c(drv::kBadParameter);
  return export_call([&] { return io::din(value, port, component, board_type, board); });
}

// Takes `value` itself where Din takes a pointer. All five arguments are uint16_t, so the compiler
// does not notice two of them swapped; the order here must stay that of io::dout.
VTL_EXPORT int16_t Dout(uint16_t value, uint16_t port, uint16_t component, uint16_t board_type,
                        uint16_t board) {
  VTL_TRACE_EXPORT(value, port, component, board_type, board);
  return export_call([&] { return io::dout(value, port, component, board_type, board); });
}

// Differs from the other exports with an out-pointer: the null test sits inside the callable, and
// the callable runs under unguarded_call instead of export_call. A null `value` still gives
// kBadParameter, and io::bin is not entered.
VTL_EXPORT int16_t BIn(uint16_t* value, uint16_t bit, uint16_t port, uint16_t component,
                       uint16_t board_type, uint16_t board) {
  VTL_TRACE_EXPORT(value, bit, port, component, board_type, board);
  return drv::unguarded_call([&] {
    return drv::all_set(value) ? io::bin(value, bit, port, component, board_type, board)
                               : drv::kBadParameter;
  });
}

// Runs under export_call, unlike BIn, and takes the level by value, so it needs no null test.
VTL_EXPORT int16_t BOut(uint16_t level, uint16_t bit, uint16_t port, uint16_t component,
                        uint16_t board_type, uint16_t board) {
  VTL_TRACE_EXPORT(level, bit, port, component, board_type, board);
  return export_call([&] { return io::bout(level, bit, port, component, board_type, board); });
}

// Kept for the common interface: this family has no port set-up or port scans.
VTL_EXPORT int16_t Dinit(uint16_t, uint16_t, uint16_t, uint16_t, uint16_t) {
  VTL_TRACE_EXPORT();
  // Succeeds for whatever arguments it gets and touches no board, so programs that set up their
  // ports first can go on. The five parameters are unnamed because none is read.
  return drv::unguarded_call([] { return drv::kOk; });
}
// Declared without parameters because none would be looked at; the status is returned without a
// trace or a board.
VTL_EXPORT int16_t Dinscan() { return drv::to_c(drv::kNotImplemented); }
VTL_EXPORT int16_t Doutscan() { return drv::to_c(drv::kNotImplemented); }

// ------------------------------------------------------------ counter
VTL_EXPORT int16_t Cinit(uint16_t config_word, uint16_t counter, uint16_t /*reserved*/,
                         uint16_t board_type, uint16_t board) {
  VTL_TRACE_EXPORT(config_word, counter, board_type, board);
  // The counter number is tested by the work once the board is held, so a board error is reported
  // ahead of a bad counter.
  return export_call([&] { return io::cinit(config_word, counter, board_type, board); });
}

VTL_EXPORT int16_t Cstop(uint16_t counter, uint16_t board_type, uint16_t board) {
  VTL_TRACE_EXPORT(counter, board_type, board);
  return export_call([&] { return io::cstop(counter, board_type, board); });
}

// `count` is 32 bits wide. The work stores it before it returns the board's status, so a non-zero
// result does not prove that `*count` is unchanged.
VTL_EXPORT int16_t Cread32(uint32_t* count, uint16_t counter, uint16_t board_type, uint16_t board) {
  VTL_TRACE_EXPORT(count, counter, board_type, board);
  if (!drv::all_set(count)) return drv::to_c(drv::kBadParameter);
  return export_call([&] { return io::cread32(count, counter, board_type, board); });
}

// Cinit, Cstop and Cread32 are the working counter calls; these two names only answer that they
// are not implemented.
VTL_EXPORT int16_t Cstart() { return drv::to_c(drv::kNotImplemented); }
VTL_EXPORT int16_t Cread() { return drv::to_c(drv::kNotImplemented); }

// ------------------------------------------------------------ generators
VTL_EXPORT int16_t Ginit(const uint32_t* frequency, uint16_t generator, uint16_t mode,
                         uint16_t board_type, uint16_t board) {
  VTL_TRACE_EXPORT(frequency, generator, mode, board_type, board);
  // `frequency` is an input passed by address, so the null test protects a read here and not a
  // write.
  if (!drv::all_set(frequency)) return drv::to_c(drv::kBadParameter);
  // The frequency is read at this point and travels on by value; the caller's variable is not
  // changed. A value of 0 passes the null test and comes back from the work as kBadFrequency.
  return export_call([&] { return io::ginit(*frequency, generator, mode, board_type, board); });
}

// Like Ginit, takes the frequency by address and only reads it. The reserved word sits between
// `frequency` and `board_type` and is not handed on.
VTL_EXPORT int16_t Gs_init(uint16_t channel, uint16_t mode, uint16_t clock_select, uint16_t aux,
                           const uint32_t* frequency, uint16_t /*reserved*/, uint16_t board_type,
                           uint16_t board) {
  VTL_TRACE_EXPORT(channel, mode, clock_select, aux, frequency, board_type, board);
  // Must stay ahead of the lambda below, which dereferences `frequency`.
  if (!drv::all_set(frequency)) return drv::to_c(drv::kBadParameter);
  return export_call(
      [&] { return io::gs_init(channel, mode, clock_select, aux, *frequency, board_type, board); });
}

VTL_EXPORT int16_t Gs_stop(uint16_t channel, uint16_t /*reserved*/, uint16_t board_type,
                           uint16_t board) {
  VTL_TRACE_EXPORT(channel, board_type, board);
  // A channel outside the generator range comes back as kBadChannel, after the board has been
  // acquired.
  return export_call([&] { return io::gs_stop(channel, board_type, board); });
}

// Generators are started by Ginit and Gs_init, and Gs_stop stops a channel; these two names do
// nothing.
VTL_EXPORT int16_t Gstart() { return drv::to_c(drv::kNotImplemented); }
VTL_EXPORT int16_t Gstop() { return drv::to_c(drv::kNotImplemented); }

// ------------------------------------------------------------ identifier and memories
VTL_EXPORT int16_t Get_id(uint16_t* id, uint16_t /*reserved*/, uint16_t board_type,
                          uint16_t board) {
  VTL_TRACE_EXPORT(id, board_type, board);
  if (!drv::all_set(id)) return drv::to_c(drv::kBadParameter);
  // `*id` is written only when the whole reply has arrived; after a failed transfer it keeps its
  // old value.
  return export_call([&] { return io::get_id(id, board_type, board); });
}

// Takes the identifier by value and accepts all 16-bit values, 0 included, since neither this shim
// nor the work tests it.
VTL_EXPORT int16_t Set_id(uint16_t id, uint16_t /*reserved*/, uint16_t board_type, uint16_t board) {
  VTL_TRACE_EXPORT(id, board_type, board);
  return export_call([&] { return io::set_id(id, board_type, board); });
}

VTL_EXPORT int16_t User_ReadEep(uint16_t* value, uint16_t address, uint16_t /*reserved*/,
                                uint16_t board_type, uint16_t board) {
  VTL_TRACE_EXPORT(value, address, board_type, board);
  // Comes ahead of the address test in the work: a null `value` with address 64 gives
  // kBadParameter, not kMemoryRange.
  if (!drv::all_set(value)) return drv::to_c(drv::kBadParameter);
  return export_call([&] { return io::user_read(value, address, board_type, board); });
}

// `value` comes before `address`, as in io::user_write. Swapped arguments would compile and, when
// the value is below 64, write the wrong word.
VTL_EXPORT int16_t User_WriteEep(uint16_t value, uint16_t address, uint16_t /*reserved*/,
                                 uint16_t board_type, uint16_t board) {
  VTL_TRACE_EXPORT(value, address, board_type, board);
  return export_call([&] { return io::user_write(value, address, board_type, board); });
}

// Addresses one word by sensor number and word index. The work refuses a pair out of range before
// it acquires the board.
VTL_EXPORT int16_t Capt_ReadEep(uint16_t* value, uint16_t sensor, uint16_t index,
                                uint16_t /*reserved*/, uint16_t board_type, uint16_t board) {
  VTL_TRACE_EXPORT(value, sensor, index, board_type, board);
  if (!drv::all_set(value)) return drv::to_c(drv::kBadParameter);
  return export_call([&] { return io::sensor_read(value, sensor, index, board_type, board); });
}

// The call blocks for at least the write pause of the sensor memory, so a loop over many words
// takes that time for each one.
VTL_EXPORT int16_t Capt_WriteEep(uint16_t value, uint16_t sensor, uint16_t index,
                                 uint16_t /*reserved*/, uint16_t board_type, uint16_t board) {
  VTL_TRACE_EXPORT(value, sensor, index, board_type, board);
  return export_call([&] { return io::sensor_write(value, sensor, index, board_type, board); });
}

// ------------------------------------------------------------ potentiometers, calibration
VTL_EXPORT int16_t Read_Pot(uint16_t* value, uint16_t instruction, uint16_t /*reserved*/,
                            uint16_t board_type, uint16_t board) {
  VTL_TRACE_EXPORT(value, instruction, board_type, board);
  if (!drv::all_set(value)) return drv::to_c(drv::kBadParameter);
  // The work takes the destination first and the instruction second, the order of this export
  // without its reserved word.
  return export_call([&] { return io::read_pot(value, instruction, board_type, board); });
}

// `data` precedes `instruction`, both uint16_t, so keep this order in step with io::write_pot.
VTL_EXPORT int16_t Write_Pot(uint16_t data, uint16_t instruction, uint16_t /*reserved*/,
                             uint16_t board_type, uint16_t board) {
  VTL_TRACE_EXPORT(data, instruction, board_type, board);
  return export_call([&] { return io::write_pot(data, instruction, board_type, board); });
}

// Two reserved words stand before the float `target`; both are dropped, and only mode, option and
// target reach the work.
VTL_EXPORT int16_t Calibrage_An(uint16_t mode, uint16_t option, uint16_t /*reserved*/,
                                uint16_t /*reserved2*/, float target, uint16_t board_type,
                                uint16_t board) {
  VTL_TRACE_EXPORT(mode, option, target, board_type, board);
  return export_call([&] { return io::calibrate(mode, option, target, board_type, board); });
}

// ------------------------------------------------------------ trigger, full scales
VTL_EXPORT int16_t SetTriggerAD(uint16_t channel, float level, uint16_t /*reserved*/,
                                uint16_t board_type, uint16_t board) {
  VTL_TRACE_EXPORT(channel, level, board_type, board);
  // The channel and level are stored in the configuration without a range test. The store is not
  // indexed by board, so a later call for another board replaces them.
  return export_call([&] { return io::set_trigger(channel, level, board_type, board); });
}

VTL_EXPORT int16_t GetTriggerAD(uint16_t* channel, float* level, uint16_t /*reserved*/,
                                uint16_t board_type, uint16_t board) {
  VTL_TRACE_EXPORT(channel, level, board_type, board);
  // Both pointers are required; a caller that wants only the level must still supply a channel
  // variable.
  if (!drv::all_set(channel, level)) return drv::to_c(drv::kBadParameter);
  return export_call([&] { return io::get_trigger(channel, level, board_type, board); });
}

// Blocks until the trigger condition is met, a read fails or Escape is pressed. Once the board is
// acquired, each of these outcomes also raises the trigger event; if acquiring fails, the status
// comes back without an event.
VTL_EXPORT int16_t Tst_trigger(uint16_t mode, uint16_t board_type, uint16_t board) {
  VTL_TRACE_EXPORT(mode, board_type, board);
  return export_call([&] { return io::test_trigger(mode, board_type, board); });
}

// The range code is kept per index but the full scale once per direction, so each valid index
// reads back the same `full_scale`.
VTL_EXPORT int16_t GetPleineEchelleAD(float* full_scale, int16_t* range_code, uint16_t index,
                                      uint16_t /*reserved*/, uint16_t board_type, uint16_t board) {
  VTL_TRACE_EXPORT(full_scale, range_code, index, board_type, board);
  if (!drv::all_set(full_scale, range_code)) return drv::to_c(drv::kBadParameter);
  return export_call([&] {
    // Direction picks the configuration fields and the index limit. An index at or above the limit
    // gives kBadChannel and leaves both outputs as they were.
    return io::get_full_scale(Direction::AnalogIn, full_scale, range_code, index, board_type,
                              board);
  });
}

// Writes the range code of `index` and the one full scale of the analog inputs: a call for index 1
// also changes the full scale read back for index 0.
VTL_EXPORT int16_t SetPleineEchelleAD(float full_scale, int16_t range_code, uint16_t index,
                                      uint16_t /*reserved*/, uint16_t board_type, uint16_t board) {
  VTL_TRACE_EXPORT(full_scale, range_code, index, board_type, board);
  return export_call([&] {
    return io::set_full_scale(Direction::AnalogIn, full_scale, range_code, index, board_type,
                              board);
  });
}

// Shares its work with GetPleineEchelleAD; only the Direction value differs, so the two must not
// be mixed up when copying.
VTL_EXPORT int16_t GetPleineEchelleDA(float* full_scale, int16_t* range_code, uint16_t index,
                                      uint16_t /*reserved*/, uint16_t board_type, uint16_t board) {
  VTL_TRACE_EXPORT(full_scale, range_code, index, board_type, board);
  if (!drv::all_set(full_scale, range_code)) return drv::to_c(drv::kBadParameter);
  return export_call([&] {
    return io::get_full_scale(Direction::AnalogOut, full_scale, range_code, index, board_type,
                              board);
  });
}

// Stores settings in the configuration and sends no command to the board, though the board must
// still pass the checks of board_call.
VTL_EXPORT int16_t SetPleineEchelleDA(float full_scale, int16_t range_code, uint16_t index,
                                      uint16_t /*reserved*/, uint16_t board_type, uint16_t board) {
  VTL_TRACE_EXPORT(full_scale, range_code, index, board_type, board);
  return export_call([&] {
    return io::set_full_scale(Direction::AnalogOut, full_scale, range_code, index, board_type,
                              board);
  });
}

// ------------------------------------------------------------ event callbacks
VTL_EXPORT int16_t EventCallBack__Set(uint16_t board_type, uint16_t board, uint16_t event_type,
                                      EventCallback callback, uint64_t user_value) {
  VTL_TRACE_EXPORT(board_type, board, event_type, callback, user_value);
  // The callback is handed on without a null test, and `user_value` is passed through as a plain
  // 64-bit number.
  return export_call(
      [&] { return io::set_callback(board_type, board, event_type, callback, user_value); });
}

// Board type and board come first here, unlike in the exports above that take other arguments,
// where they come last.
VTL_EXPORT int16_t EventCallBack__Get(uint16_t board_type, uint16_t board, uint16_t event_type,
                                      EventCallback* callback, uint64_t* user_value) {
  VTL_TRACE_EXPORT(board_type, board, event_type, callback, user_value);
  if (!drv::all_set(callback, user_value)) return drv::to_c(drv::kBadParameter);
  // If the lookup for this event type fails, the work returns kInternalBug.
  return export_call(
      [&] { return io::get_callback(board_type, board, event_type, callback, user_value); });
}
