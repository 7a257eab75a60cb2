// Conversions between raw converter codes and volts. Single precision
// throughout and in a fixed order: the values the board and the users see
// depend on each rounding step.
#include <algorithm>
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

namespace {

// One lane per sample of a block: the positions repeated until the block
// holds at least 64, so that the inner loop runs over contiguous arrays.
constexpr uint32_t kMaxLanes = 64 + 32;

struct Lanes {
  uint32_t size = 0;
  float step = 0, span = 0, se_high = 0, se_quarter = 0;
  bool any_sensor = false;
  float divisor[kMaxLanes];
  int32_t sensor[kMaxLanes];
  float slope[kMaxLanes];
  float offset[kMaxLanes];
};

// Both sides of every choice are computed and then selected, so that the
// compiler vectorises the loop; each value takes the operations of
// code_to_value in its order.
template <bool kSingleEnded, bool kSensor>
void convert_block(const uint16_t* codes, float* out, uint32_t n, const Lanes& t) {
  const float step = t.step, span = t.span, se_high = t.se_high, se_quarter = t.se_quarter;
  for (uint32_t i = 0; i < n; ++i) {
    const uint16_t c = codes[i];
    const bool negative = c >= 0x8000;
    float v = static_cast<float>(c) * step;
    if constexpr (kSingleEnded) {
      const float shifted = v - se_quarter;
      v = negative ? se_high : shifted;
    } else {
      const float wrapped = v - span;
      v = negative ? wrapped : v;
      v = v / t.divisor[i];
    }
    if constexpr (kSensor) {
      const float scaled = t.slope[i] * v + t.offset[i];
      v = t.sensor[i] != 0 ? scaled : v;
    }
    out[i] = v;
  }
}

template <bool kSingleEnded, bool kSensor>
void convert_all(const uint16_t* codes, float* out, uint32_t n, const Lanes& t) {
  for (uint32_t i = 0; i < n; i += t.size)
    convert_block<kSingleEnded, kSensor>(codes + i, out + i, std::min(t.size, n - i), t);
}

}  // namespace

void codes_to_values(const uint16_t* codes, float* values, uint32_t n,
                     const ScalePosition* positions, uint16_t count, uint16_t start,
                     uint16_t mode) {
  if (n == 0 || count == 0) return;
  if (count > kMaxLanes / 3) {  // no scan has that many positions; kept correct all the same
    for (uint32_t i = 0; i < n; ++i) {
      const ScalePosition& p = positions[(start + i) % count];
      values[i] = code_to_value(codes[i], p.gain_code, p.channel, mode);
    }
    return;
  }
  const ConfigRecord& c = config();
  Lanes t;
  t.span = static_cast<float>(c.i16(cfg::kAdRange) + 1) * c.f32(cfg::kAdFullScale);
  t.step = t.span * 1.52587890625e-05f;
  t.se_high = t.span * -0.25f;
  t.se_quarter = t.span * 0.25f;
  t.size = (64 + count - 1) / count * count;
  const uint8_t* table = sensor_table();
  for (uint32_t lane = 0; lane < t.size; ++lane) {
    const ScalePosition& p = positions[(start + lane) % count];
    t.divisor[lane] = gain_divisor(p.gain_code);
    t.sensor[lane] = 0;
    t.slope[lane] = t.offset[lane] = 0;
    if (table != nullptr) {
      const uint8_t* entry = table + size_t{p.channel} * kSensorEntrySize;
      int16_t enabled;
      std::memcpy(&enabled, entry, sizeof enabled);
      if (enabled != 0) {
        t.sensor[lane] = 1;
        t.any_sensor = true;
        std::memcpy(&t.slope[lane], entry + kSensorSlope, sizeof(float));
        std::memcpy(&t.offset[lane], entry + kSensorOffset, sizeof(float));
      }
    }
  }
  const bool single_ended = profile::kSingleEndedConversion && (mode & 0x4000) == 0;
  if (single_ended)
    t.any_sensor ? convert_all<true, true>(codes, values, n, t)
                 : convert_all<true, false>(codes, values, n, t);
  else
    t.any_sensor ? convert_all<false, true>(codes, values, n, t)
                 : convert_all<false, false>(codes, values, n, t);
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
