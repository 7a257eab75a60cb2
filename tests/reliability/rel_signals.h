// The inputs the reliability tests give their boards, known to the tests and
// to their worker processes alike.
#pragma once

#include <cstdint>

namespace rel {

// Channel c of board b: distinct constants, so a reply that went to the wrong
// call or board shows as a wrong value.
inline float expected_volts(int board, int channel) {
  return 0.5f + 1.25f * static_cast<float>(board) + 0.5f * static_cast<float>(channel);
}
inline uint16_t expected_port(int board) { return board == 0 ? 0x5A : 0xC3; }

}  // namespace rel
