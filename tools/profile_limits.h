// What each board profile accepts, taken from the profile descriptions the driver
// libraries are built from, so that the tool refuses a bad value before any
// driver call and can name the valid range.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tool {

struct ProfileLimits {
  const char* name;
  uint16_t ad_channels;             // single conversions and scans: channels 0..n-1
  uint16_t ad_channels_diff;        // the same with mode bit 0x4000 (differential)
  uint16_t gain_codes;              // gain codes 0..n-1
  double ad_volts;                  // inputs read -ad_volts .. +ad_volts
  uint32_t scan_min_hz;             // lowest scan frequency
  uint32_t scan_max_aggregate;      // frequency x channel count
  uint16_t da_channels;             // analog outputs 0..n-1
  double da_volts;                  // outputs -da_volts .. +da_volts without wrapping
  uint32_t out_min_hz, out_max_hz;  // output scan rate
  uint16_t ports;                   // digital ports 0..n-1 (component 0)
  uint16_t port_dirs[2];            // 0 input only, 1 output only, 3 both
  bool has_calibration;
};

const ProfileLimits* limits_of(const std::string& profile);

// For help texts: "tavix, korvel 1-900; lundra 62-100000; pimsa 62-900", the
// profiles grouped by the text `of` gives each, in profile order.
std::string per_profile(const std::function<std::string(const ProfileLimits&)>& of);
// "tavix, korvel": the profiles that have `flag`.
std::string profiles_with(bool ProfileLimits::*flag);

}  // namespace tool
