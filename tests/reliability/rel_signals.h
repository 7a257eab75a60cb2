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

// Channel kRampChannel of each board: a ramp, so that a scan's dropped,
// repeated or reordered sample shows as a step of the wrong size.
constexpr int kRampChannel = 2;
constexpr double kRampAmplitude = 8.0;  // volts: -8 to +8
constexpr double kRampHz = 7.0;
constexpr double kCodeVolts = 20.0 / 65536;  // one converter code

// Index of the first sample of `n` ramp samples taken at `rate` whose step
// from the one before is not one scan's; n when every step is.
template <class V>
size_t first_ramp_break(const V& sample, size_t n, double rate) {
  const double step = 2 * kRampAmplitude * kRampHz / rate;
  for (size_t i = 1; i < n; ++i) {
    double d = static_cast<double>(sample(i)) - static_cast<double>(sample(i - 1));
    if (d < -kRampAmplitude) d += 2 * kRampAmplitude;  // the ramp starts again
    if (d - step > 1.5 * kCodeVolts || step - d > 1.5 * kCodeVolts) return i;
  }
  return n;
}

}  // namespace rel
