// The board models as the simulator presents them: a profile is an index of
// the profile descriptions, which give its name, board type and GUID.
#include <vantrel/sim.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "fw_board.h"

namespace vsim {
namespace {
// Usable at compile time, so reordering the descriptions without the enum breaks the build instead
// of silently swapping boards.
constexpr bool names(Profile p, std::string_view name) {
  return vtl::kProfiles[size_t(p)]->name == name;
}
static_assert(names(Profile::Tavix, "tavix") && names(Profile::Korvel, "korvel") &&
                  names(Profile::Lundra, "lundra") && names(Profile::Pimsa, "pimsa"),
              "the named profiles of vsim::Profile must keep their place in vtl::kProfiles");
// A 257th description would wrap round to index 0 when cast to Profile.
static_assert(vtl::kProfiles.size() <= 256, "vsim::Profile holds an 8-bit index");
}  // namespace

namespace fw {
// A Profile can be cast from any small number, so the index is checked here; the accessors below
// go through this function and throw likewise.
const vtl::ProfileDescription& description_of(Profile p) {
  const size_t i = size_t(p);
  if (i >= vtl::kProfiles.size())
    throw std::out_of_range("no board profile number " + std::to_string(i));
  return *vtl::kProfiles[i];
}
}  // namespace fw

// An unknown name is an ordinary result, nullopt, not an exception.
std::optional<Profile> profile_from_name(const std::string& name) {
  const vtl::ProfileDescription* d = vtl::find_profile(std::string_view(name));
  if (d == nullptr) return std::nullopt;
  return Profile(vtl::profile_index(*d));
}
const char* profile_name(Profile p) { return fw::description_of(p).name; }
uint16_t board_type_of(Profile p) { return fw::description_of(p).board_type; }
const char* interface_guid_of(Profile p) { return fw::description_of(p).device_guid; }
uint16_t usb_vendor_of(Profile p) { return fw::description_of(p).usb_vendor; }
uint16_t usb_product_of(Profile p) { return fw::description_of(p).usb_product; }
std::vector<Profile> all_profiles() {
  std::vector<Profile> all;
  for (size_t i = 0; i < vtl::kProfiles.size(); ++i) all.push_back(Profile(i));
  return all;
}
std::string profile_choice() { return vtl::profile_choice(); }
// The larger of the plain channel count and the multiscan range. With 16 channels, a multiscan end
// of 64 and 1 extra it would be 65, so valid channels would run from 0 to 64.
int signal_channels_of(Profile p) {
  const fw::BoardTraits& t = fw::traits_of(p);
  const int multi = t.multiscan ? t.multiscan_max_end + t.multiscan_extra : 0;
  return std::max<int>(t.channels, multi);
}

}  // namespace vsim
