// The name rule of the binding, on names as other toolchains decorate them.
#include <gtest/gtest.h>

#include <string>

#include "binding.h"
#include "export_match.h"

namespace {

using vtl::loader::kSlotCount;
using vtl::loader::kSlotNames;
using vtl::loader::kUsbSlotCount;
using vtl::loader::kUsbSlotNames;
using vtl::loader::match_export_name;

// Slot index by name, -1 for "no slot".
int slot(const char* name) {
  if (name == nullptr) return -1;
  for (size_t i = 0; i < kSlotCount; ++i)
    if (std::string(kSlotNames[i]) == name) return static_cast<int>(i);
  return -2;
}

TEST(ExportMatch, MainTable) {
  struct Case {
    const char* exported;
    const char* fills;  // null: no slot
  } cases[] = {
      {"Ainf", "Ainf"},
      {"_Ain@16", "Ain"},
      {"_Ainf@28", "Ainf"},
      {"?Ainf@@YAFPAMGGGGGG@Z", "Ainf"},
      {"Ainfscan", "Ainfscan"},  // not Ainf: a longer name is another export
      {"Ainfscan_buff", "Ainfscan_buff"},
      {"Ainfx", nullptr},
      {"ainf", nullptr},     // case-sensitive
      {"__Ainf", nullptr},   // only one leading character is skipped
      {"_Z4Ainfv", "Ainf"},  // C++-mangled
      {"_Z8Ainfscanv", "Ainfscan"},
      {"_Z3Ainv", "Ain"},
      {"_Z9Ainfv", nullptr},  // length runs past the name
      {"_Z0v", nullptr},
      {"_END_", nullptr},
      {"__END_", nullptr},  // the list's end marker never matches
      {"Multifscan", "Multifscan"},
      {"Get_Nb_Cartes@0", "Get_Nb_Cartes"},
      {"Read_eeprom", nullptr},
      {"", nullptr},
      {"_", nullptr},
      {"?", nullptr},
  };
  for (const Case& c : cases)
    EXPECT_EQ(match_export_name(c.exported, kSlotNames, kSlotCount), slot(c.fills)) << c.exported;
  EXPECT_EQ(match_export_name(nullptr, kSlotNames, kSlotCount), -1);
}

TEST(ExportMatch, UsbTableTakesTheMangledMaintenanceExports) {
  struct Case {
    const char* exported;
    int index;
  } cases[] = {
      {"_Z13USB_ResetPorttt", 0},   {"_Z13USB_ResetPipettt", 1},
      {"_Z13USB_AbortPipettt", 2},  {"_Z19USB_GetUsbLastErrortPjPctt", 3},
      {"_Z11USB_ResetIottt", 6},    {"?USB_ResetPort@@YAFGG@Z", 0},
      {"_Z11Read_eepromPthtt", -1}, {"_Z12USB_ResetPorttt", -1},  // a shorter name than the slot's
  };
  for (const Case& c : cases)
    EXPECT_EQ(match_export_name(c.exported, kUsbSlotNames, kUsbSlotCount), c.index) << c.exported;
  EXPECT_STREQ(kUsbSlotNames[kUsbSlotCount], "_END_");
  EXPECT_STREQ(kSlotNames[kSlotCount], "_END_");
}

}  // namespace
