// State of libvantrel: the search folder, the bound driver library and its
// export slots. Process-wide and not locked (one caller at a time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <vantrel/driver.h>
#include <vantrel/platform/platform.h>

namespace vtl::loader {

using Status = int32_t;

// The 66 slots in their fixed order: every plain export of the drivers'
// interface (checked in slot_names.cpp) and two names no build exports,
// Init_Reseau and GetDeviceNumber.
// clang-format off
#define VTL_LOADER_SLOTS(SLOT)                                                                \
  SLOT(Get_Conf) SLOT(Init_Capt) SLOT(Reset_carte) SLOT(Dinit) SLOT(Din) SLOT(Dout)          \
  SLOT(Dinscan) SLOT(Doutscan) SLOT(BOut) SLOT(BIn) SLOT(Ain) SLOT(Ainv) SLOT(Ainf)          \
  SLOT(Ainfv) SLOT(Ainscan) SLOT(Ainscan_buff) SLOT(Ainfscan) SLOT(Ainfscan_buff) SLOT(Aout) \
  SLOT(Aoutf) SLOT(Aoutscan) SLOT(Aoutfscan) SLOT(Ginit) SLOT(Gstart) SLOT(Gstop)            \
  SLOT(Cinit) SLOT(Cstart) SLOT(Cstop) SLOT(Cread) SLOT(Cread32) SLOT(Gs_init)               \
  SLOT(Gs_stop) SLOT(Multiscan) SLOT(Multiscan_buff) SLOT(Test_buff) SLOT(Write_Pot)         \
  SLOT(Read_Pot) SLOT(Calibrage_An) SLOT(Tst_trigger) SLOT(Get_id) SLOT(Set_id)              \
  SLOT(User_WriteEep) SLOT(User_ReadEep) SLOT(Capt_WriteEep) SLOT(Capt_ReadEep)              \
  SLOT(Get_devices) SLOT(GetInfo_Reseau) SLOT(Init_Reseau) SLOT(Stop_wdg) SLOT(Target_rev)   \
  SLOT(Vtltool_rev) SLOT(GetDeviceNumber) SLOT(GetPleineEchelleAD) SLOT(SetPleineEchelleAD)  \
  SLOT(GetPleineEchelleDA) SLOT(SetPleineEchelleDA) SLOT(SetTriggerAD) SLOT(GetTriggerAD)    \
  SLOT(StopScan) SLOT(EventCallBack__Set) SLOT(EventCallBack__Get)                           \
  SLOT(Set_Verrouillage_Type) SLOT(Get_last_error) SLOT(Get_Nb_Cartes) SLOT(Multifscan_buff) \
  SLOT(Multifscan)
// clang-format on

// kAinf is the slot of Ainf.
enum Slot : size_t {
#define VTL_LOADER_X_ENUM_(name) k##name,
  VTL_LOADER_SLOTS(VTL_LOADER_X_ENUM_)
#undef VTL_LOADER_X_ENUM_
      kSlotCount
};
static_assert(kSlotCount == 66);
// The 7 USB maintenance slots, in their order.
// clang-format off
#define VTL_LOADER_USB_SLOTS(SLOT)                                                  \
  SLOT(USB_ResetPort) SLOT(USB_ResetPipe) SLOT(USB_AbortPipe) SLOT(USB_GetUsbLastError) \
  SLOT(USB_GetPipeInfo) SLOT(USB_RenumPort) SLOT(USB_ResetIo)
// clang-format on
constexpr size_t kUsbSlotCount = 7;

// Each list carries one more name, "_END_", that never matches.
extern const char* const kSlotNames[kSlotCount + 1];
extern const char* const kUsbSlotNames[kUsbSlotCount + 1];

void* slot(Slot s);
template <class Fn>
Fn slot_as(Slot s) {
  return reinterpret_cast<Fn>(slot(s));
}
// The export in slot `name`, with its type: VTL_SLOT(Ainf)(&value, ...).
#define VTL_SLOT(name) ::vtl::loader::slot_as<VTL_DRIVER_FN(name)>(::vtl::loader::k##name)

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
