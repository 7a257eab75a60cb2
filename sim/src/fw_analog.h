// The analog front end of the model: signal sources in volts, and the
// converter codes the board sends for them. The codes are the inverse of the
// driver's conversion at its default full scale (the board cannot know a
// full scale the application changed), so a known input reads back as the
// same volts within one converter step.
#pragma once

#include <cstdint>

#include <vantrel/sim.h>

#include "fw_board.h"

namespace vsim::fw {

// Small deterministic generator for the noise source (reproducible runs).
class Noise {
 public:
  explicit Noise(uint64_t seed) : state_(seed | 1) {}
  double uniform();  // [-1, 1)
 private:
  uint64_t state_;
};

// Volts of a source at time t (seconds). `loop_volts` is the analog output
// a Loopback source follows; the source's offset adds to it.
double signal_volts(const Signal& s, double t, double loop_volts, Noise& noise);

// Converter code of `volts` with gain divisor `divisor`. `differential`
// selects the two's-complement rule on pimsa (its single-ended inputs read
// -span/4 .. +span/4 and apply no gain). Out-of-range inputs clip.
uint16_t volts_to_code(const BoardTraits& b, double volts, double divisor, bool differential);

// Period input (pimsa, mode bit 0x1000): the code is the period of a signal
// of `hertz` in 100 us units, 0 for no signal.
uint16_t hertz_to_period_code(double hertz);

// Volts at an analog output holding `code` (as the board received it).
double output_code_to_volts(const BoardTraits& b, uint16_t code);

}  // namespace vsim::fw
