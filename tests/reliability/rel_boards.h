// The two boards of the reliability tests, carrying the inputs of
// rel_signals.h.
#pragma once

#include <vantrel/sim.h>

#include "rel_signals.h"

namespace rel {

// Adds boards 0 and 1 to `sim`; false when one cannot be added.
inline bool add_boards(vsim::Control& sim) {
  for (int b = 0; b < 2; ++b) {
    const int id = sim.add_board(vsim::BoardSpec{});
    if (id < 0) return false;
    for (int ch = 0; ch < 2; ++ch) {
      vsim::Signal s;
      s.offset = expected_volts(b, ch);
      sim.set_signal(id, ch, s);
    }
    vsim::Signal ramp;
    ramp.kind = vsim::Signal::Kind::Ramp;
    ramp.amplitude = kRampAmplitude;
    ramp.frequency = kRampHz;
    sim.set_signal(id, kRampChannel, ramp);
    sim.set_digital_inputs(id, 0, expected_port(b));
  }
  return true;
}

}  // namespace rel
