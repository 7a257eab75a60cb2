// What the firmware of each board model knows about its own hardware.
//
// These facts are kept here on purpose, apart from the profile descriptions
// the driver is built from (vantrel/common/profiles.h): the board is modelled
// on its own, so that a driver that misreads or mis-derives a value (a
// range, a gain, a code layout) meets a board that disagrees, and the tests
// see it. The two must agree on the wire. Only the identity of a model (its
// name, board type, GUID, USB IDs) comes from the description.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <string_view>

#include <vantrel/common/profiles.h>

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
  const char* profile;         // the name of the model's description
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

inline constexpr BoardTraits kTavixBoard{
    .profile = "tavix",
    .channels = 16,
    .scan_channel_span = 16,
    .span_volts = 20.0,
    .adc_bits = 16,
    .gain_codes = 4,
    .gain_divisors = {1, 2, 4, 8, 1, 1, 1, 1},
    .single_ended_offset = false,
    .period_input = false,
    .multiscan = true,
    .multiscan_extra = 0,
    .multiscan_max_end = 17,
    .scan_min_hz = 1,
    .scan_max_rate = 250000,
    .out_min_hz = 1,
    .out_max_hz = 900,
    .ports = 1,
    .port_dir = {3, 0},
    .trigger_port = 0,
    .trigger_mask = 0x0200,
    .ack_always = true,
    .ack_above_revision = 0,
    .da_12bit = false,
    .da_unipolar = false,
    .da_span_volts = 10.0,
    .da_zero_code = 0x8000,
};

// The same board as tavix; only the driver differs.
inline constexpr BoardTraits kKorvelBoard = [] {
  BoardTraits t = kTavixBoard;
  t.profile = "korvel";
  return t;
}();

inline constexpr BoardTraits kBoardModels[] = {
    kTavixBoard,
    kKorvelBoard,
    {.profile = "lundra",
     .channels = 16,
     .scan_channel_span = 16,
     .span_volts = 20.0,
     .adc_bits = 12,
     .gain_codes = 4,
     .gain_divisors = {1, 2, 4, 8, 1, 1, 1, 1},
     .single_ended_offset = false,
     .period_input = false,
     .multiscan = true,
     .multiscan_extra = 2,
     .multiscan_max_end = 16,  // first + (count - 2) <= 16, as the driver allows
     .scan_min_hz = 62,
     .scan_max_rate = 100000,
     .out_min_hz = 62,
     .out_max_hz = 100000,
     .ports = 1,
     .port_dir = {3, 0},
     .trigger_port = 0,
     .trigger_mask = 0x0200,
     .ack_always = false,
     .ack_above_revision = 10,
     .da_12bit = true,
     .da_unipolar = false,
     .da_span_volts = 10.0,
     .da_zero_code = 0x0800},
    {.profile = "pimsa",
     .channels = 8,
     .scan_channel_span = 8,
     .span_volts = 40.0,
     .adc_bits = 16,
     .gain_codes = 8,
     .gain_divisors = {1, 2, 4, 5, 8, 10, 16, 20},
     .single_ended_offset = true,
     .period_input = true,
     .multiscan = false,
     .multiscan_extra = 0,
     .multiscan_max_end = 0,
     .scan_min_hz = 62,
     .scan_max_rate = 10000,
     .out_min_hz = 62,
     .out_max_hz = 900,
     .ports = 2,
     .port_dir = {1, 0},
     .trigger_port = 1,
     .trigger_mask = 0x0002,
     .ack_always = false,
     .ack_above_revision = 4,
     .da_12bit = false,
     .da_unipolar = true,
     .da_span_volts = 4.096,
     .da_zero_code = 0x8000},
};

// The index in kBoardModels of the model of `profile`, or -1.
constexpr int board_model_index(std::string_view profile) {
  for (size_t i = 0; i < std::size(kBoardModels); ++i)
    if (profile == kBoardModels[i].profile) return int(i);
  return -1;
}

// A profile without a board model would have nothing to answer its driver.
constexpr bool every_profile_has_a_board_model() {
  for (const vtl::ProfileDescription* d : vtl::kProfiles)
    if (board_model_index(d->name) < 0) return false;
  return true;
}
static_assert(every_profile_has_a_board_model(),
              "a profile of vantrel/common/profiles.h has no board model in kBoardModels");

// The profile's description; throws std::out_of_range for a value that names none.
const vtl::ProfileDescription& description_of(Profile p);

inline const BoardTraits& traits_of(Profile p) {
  return kBoardModels[size_t(board_model_index(description_of(p).name))];
}

}  // namespace vsim::fw
