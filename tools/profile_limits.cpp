#include "profile_limits.h"

namespace tool {

const ProfileLimits& limits_tavix();
const ProfileLimits& limits_korvel();
const ProfileLimits& limits_lundra();
const ProfileLimits& limits_pimsa();

const ProfileLimits* limits_of(const std::string& profile) {
  if (profile == "tavix") return &limits_tavix();
  if (profile == "korvel") return &limits_korvel();
  if (profile == "lundra") return &limits_lundra();
  if (profile == "pimsa") return &limits_pimsa();
  return nullptr;
}

}  // namespace tool
