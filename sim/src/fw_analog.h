// The analog front end of the model: signal sources in volts, and the
// converter codes the board sends for them. The codes are the inverse of the
// driver's conversion at its default full scale (the board cannot know a
// full scale the application changed), so a known input reads back as the
// same volts within one converter step.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include <vantrel/sim.h>

#include "fw_board.h"

namespace vsim::fw {

// Small deterministic generator for the noise source (reproducible runs).
class Noise {
 public:
  explicit Noise(uint64_t seed) : state_(seed | 1) {}
  double uniform() {  // [-1, 1)
    // xorshift64*: plenty for a noise source, and the same sequence every run.
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    const uint64_t r = state_ * 0x2545F4914F6CDD1DULL;
    return static_cast<double>(r >> 11) * (2.0 / 9007199254740992.0) - 1.0;
  }

 private:
  uint64_t state_;
};

// The sources and the converter run once per sample of a scan, so they are
// inline and call no library function but sin().

// nearbyint() of an x within +-2^52, in the default rounding mode (to
// nearest, ties to even): the library call saves and restores the
// floating-point environment, which cost more than the rest of a sample.
// These helpers compute both sides and select, with no branch, so that a
// loop over a column of samples vectorises.
inline double round_to_even(double x) {
  constexpr double k = 4503599627370496.0;  // 2^52: the sum keeps no fraction
  const double up = (x + k) - k, down = (x - k) + k;
  return x >= 0 ? up : down;
}

// std::floor, without the library call.
inline double floor_of(double x) {
  const double r = round_to_even(x);
  const double f = r > x ? r - 1.0 : r;
  return std::fabs(x) < 4503599627370496.0 ? f : x;  // else whole already, or not a number
}

// Volts of a source of kind K at time t (seconds). `loop_volts` is the
// analog output a Loopback source follows; the source's offset adds to it.
template <Signal::Kind K>
inline double signal_volts_of(const Signal& s, double t, double loop_volts, Noise& noise) {
  using Kind = Signal::Kind;
  if constexpr (K == Kind::Constant) return s.offset;
  if constexpr (K == Kind::Noise) return s.offset + s.amplitude * noise.uniform();
  if constexpr (K == Kind::Loopback) return s.offset + loop_volts;
  const double phase = s.frequency > 0 ? t * s.frequency - floor_of(t * s.frequency) : 0.0;
  if constexpr (K == Kind::Sine)
    return s.offset + s.amplitude * std::sin(2.0 * std::numbers::pi * phase);
  if constexpr (K == Kind::Square) return s.offset + (phase < 0.5 ? s.amplitude : -s.amplitude);
  if constexpr (K == Kind::Ramp) return s.offset + s.amplitude * (2.0 * phase - 1.0);
  return 0.0;
}

inline double signal_volts(const Signal& s, double t, double loop_volts, Noise& noise) {
  using Kind = Signal::Kind;
  switch (s.kind) {
    case Kind::Constant:
      return signal_volts_of<Kind::Constant>(s, t, loop_volts, noise);
    case Kind::Sine:
      return signal_volts_of<Kind::Sine>(s, t, loop_volts, noise);
    case Kind::Square:
      return signal_volts_of<Kind::Square>(s, t, loop_volts, noise);
    case Kind::Ramp:
      return signal_volts_of<Kind::Ramp>(s, t, loop_volts, noise);
    case Kind::Noise:
      return signal_volts_of<Kind::Noise>(s, t, loop_volts, noise);
    case Kind::Loopback:
      return signal_volts_of<Kind::Loopback>(s, t, loop_volts, noise);
  }
  return 0.0;
}

// The converter of one input with gain divisor `divisor`. `differential`
// selects the two's-complement rule on pimsa (its single-ended inputs read
// -span/4 .. +span/4 and apply no gain). Out-of-range inputs clip; clipping
// before rounding gives the same code (the limits are whole steps). Its
// values are its own, so that a loop converting a column keeps them at hand.
struct CodeRule {
  CodeRule() = default;
  CodeRule(const BoardTraits& b, double gain_divisor, bool differential)
      : offset_binary(b.single_ended_offset && !differential),
        shift(16 - b.adc_bits),
        span(b.span_volts),
        quarter(b.span_volts * 0.25),
        divisor(gain_divisor),
        steps(1 << b.adc_bits),
        top((1 << b.adc_bits) / 2 - 1) {}

  uint16_t operator()(double volts) const {
    return offset_binary ? straight(volts) : twos_complement(volts);
  }
  // The two rules apart, for a loop that picks one for a whole column.
  // Not a number reads as 0 V.
  uint16_t straight(double volts) const {
    volts = volts == volts ? volts : 0.0;
    // Straight binary from -span/4 up; codes from 0x8000 up would read as
    // the bottom of the range, so the top clips at 0x7FFF.
    const double c = clip((volts + quarter) * 65536.0 / span, 0.0, 32767.0);
    return static_cast<uint16_t>(static_cast<int32_t>(round_to_even(c)));
  }
  uint16_t twos_complement(double volts) const {
    volts = volts == volts ? volts : 0.0;
    const double c = clip(volts * divisor / span * steps, -top - 1, top);
    const auto s = static_cast<int32_t>(round_to_even(c));
    // 12-bit converters deliver their code left-justified in the 16-bit word.
    return static_cast<uint16_t>(static_cast<uint32_t>(s) << shift);
  }

  // std::clamp for an x that is a number, as two selects.
  static double clip(double x, double lo, double hi) {
    const double a = x < lo ? lo : x;
    return hi < a ? hi : a;
  }

  bool offset_binary = false;
  int shift = 0;
  double span = 1, quarter = 0, divisor = 1, steps = 1, top = 0;
};

inline uint16_t volts_to_code(const BoardTraits& b, double volts, double divisor,
                              bool differential) {
  return CodeRule(b, divisor, differential)(volts);
}

// Period input (pimsa, mode bit 0x1000): the code is the period of a signal
// of `hertz` in 100 us units, 0 for no signal.
uint16_t hertz_to_period_code(double hertz);

// Volts at an analog output holding `code` (as the board received it).
double output_code_to_volts(const BoardTraits& b, uint16_t code);

}  // namespace vsim::fw
