// Compiled once per profile with VANTREL_PROFILE_HEADER and VANTREL_FACTS_FN set.
#include "profile_facts.h"

#include <string_view>

#include "profile.h"

namespace {
constexpr std::string_view kBase = profile::kLibraryBaseName;

// whole == head + tail, without std::string (not constexpr under clang 14 with libstdc++ 12).
constexpr bool joins(std::string_view whole, std::string_view head, std::string_view tail) {
  return whole.size() == head.size() + tail.size() && whole.starts_with(head) &&
         whole.ends_with(tail);
}

// The derived names must follow the base name, or the shared section, the
// library lock and the loader's file lookup would disagree.
static_assert(joins(profile::kLibraryTableName, kBase, ".dll"));
static_assert(joins(profile::kLibraryLockName, "SEM_", kBase));
static_assert(profile::kGainDivisors.size() == size_t(profile::kGainCodeCount));
static_assert(profile::kPortDirections.size() == size_t(profile::kPortCount));
static_assert(profile::kSingleChannelsDiff * 2 == profile::kSingleChannels);
static_assert(profile::kAdFullScaleIndexLimit == uint16_t(profile::kAdChannels));
static_assert(profile::kEventBoardType == profile::kBoardType);
static_assert(!profile::kHasMultifscan || profile::kHasMultiscan);
// The export count is the common set (58) plus the optional groups.
static_assert(58 + 2 * profile::kHasCaptEep + 3 * profile::kHasCalibration +
                  3 * profile::kHasGenerators + 2 * profile::kHasMultifscan +
                  2 * profile::kHasMultiscan ==
              profile::kExportCount);
}  // namespace

ProfileFacts VANTREL_FACTS_FN() {
  using namespace profile;
  return ProfileFacts{kBoardType,
                      kLibraryBaseName,
                      kLibraryTableName,
                      kDeviceGuid,
                      kLibraryLockName,
                      kDisplayName,
                      kLibraryRevision,
                      kAdResolution,
                      kAdChannels,
                      kAdFullScale,
                      kGainCodeCount,
                      {kGainDivisors.begin(), kGainDivisors.end()},
                      kDaFullScale,
                      kDaRangeDefault,
                      {kPortDirections.begin(), kPortDirections.end()},
                      kSingleChannels,
                      kSingleChannelsDiff,
                      kScanMinFrequency,
                      kScanMaxAggregate,
                      kTriggerPort,
                      kTriggerMask,
                      kAdFullScaleIndexLimit,
                      kAoutCodeShift,
                      kAoutScanMinRate,
                      kAoutScanMaxRate,
                      kAckFirmwareAbove,
                      kHasMultiscan,
                      kHasMultifscan,
                      kExportCount};
}
