// C exports of the scans, the buffered retrieval and the output scans.
#include <cstdint>

#include "acq.h"
#include "output_scans.h"
#include "retrieval.h"
#include "scans.h"

using drv::export_call;
using drv::ScanArgs;
using drv::ScanKind;

namespace {
// Packs the flat C parameter list into the one struct that run_scan takes. `gains` and `frequency`
// go through as the caller's pointers, unread here.
ScanArgs scan_args(uint16_t columnOffset, uint16_t firstChannel, uint16_t rowLength,
                   uint16_t channelCount, const uint16_t* gains, uint32_t scanCount,
                   const uint32_t* frequency, uint16_t mode, uint16_t priority, uint16_t boardType,
                   uint16_t boardNumber) {
  // The initialisation is positional and many neighbouring values share the type uint16_t, so a
  // swapped pair would compile without a word. Keep this order in step with the member order of
  // ScanArgs.
  return ScanArgs{columnOffset, firstChannel, rowLength, channelCount, gains,      scanCount,
                  frequency,    mode,         priority,  boardType,    boardNumber};
}
}  // namespace

// One body for the four blocking scans, which differ in the scan kind, the element type of the
// caller's buffer and the output pointer that receives it. The arguments `codes` and `values` are
// pasted into the body, so the word `buffer` given there resolves to the parameter of the
// generated function. The signature is part of the C interface: changing it here changes all four
// exports at once.
#define VTL_SCAN_EXPORT(name, kind, T, codes, values)                                             \
  VTL_EXPORT int16_t name(uint16_t columnOffset, uint16_t firstChannel, uint16_t rowLength,       \
                          uint16_t channelCount, const uint16_t* gains, uint32_t scanCount,       \
                          const uint32_t* frequency, uint16_t mode, T* buffer, uint16_t priority, \
                          uint16_t boardType, uint16_t boardNumber) {                             \
    return export_call([&] {                                                                      \
      return drv::run_scan(                                                                       \
          kind,                                                                                   \
          scan_args(columnOffset, firstChannel, rowLength, channelCount, gains, scanCount,        \
                    frequency, mode, priority, boardType, boardNumber),                           \
          codes, values);                                                                         \
    });                                                                                           \
  }

// Each line hands the caller's buffer to one output and nullptr to the other. T has to agree with
// that choice: uint16_t goes with raw codes, float with converted values.
VTL_SCAN_EXPORT(Ainscan, ScanKind::Ain, uint16_t, buffer, nullptr)
VTL_SCAN_EXPORT(Ainfscan, ScanKind::Ainf, float, nullptr, buffer)
VTL_SCAN_EXPORT(Multiscan, ScanKind::Multi, uint16_t, buffer, nullptr)
VTL_SCAN_EXPORT(Multifscan, ScanKind::Multif, float, nullptr, buffer)

VTL_EXPORT int16_t Ainscan_buff(uint16_t* buffer, uint32_t* count, uint16_t* ended, int32_t timeout,
                                uint16_t /*boardType*/, uint16_t boardNumber) {
  VTL_TRACE_EXPORT(buffer, count, ended, timeout, boardNumber);
  // Takes no board guard, because the acquisition thread keeps it until its last steps; a guarded
  // retrieval could not fetch samples while the scan runs.
  return drv::unguarded_call(
      [&] { return drv::read_codes(buffer, count, ended, timeout, boardNumber); });
}

// Takes the same path as Ainscan_buff: a board has a single sample ring, and raw codes leave it
// the same way whichever scan filled it.
VTL_EXPORT int16_t Multiscan_buff(uint16_t* buffer, uint32_t* count, uint16_t* ended,
                                  int32_t timeout, uint16_t /*boardType*/, uint16_t boardNumber) {
  VTL_TRACE_EXPORT(buffer, count, ended, timeout, boardNumber);
  return drv::unguarded_call(
      [&] { return drv::read_codes(buffer, count, ended, timeout, boardNumber); });
}

