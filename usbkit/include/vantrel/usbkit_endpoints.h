// The bulk endpoints of every board of the family: replies and samples in,
// output samples out. A device is taken for a board only with both. Kept
// apart from usbkit_boards.h, whose names Windows headers redefine, so that
// the driver can include it after them.
#pragma once

#include <cstdint>

namespace usbkit::boards {

inline constexpr uint8_t kBulkInAddress = 0x86;
inline constexpr uint8_t kBulkOutAddress = 0x02;

}  // namespace usbkit::boards
