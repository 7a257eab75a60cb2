// The slot name lists, each closed by "_END_", which never matches.
#include <string_view>

#include "binding.h"

namespace vtl::loader {

#define VTL_LOADER_X_NAME_(name) #name,
const char* const kSlotNames[kSlotCount + 1] = {VTL_LOADER_SLOTS(VTL_LOADER_X_NAME_) "_END_"};
const char* const kUsbSlotNames[kUsbSlotCount + 1] = {
    VTL_LOADER_USB_SLOTS(VTL_LOADER_X_NAME_) "_END_"};

namespace {

constexpr std::string_view kSlotList[] = {VTL_LOADER_SLOTS(VTL_LOADER_X_NAME_)};
constexpr std::string_view kUsbSlotList[] = {VTL_LOADER_USB_SLOTS(VTL_LOADER_X_NAME_)};
#undef VTL_LOADER_X_NAME_
static_assert(std::size(kUsbSlotList) == kUsbSlotCount);

template <size_t N>
constexpr bool listed(std::string_view name, const std::string_view (&names)[N]) {
  for (std::string_view n : names)
    if (n == name) return true;
  return false;
}

// Every export of the drivers' interface has its slot: the plain ones in
// the 66, the decorated pipe calls in the 7 (Read_eeprom has none).
#define VTL_LOADER_X_CHECK_(name, family, result, params) \
  static_assert(listed(#name, kSlotList), #name " has no loader slot");
#define VTL_LOADER_X_CHECK_CXX_(name, symbol, family, result, params)                    \
  static_assert(std::string_view(#name) == "Read_eeprom" || listed(#name, kUsbSlotList), \
                #name " has no USB slot");
VTL_DRIVER_EXPORTS(VTL_LOADER_X_CHECK_, VTL_LOADER_X_CHECK_CXX_)
#undef VTL_LOADER_X_CHECK_
#undef VTL_LOADER_X_CHECK_CXX_

// And every slot but two names a plain export.
constexpr bool slots_name_exports() {
  for (std::string_view n : kSlotList) {
    if (n == "Init_Reseau" || n == "GetDeviceNumber") continue;
    bool found = false;
    for (const auto& e : vtl::driver::kExports) found = found || (!e.decorated && e.name == n);
    if (!found) return false;
  }
  return true;
}
static_assert(slots_name_exports(), "a loader slot names no export of the drivers' interface");

}  // namespace

}  // namespace vtl::loader
