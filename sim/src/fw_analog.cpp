#include "fw_analog.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vsim::fw {

double Noise::uniform() {
  // xorshift64*: plenty for a noise source, and the same sequence every run.
  state_ ^= state_ >> 12;
  state_ ^= state_ << 25;
  state_ ^= state_ >> 27;
  const uint64_t r = state_ * 0x2545F4914F6CDD1DULL;
  return static_cast<double>(r >> 11) * (2.0 / 9007199254740992.0) - 1.0;
}

double signal_volts(const Signal& s, double t, double loop_volts, Noise& noise) {
  const double phase = s.frequency > 0 ? t * s.frequency - std::floor(t * s.frequency) : 0.0;
  switch (s.kind) {
    case Signal::Kind::Constant:
      return s.offset;
    case Signal::Kind::Sine:
      return s.offset + s.amplitude * std::sin(2.0 * std::numbers::pi * phase);
    case Signal::Kind::Square:
      return s.offset + (phase < 0.5 ? s.amplitude : -s.amplitude);
    case Signal::Kind::Ramp:
      return s.offset + s.amplitude * (2.0 * phase - 1.0);
    case Signal::Kind::Noise:
      return s.offset + s.amplitude * noise.uniform();
    case Signal::Kind::Loopback:
      return s.offset + loop_volts;
  }
  return 0.0;
}

uint16_t volts_to_code(const BoardTraits& b, double volts, double divisor, bool differential) {
  if (std::isnan(volts)) volts = 0.0;
  const double span = b.span_volts;
  if (b.single_ended_offset && !differential) {
    // Straight binary from -span/4 up; codes from 0x8000 up would read as
    // the bottom of the range, so the top clips at 0x7FFF.
    const double c = std::nearbyint((volts + span * 0.25) * 65536.0 / span);
    return static_cast<uint16_t>(std::clamp(c, 0.0, 32767.0));
  }
  const int steps = 1 << b.adc_bits;
  const double c = std::nearbyint(volts * divisor / span * steps);
  const double top = steps / 2 - 1;
  const auto s = static_cast<int32_t>(std::clamp(c, -top - 1, top));
  // 12-bit converters deliver their code left-justified in the 16-bit word.
  return static_cast<uint16_t>(static_cast<uint32_t>(s) << (16 - b.adc_bits));
}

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
