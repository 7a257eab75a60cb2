// What the firmware of each board model knows about its own hardware. The
// board side is modelled on its own, without the driver's profile headers:
// the two must agree on the wire, and the tests check that they do.
#pragma once

#include <array>
#include <cstdint>

#include <vantrel/sim.h>

namespace vsim::fw {

// Status words the firmware reports, in the driver's code space.
namespace status {
constexpr uint16_t kOk = 0;
constexpr uint16_t kChannel = 5;          // channel number out of range
constexpr uint16_t kCount = 6;            // channel count out of range
constexpr uint16_t kGain = 9;             // gain code out of range
constexpr uint16_t kFrequency = 12;       // rate out of range
constexpr uint16_t kMode = 15;            // mode word refused
constexpr uint16_t kMemory = 19;          // memory address out of range, or memory not written
constexpr uint16_t kDataLost = 24;        // the board's FIFO overflowed during a scan
constexpr uint16_t kInvalidCommand = 31;  // unknown command or malformed block
constexpr uint16_t kParameter = 51;       // other parameter out of range
constexpr uint16_t kScanStopped = 54;     // the host left a scan before its end
constexpr uint16_t kPort = 60;            // port number or direction refused
constexpr uint16_t kComponent = 62;       // component or counter number refused
}  // namespace status

// Mode word bits the firmware acts on.
namespace mode {
constexpr uint16_t kScan = 0x0010;         // required by every clocked scan
constexpr uint16_t kPeriodInput = 0x1000;  // pimsa: last scan channel measures a period
constexpr uint16_t kBackground = 0x2000;   // stream whole 2048-byte transfers
constexpr uint16_t kDifferential = 0x4000;
}  // namespace mode

constexpr int kMaxPositions = 18;        // scan positions a multi-position scan can name
constexpr size_t kTransferBytes = 2048;  // the host's transfer size for background scans

struct BoardTraits {
  Profile profile;
  uint16_t channels;           // single-ended input channels (halved when differential)
  uint16_t scan_channel_span;  // first + count of a scan may not pass this
  double span_volts;           // input span at the default full scale and range code 1
  int adc_bits;                // 16, or 12 (left-justified in the 16-bit code)
  uint8_t gain_codes;
  std::array<double, 8> gain_divisors;
  bool single_ended_offset;    // pimsa: single-ended inputs read -span/4 .. +span/4, no gain
  bool period_input;           // pimsa: mode bit 0x1000 measures a period on the last channel
  bool multiscan;              // command 33 exists
  uint16_t multiscan_extra;    // lundra: positions beyond the count in the block
  uint16_t multiscan_max_end;  // first + count (as sent) may not pass this
  uint32_t scan_min_hz, scan_max_rate;
  uint32_t out_min_hz, out_max_hz;
  uint8_t ports;
  std::array<uint8_t, 2> port_dir;  // 0 input only, 1 output only, 3 both
  uint8_t trigger_port;
  uint16_t trigger_mask;
  bool ack_always;
  uint8_t ack_above_revision;  // when not always: acknowledges only above this revision
  bool da_12bit;               // lundra: output code is the 12-bit code as sent
  bool da_unipolar;            // pimsa: 0 .. 4.096 V, 0 V at code 0x8000 (range code 0)
  double da_span_volts;        // (range code + 1) x DA full scale
  uint16_t da_zero_code;       // power-up output code (0 V)
};

inline const BoardTraits& traits_of(Profile p) {
  static const BoardTraits kTavix{Profile::Tavix,
                                  16,
                                  16,
                                  20.0,
                                  16,
                                  4,
                                  {1, 2, 4, 8, 1, 1, 1, 1},
                                  false,
                                  false,
                                  true,
                                  0,
                                  17,
                                  1,
                                  250000,
                                  1,
                                  900,
                                  1,
                                  {3, 0},
                                  0,
                                  0x0200,
                                  true,
                                  0,
                                  false,
                                  false,
                                  10.0,
                                  0x8000};
  static const BoardTraits kKorvel = [] {
    BoardTraits t = kTavix;
    t.profile = Profile::Korvel;
    return t;
  }();
  static const BoardTraits kLundra = [] {
    BoardTraits t = kTavix;
    t.profile = Profile::Lundra;
    t.adc_bits = 12;
    t.multiscan_extra = 2;
    t.multiscan_max_end = 16;  // first + (count - 2) <= 16, as the driver allows
    t.scan_min_hz = 62;
    t.scan_max_rate = 100000;
    t.out_min_hz = 62;
    t.out_max_hz = 100000;
    t.ack_always = false;
    t.ack_above_revision = 10;
    t.da_12bit = true;
    t.da_zero_code = 0x0800;
    return t;
  }();
  static const BoardTraits kPimsa{Profile::Pimsa,
                                  8,
                                  8,
                                  40.0,
                                  16,
                                  8,
                                  {1, 2, 4, 5, 8, 10, 16, 20},
                                  true,
                                  true,
                                  false,
                                  0,
                                  0,
                                  62,
                                  10000,
                                  62,
                                  900,
                                  2,
                                  {1, 0},
                                  1,
                                  0x0002,
                                  false,
                                  4,
                                  false,
                                  true,
                                  4.096,
                                  0x8000};
  switch (p) {
    case Profile::Korvel:
      return kKorvel;
    case Profile::Lundra:
      return kLundra;
    case Profile::Pimsa:
      return kPimsa;
    case Profile::Tavix:
      break;
  }
  return kTavix;
}

}  // namespace vsim::fw
