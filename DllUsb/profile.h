// The board profile of this build, as the driver reads it. Each driver
// library is compiled with -DVANTREL_PROFILE="<name>"; a build without one,
// or with a name no description carries, would serve the wrong model, so it
// is refused. The values come from the profile's description
// (vantrel/common/profiles.h); the names the library derives from it are
// formed here.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <vantrel/common/profiles.h>
#include <vantrel/driver.h>

#ifndef VANTREL_PROFILE
#error "VANTREL_PROFILE is not set (e.g. -DVANTREL_PROFILE=\"tavix\")"
#endif

namespace vtl::profile_detail {
// Every profile the interface table's common family names has a description,
// and every description is named there: the build makes one library per name.
constexpr bool families_match_descriptions() {
  std::string_view names = vtl::driver::family_profiles("COMMON");
  size_t n = 0;
  while (!names.empty()) {
    const size_t end = names.find(' ');
    if (profile_index(names.substr(0, end)) < 0) return false;
    ++n;
    if (end == std::string_view::npos) break;
    names.remove_prefix(end + 1);
  }
  return n == kProfiles.size();
}
static_assert(families_match_descriptions(),
              "the COMMON family of vantrel/driver.h and the descriptions of "
              "vantrel/common/profiles.h name different profiles");

// A NUL-terminated text joined at compile time (the table name, the lock name).
template <size_t N>
struct Text {
  std::array<char, N + 1> chars{};
  constexpr const char* c_str() const { return chars.data(); }
};
template <size_t N>
constexpr Text<N> join(std::string_view head, std::string_view tail) {
  Text<N> t;
  size_t i = 0;
  for (char c : head) t.chars[i++] = c;
  for (char c : tail) t.chars[i++] = c;
  return t;
}

template <typename T, size_t N, size_t M>
constexpr std::array<T, N> first(const std::array<T, M>& all) {
  static_assert(N <= M);
  std::array<T, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = all[i];
  return out;
}
}  // namespace vtl::profile_detail