// The ring holds the transfers' bytes as they arrived, so values are made only at retrieval. That
// is why the channels, gains and frequency are passed again here; they should describe the scan
// that is running, since nothing in this function compares them with it.
VTL_EXPORT int16_t Ainfscan_buff(uint16_t firstChannel, uint16_t channelCount,
                                 const uint16_t* gains, float* buffer, uint32_t* count,
                                 const uint32_t* frequency, uint16_t* ended, int32_t timeout,
                                 uint16_t /*boardType*/, uint16_t boardNumber) {
  VTL_TRACE_EXPORT(firstChannel, channelCount, gains, buffer, count, frequency, ended, timeout,
                   boardNumber);
  return drv::unguarded_call([&] {
    // The leading false selects the Ainfscan reading of the channel arguments; Multifscan_buff
    // passes true and is otherwise identical.
    return drv::read_values(false, firstChannel, channelCount, gains, buffer, count, frequency,
                            ended, timeout, boardNumber);
  });
}

VTL_EXPORT int16_t Multifscan_buff(uint16_t firstChannel, uint16_t channelCount,
                                   const uint16_t* gains, float* buffer, uint32_t* count,
                                   const uint32_t* frequency, uint16_t* ended, int32_t timeout,
                                   uint16_t /*boardType*/, uint16_t boardNumber) {
  VTL_TRACE_EXPORT(firstChannel, channelCount, gains, buffer, count, frequency, ended, timeout,
                   boardNumber);
  return drv::unguarded_call([&] {
    // The leading true is the only difference from Ainfscan_buff.
    return drv::read_values(true, firstChannel, channelCount, gains, buffer, count, frequency,
                            ended, timeout, boardNumber);
  });
}

VTL_EXPORT int16_t Test_buff(uint32_t* available, uint16_t* ended, uint16_t /*reserved*/,
                             uint16_t /*boardType*/, uint16_t boardNumber) {
  VTL_TRACE_EXPORT(available, ended, boardNumber);
  // Unguarded like the retrieval calls, so a caller can poll the state of a scan while its thread
  // still holds the guard.
  return drv::unguarded_call([&] { return drv::test_buffer(available, ended, boardNumber); });
}

VTL_EXPORT int16_t StopScan(uint16_t /*reserved*/, uint16_t /*boardType*/, uint16_t boardNumber) {
  VTL_TRACE_EXPORT(boardNumber);
  // Waiting for the guard here would mean waiting for the very scan this call is to end. acq_stop
  // serialises concurrent stops with its own stop lock instead, then joins the thread and usually
  // returns that thread's status; a time-out that follows the abort request counts as kOk.
  return drv::unguarded_call([&] { return drv::acq_stop(boardNumber); });
}

// Blocking, unlike the buffered input scans: the call returns after the last block and the board's
// report, or at the first failure. The reserved parameters only hold their places in the C
// signature and are ignored.
VTL_EXPORT int16_t Aoutscan(uint16_t firstColumn, uint16_t firstChannel, uint16_t rowLength,
                            uint16_t channelCount, uint32_t pointCount, const uint32_t* frequency,
                            uint16_t /*reserved7*/, uint16_t mode, uint16_t /*reserved9*/,
                            const uint16_t* codes, uint16_t /*reserved11*/, uint16_t boardType,
                            uint16_t boardNumber) {
  VTL_TRACE_EXPORT(firstColumn, firstChannel, rowLength, channelCount, pointCount, frequency, mode,
                   codes, boardType, boardNumber);
  return export_call([&] {
    // Positional again: `codes` is filled and the volts member after it is nullptr, which makes
    // the conversion take the raw code path.
    return drv::run_output_scan({firstColumn, firstChannel, rowLength, channelCount, pointCount,
                                 frequency, mode, codes, nullptr, boardType, boardNumber});
  });
}

VTL_EXPORT int16_t Aoutfscan(uint16_t firstColumn, uint16_t firstChannel, uint16_t rowLength,
                             uint16_t channelCount, uint32_t pointCount, const uint32_t* frequency,
                             uint16_t /*reserved7*/, uint16_t mode, uint16_t /*reserved9*/,
                             const float* volts, uint16_t /*reserved11*/, uint16_t boardType,
                             uint16_t boardNumber) {
  VTL_TRACE_EXPORT(firstColumn, firstChannel, rowLength, channelCount, pointCount, frequency, mode,
                   volts, boardType, boardNumber);
  return export_call([&] {
    // The mirror image of Aoutscan: codes are nullptr and `volts` is set, so each sample is
    // converted from volts for its own output channel.
    return drv::run_output_scan({firstColumn, firstChannel, rowLength, channelCount, pointCount,
                                 frequency, mode, nullptr, volts, boardType, boardNumber});
  });
}
