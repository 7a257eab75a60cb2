#include "fw_analog.h"

#include <algorithm>
#include <cmath>

namespace vsim::fw {

uint16_t hertz_to_period_code(double hertz) {
  if (!(hertz > 0)) return 0;
  return static_cast<uint16_t>(std::clamp(std::nearbyint(10000.0 / hertz), 1.0, 65535.0));
}

double output_code_to_volts(const BoardTraits& b, uint16_t code) {
  if (b.da_12bit) code = static_cast<uint16_t>((code & 0x0FFF) << 4);
  if (b.da_unipolar) {
    // The driver's code for v is (v / span x 65535 + 32768) mod 2^16: the
    // DAC is unipolar and 0 V sits at 0x8000.
    const auto offset = static_cast<uint16_t>(code - 0x8000);
    return offset / 65535.0 * b.da_span_volts;
  }
  return (static_cast<double>(code) - 32768.0) / 65535.0 * b.da_span_volts;
}

}  // namespace vsim::fw
