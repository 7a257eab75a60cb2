// The four board models as the simulator presents them.
#include <vantrel/sim.h>

#include <algorithm>

#include "fw_board.h"

namespace vsim {
namespace {
struct ProfileRow {
  Profile profile;
  const char* name;
  uint16_t board_type;
  const char* guid;
};
constexpr ProfileRow kProfiles[] = {
    {Profile::Tavix, "tavix", 300, "{E2FA216A-9186-4110-83ED-E4EB506C108C}"},
    {Profile::Korvel, "korvel", 513, "{3F09C579-1BE3-4D6E-9343-D7789BBEBBBC}"},
    {Profile::Lundra, "lundra", 512, "{D47455D8-FD14-4092-95BF-ED5CE415704E}"},
    {Profile::Pimsa, "pimsa", 91, "{6ECF6A18-E957-4D11-ACE0-53DE314E0181}"},
};
const ProfileRow& row(Profile p) {
  for (const auto& r : kProfiles)
    if (r.profile == p) return r;
  return kProfiles[0];
}
}  // namespace

std::optional<Profile> profile_from_name(const std::string& name) {
  for (const auto& r : kProfiles)
    if (name == r.name) return r.profile;
  return std::nullopt;
}
const char* profile_name(Profile p) { return row(p).name; }
uint16_t board_type_of(Profile p) { return row(p).board_type; }
const char* interface_guid_of(Profile p) { return row(p).guid; }
int signal_channels_of(Profile p) {
  const fw::BoardTraits& t = fw::traits_of(p);
  const int multi = t.multiscan ? t.multiscan_max_end + t.multiscan_extra : 0;
  return std::max<int>(t.channels, multi);
}

}  // namespace vsim
