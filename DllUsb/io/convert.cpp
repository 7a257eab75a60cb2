// Conversions between raw converter codes and volts. Single precision
// throughout and in a fixed order: the values the board and the users see
// depend on each rounding step.
#include <cmath>
#include <cstring>

#include "io.h"

namespace drv::io {
namespace {

constexpr size_t kSensorEntrySize = 84;
constexpr size_t kSensorSlope = 8, kSensorOffset = 12;

// Truncation toward zero to 64 bits, low 16 bits kept. Values beyond the
// 64-bit range are multiples of 2^16 and keep 0; a NaN has no integer and
// yields 0.
uint16_t truncate_low16(float x) {
  if (std::isnan(x)) return 0;
  if (std::fabs(x) >= 9.2233720368547758e18f) return 0;
  return static_cast<uint16_t>(static_cast<uint64_t>(static_cast<int64_t>(x)) & 0xFFFFu);
}

float da_full_scale() { return config().f32(cfg::kDaFullScale); }
float da_span(uint16_t channel) {
  const int16_t range = config().i16(cfg::kDaRange + 2u * (channel & 1u));
  return static_cast<float>(range + 1) * da_full_scale();
}

}  // namespace

float gain_divisor(uint16_t gain_code) {
  return gain_code < profile::kGainDivisors.size() ? profile::kGainDivisors[gain_code] : 1.0f;
}

uint16_t channel_limit(uint16_t mode) {
  return (mode & kModeDifferential) ? profile::kSingleChannelsDiff : profile::kSingleChannels;
}

float code_to_value(uint16_t code, uint16_t gain_code, uint16_t channel, uint16_t mode) {
  const ConfigRecord& c = config();
  const float span = static_cast<float>(c.i16(cfg::kAdRange) + 1) * c.f32(cfg::kAdFullScale);
  const float step = span * 1.52587890625e-05f;
  float v = static_cast<float>(code) * step;
  if (profile::kSingleEndedConversion && (mode & kModeDifferential) == 0) {
    v = code >= 0x8000 ? span * -0.25f : v - span * 0.25f;
  } else {
    if (code >= 0x8000) v = v - span;
    v = v / gain_divisor(gain_code);
  }
  if (const uint8_t* table = sensor_table()) {
    const uint8_t* entry = table + size_t{channel} * kSensorEntrySize;
    int16_t enabled;
    std::memcpy(&enabled, entry, sizeof enabled);
    if (enabled != 0) {
      float slope, offset;
      std::memcpy(&slope, entry + kSensorSlope, sizeof slope);
      std::memcpy(&offset, entry + kSensorOffset, sizeof offset);
      v = slope * v + offset;
    }
  }
  return v;
}

bool aoutf_code(float volts, uint16_t channel, uint16_t* code) {
  if (std::isnan(volts)) return false;
  const float fs = da_full_scale();
  if (volts >= fs) volts = fs;
  if (volts < -fs) volts = -fs;
  const float q = volts / da_span(channel);
  *code = truncate_low16(q * 65535.0f + 32768.0f);
  return true;
}

uint16_t aout_wire_code(uint16_t code) {
  return static_cast<uint16_t>(code >> profile::kAoutCodeShift);
}

uint16_t aoutfscan_wire_code(float volts, uint16_t channel) {
  if (std::isnan(volts)) volts = 0.0f;
  const float s = volts * 65535.0f;
  const uint16_t truncated = truncate_low16(s / da_span(channel));
  const auto code = static_cast<uint16_t>(truncated + profile::kAoutfscanOffset);
  return static_cast<uint16_t>(code >> profile::kAoutfscanShift);
}

}  // namespace drv::io
