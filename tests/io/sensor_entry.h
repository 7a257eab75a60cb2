// An application's 84-byte sensor scaling entry, as the library reads it.
#pragma once
#include <cstdint>

namespace iotest {
struct SensorEntry {
  int16_t enabled;
  uint8_t unread[6];
  float slope, offset;
  uint8_t rest[68];
};
static_assert(sizeof(SensorEntry) == 84);
}  // namespace iotest