namespace profile {

inline constexpr int kIndex = vtl::profile_index(std::string_view(VANTREL_PROFILE));
static_assert(kIndex >= 0, "VANTREL_PROFILE names no profile of vantrel/common/profiles.h");
inline constexpr const vtl::ProfileDescription& kThis = *vtl::kProfiles[kIndex < 0 ? 0 : kIndex];

// ---------------------------------------------------------------- identity
inline constexpr const char* kName = kThis.name;
inline constexpr uint16_t kBoardType = kThis.board_type;
inline constexpr const char* kLibraryBaseName = kThis.name;  // file name without extension
inline constexpr size_t kNameLength = std::string_view(kThis.name).size();
inline constexpr auto kTableNameText = vtl::profile_detail::join<kNameLength + 4>(kName, ".dll");
inline constexpr auto kLockNameText = vtl::profile_detail::join<kNameLength + 4>("SEM_", kName);
inline constexpr const char* kLibraryTableName =
    kTableNameText.c_str();  // as in the identity table
inline constexpr const char* kDeviceGuid = kThis.device_guid;
inline constexpr const char* kLibraryLockName = kLockNameText.c_str();
inline constexpr int16_t kLibraryRevision = kThis.library_revision;  // Vtltool_rev
inline constexpr const char* kDisplayName = kThis.display_name;
inline constexpr uint16_t kEventBoardType = kThis.board_type;  // handed to event callbacks

// ---------------------------------------------------------------- configuration defaults
inline constexpr int16_t kAdResolution = kThis.ad_resolution;
inline constexpr int16_t kAdChannels = kThis.ad_channels;
inline constexpr float kAdFullScale = kThis.ad_full_scale;
inline constexpr int16_t kAdRangeDefault = kThis.ad_range_default;
inline constexpr int16_t kGainCodeCount = kThis.gain_code_count;
// Gain divisor by gain code (Ain, Ainf, scans); a code past the table divides by 1.
inline constexpr std::array<float, size_t(kGainCodeCount)> kGainDivisors =
    vtl::profile_detail::first<float, size_t(kGainCodeCount)>(kThis.gain_divisors);
inline constexpr int16_t kDaChannels = kThis.da_channels;
inline constexpr float kDaFullScale = kThis.da_full_scale;
inline constexpr int16_t kDaRangeDefault = kThis.da_range_default;
inline constexpr int16_t kDaResolution = kThis.da_resolution;
inline constexpr int16_t kPortCount = kThis.port_count;
// 0 input only, 1 output only, 3 both.
inline constexpr std::array<int16_t, size_t(kPortCount)> kPortDirections =
    vtl::profile_detail::first<int16_t, size_t(kPortCount)>(kThis.port_directions);
inline constexpr int16_t kComponentCount = kThis.component_count;

// ---------------------------------------------------------------- analog input
// Channel count L of single conversions and Ainscan/Ainfscan checks:
// channels 0..L-1; the second value applies with mode bit 0x4000.
inline constexpr uint16_t kSingleChannels = kThis.single_channels;
inline constexpr uint16_t kSingleChannelsDiff = kThis.single_channels / 2;
inline constexpr uint16_t kScanChannelSpan = kThis.scan_channel_span;
inline constexpr bool kSingleEndedConversion = kThis.single_ended_conversion;
inline constexpr bool kPeriodChannel = kThis.period_channel;

// ---------------------------------------------------------------- scans
inline constexpr uint32_t kScanMinFrequency = kThis.scan_min_frequency;
inline constexpr uint32_t kScanMaxAggregate = kThis.scan_max_aggregate;
inline constexpr uint16_t kScanGainEntriesChecked = kThis.scan_gain_entries_checked;
inline constexpr uint32_t kFastScanGainThreshold = kThis.fast_scan_gain_threshold;
inline constexpr bool kFastScanGainEntry0 = kThis.fast_scan_gain_entry0;

inline constexpr bool kMultiscanChecksChannels = kThis.multiscan_checks_channels;
inline constexpr uint16_t kMultiscanChannelLimit = kThis.multiscan_channel_limit;
inline constexpr uint16_t kMultiscanChannelLimitDiff = kThis.multiscan_channel_limit_diff;
inline constexpr uint16_t kMultiscanMinCount = kThis.multiscan_min_count;
inline constexpr uint16_t kMultiscanMaxEnd = kThis.multiscan_max_end;
inline constexpr bool kMultiscanChecksGains = kThis.multiscan_checks_gains;
inline constexpr uint16_t kMultiscanExtraChannels = kThis.multiscan_extra_channels;

// ---------------------------------------------------------------- acquisition engine
inline constexpr bool kShortTransferEndsOnStop = kThis.short_transfer_ends_on_stop;
inline constexpr bool kStopScanSetsStopRequest = kThis.stop_scan_sets_stop_request;

// ---------------------------------------------------------------- triggers, full scales
inline constexpr uint16_t kTriggerPort = kThis.trigger_port;
inline constexpr uint16_t kTriggerBit = kThis.trigger_bit;
inline constexpr uint16_t kTriggerMask = uint16_t(1u << kTriggerBit);
inline constexpr uint16_t kAdFullScaleIndexLimit = uint16_t(kAdChannels);  // index < limit
inline constexpr uint16_t kDaFullScaleIndexLimit = kThis.da_full_scale_index_limit;

// ---------------------------------------------------------------- analog output
inline constexpr unsigned kAoutCodeShift = kThis.aout_code_shift;
inline constexpr uint32_t kAoutScanMinRate = kThis.aout_scan_min_rate;
inline constexpr uint32_t kAoutScanMaxRate = kThis.aout_scan_max_rate;
inline constexpr uint32_t kAoutfscanOffset = kThis.aoutfscan_offset;
inline constexpr unsigned kAoutfscanShift = kThis.aoutfscan_shift;
inline constexpr int kAckFirmwareAbove = kThis.ack_firmware_above;

}  // namespace profile
