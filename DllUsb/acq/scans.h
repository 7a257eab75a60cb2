// The four clocked scans: their checks, the scan command, the blocking read
// into the caller's matrix and the background start.
#pragma once

#include <cstdint>

#include "../core/core.h"

namespace drv {

enum class ScanKind { Ain, Ainf, Multi, Multif };

struct ScanArgs {
  uint16_t column_offset = 0, first_channel = 0, row_length = 0, channel_count = 0;
  const uint16_t* gains = nullptr;  // 16 entries, by channel number
  uint32_t scan_count = 0;
  const uint32_t* frequency = nullptr;
  uint16_t mode = 0;
  uint16_t priority = 0;
  uint16_t board_type = 0, board = 0;
};

// `codes` for Ain/Multi, `values` for Ainf/Multif; unused in background mode.
Status run_scan(ScanKind kind, const ScanArgs& a, uint16_t* codes, float* values);

// Gain entry of `channel`; position 16 of the multi-position scans has no
// entry in the 16-entry table and converts with gain code 0.
inline uint16_t gain_entry(const uint16_t* gains, uint16_t channel) {
  return channel < 16 ? gains[channel] : 0;
}
// Ainfscan's gain code: the channel's own, or entry 0 for every channel when
// the aggregate rate passes the profile's threshold (`fast`).
uint16_t ainf_gain_code(const uint16_t* gains, uint16_t channel, bool fast);
bool fast_gain_rule(uint32_t frequency, uint32_t channels);
// Multifscan's rule: an entry of 1, 2 or 3 is that gain code, any other 0.
inline uint16_t multif_gain_code(uint16_t entry) { return entry >= 1 && entry <= 3 ? entry : 0; }
// One raw scan code to a value, with the pimsa period input of the last
// channel (`last_channel`) when the mode asks for it.
float scan_value(uint16_t code, uint16_t gain_code, uint16_t channel, uint16_t mode,
                 uint16_t last_channel);
// scan_value over a run of codes whose channels cycle through
// first..last from `channel` on, each with its entry of `gain_codes`
// (indexed from `first`); the result is the channel after the run.
uint16_t scan_values(const uint16_t* codes, float* values, uint32_t n, const uint16_t* gain_codes,
                     uint16_t first, uint16_t last, uint16_t channel, uint16_t mode);
// Frequency checks shared by the scans and the converting retrieval calls:
// 12 below the build's lowest frequency or above its aggregate rate.
Status check_rate(uint32_t frequency, uint32_t channels);

}  // namespace drv
