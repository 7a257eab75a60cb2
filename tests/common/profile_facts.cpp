// Compiled once per profile with VANTREL_PROFILE set, as a driver build is.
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

[[maybe_unused]] const bool kRegistered = [] {
  using namespace profile;
  profile_facts()[kName] = ProfileFacts{kBoardType,
                                        kEventBoardType,
                                        kName,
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
                                        kAckFirmwareAbove};
  return true;
}();
}  // namespace
