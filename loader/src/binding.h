// State of libvantrel: the search folder, the bound driver library and its
// export slots. Process-wide and not locked (one caller at a time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <vantrel/platform/platform.h>

namespace vtl::loader {

using Status = int32_t;

// Driver exports libvantrel calls itself. Integer parameters are 16-bit
// unsigned unless the export says otherwise; each returns a 16-bit status.
using GetConfFn = int16_t (*)(void* out);
using ResetCarteFn = int16_t (*)(int16_t flags, uint16_t reserved, uint16_t type, uint16_t board);
using DinitFn = int16_t (*)(uint16_t port, uint16_t direction, uint16_t reserved, uint16_t type,
                            uint16_t board);
using DinFn = int16_t (*)(uint16_t* value, uint16_t port, uint16_t component, uint16_t type,
                          uint16_t board);
using DoutFn = int16_t (*)(uint16_t value, uint16_t port, uint16_t component, uint16_t type,
                           uint16_t board);
using BInFn = int16_t (*)(uint16_t* value, uint16_t bit, uint16_t port, uint16_t component,
                          uint16_t type, uint16_t board);
using BOutFn = int16_t (*)(uint16_t level, uint16_t bit, uint16_t port, uint16_t component,
                           uint16_t type, uint16_t board);
using AinfFn = int16_t (*)(float* value, uint16_t channel, uint16_t gain, uint16_t mode,
                           uint16_t reserved, uint16_t type, uint16_t board);
using AinfscanFn = int16_t (*)(uint16_t column_offset, uint16_t first_channel, uint16_t row_length,
                               uint16_t channel_count, const uint16_t* gains, uint32_t scan_count,
                               uint32_t* frequency, uint16_t mode, float* buffer, uint16_t priority,
                               uint16_t type, uint16_t board);
using AoutfFn = int16_t (*)(float value, uint16_t channel, uint16_t mode, uint16_t reserved,
                            uint16_t type, uint16_t board);
using AoutfscanFn = int16_t (*)(uint16_t first_column, uint16_t first_channel, uint16_t row_length,
                                uint16_t channel_count, uint32_t point_count, uint32_t* frequency,
                                uint16_t reserved1, uint16_t mode, uint16_t reserved2,
                                const float* volts, uint16_t reserved3, uint16_t type, uint16_t board);
using GetInfoReseauFn = int16_t (*)(int16_t* links, int16_t* speed, float* rate, uint16_t reserved,
                                    uint16_t type, uint16_t board);
// Declared without arguments by the drivers; the board type passed is ignored.
using GetNbCartesFn = int16_t (*)(uint16_t type);

// Indexes into the 66-slot table, in the order of its name list.
enum Slot : size_t {
  kGetConf = 0, kInitCapt, kResetCarte, kDinit, kDin, kDout, kDinscan, kDoutscan, kBOut, kBIn,
  kAin, kAinv, kAinf, kAinfv, kAinscan, kAinscanBuff, kAinfscan, kAinfscanBuff, kAout, kAoutf,
  kAoutscan, kAoutfscan, kGinit, kGstart, kGstop, kCinit, kCstart, kCstop, kCread, kCread32,
  kGsInit, kGsStop, kMultiscan, kMultiscanBuff, kTestBuff, kWritePot, kReadPot, kCalibrageAn,
  kTstTrigger, kGetId, kSetId, kUserWriteEep, kUserReadEep, kCaptWriteEep, kCaptReadEep,
  kGetDevices, kGetInfoReseau, kInitReseau, kStopWdg, kTargetRev, kVtltoolRev, kGetDeviceNumber,
  kGetPleineEchelleAD, kSetPleineEchelleAD, kGetPleineEchelleDA, kSetPleineEchelleDA,
  kSetTriggerAD, kGetTriggerAD, kStopScan, kEventCallBackSet, kEventCallBackGet,
  kSetVerrouillageType, kGetLastError, kGetNbCartes, kMultifscanBuff, kMultifscan,
  kSlotCount
};
static_assert(kSlotCount == 66);
constexpr size_t kUsbSlotCount = 7;

// Each list carries one more name, "_END_", that never matches.
extern const char* const kSlotNames[kSlotCount + 1];
extern const char* const kUsbSlotNames[kUsbSlotCount + 1];

void* slot(Slot s);
template <class Fn>
Fn slot_as(Slot s) {
  return reinterpret_cast<Fn>(slot(s));
}

uint16_t current_board_type();

// Binding, then the one-time reset of every board; 101 unbound or no
// boards, 213 when `s` is empty.
Status ensure_ready(Slot s);

// 1 when `name` matches one of the first `count` names of `names`; the slot
// of the first match then holds what `module` resolves for the full name.
int bind_export_name(const vplat::Module& module, const char* name, const char* const* names,
                     void** slots, size_t count);

// Drops the bound library and the flags; the next P_Init binds anew.
void release_binding();

// Where the search folder of this platform sits, relative to libvantrel.
constexpr size_t kPathBufferSize = 500;

}  // namespace vtl::loader
