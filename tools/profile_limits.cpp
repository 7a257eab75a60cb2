/*
 * Builds a constant table of limits from the driver's profile descriptions and answers queries on
 * it. The entries keep the order of vtl::kProfiles, and the lookups walk them from the start, so
 * listings follow that order too.
 */
#include "profile_limits.h"

#include <array>
#include <utility>
#include <vector>

#include <vantrel/common/profiles.h>
#include <vantrel/driver.h>

namespace tool {
namespace {

constexpr ProfileLimits limits_from(const vtl::ProfileDescription& d) {
  ProfileLimits x{};
  x.name = d.name;
  x.ad_channels = d.single_channels;
  x.ad_channels_diff = static_cast<uint16_t>(d.single_channels / 2);
  x.gain_codes = static_cast<uint16_t>(d.gain_code_count);
  // Range 1 gives the full scale and range 0 half of it: for a full scale of 10, 10 * 2 / 2 = 10
  // and 10 * 1 / 2 = 5.
  x.ad_volts = double(d.ad_full_scale) * (d.ad_range_default + 1) / 2.0;
  x.scan_min_hz = d.scan_min_frequency;
  x.scan_max_aggregate = d.scan_max_aggregate;
  x.da_channels = d.da_full_scale_index_limit;
  x.da_volts = double(d.da_full_scale) * (d.da_range_default + 1) / 2.0;
  x.out_min_hz = d.aout_scan_min_rate;
  x.out_max_hz = d.aout_scan_max_rate;
  x.ports = static_cast<uint16_t>(d.port_count);
  // Stops at the two slots of port_dirs; a slot without a port keeps the 0 from x{}.
  for (size_t i = 0; i < size_t(d.port_count) && i < 2; ++i)
    x.port_dirs[i] = static_cast<uint16_t>(d.port_directions[i]);
  x.has_calibration = vtl::driver::exports(d.name, "Calibrage_An");
  return x;
}

constexpr auto kLimits = [] {
  std::array<ProfileLimits, vtl::kProfiles.size()> all{};
  for (size_t i = 0; i < all.size(); ++i) all[i] = limits_from(*vtl::kProfiles[i]);
  return all;
}();

}  // namespace

// The name must match exactly, case included. An unknown one gives nullptr, which the caller must
// test; other results point into the constant table and stay valid.
const ProfileLimits* limits_of(const std::string& profile) {
  for (const ProfileLimits& l : kLimits)
    if (profile == l.name) return &l;
  return nullptr;
}

std::string per_profile(const std::function<std::string(const ProfileLimits&)>& of) {
  std::vector<std::pair<std::string, std::string>> groups;  // text, profiles
  for (const ProfileLimits& l : kLimits) {
    const std::string text = of(l);
    // A linear search keeps groups in order of first appearance and joins profiles with equal text
    // even when they are not neighbours.
    auto it = groups.begin();
    while (it != groups.end() && it->first != text) ++it;
    if (it == groups.end())
      groups.emplace_back(text, l.name);
    else
      it->second += std::string(", ") + l.name;
  }
  std::string out;
  for (const auto& [text, names] : groups) out += (out.empty() ? "" : "; ") + names + " " + text;
  return out;
}

std::string profiles_with(bool ProfileLimits::*flag) {
  std::string out;
  for (const ProfileLimits& l : kLimits)
    if (l.*flag) out += (out.empty() ? "" : ", ") + std::string(l.name);
  return out;
}

}  // namespace tool
