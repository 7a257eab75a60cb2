// The board models of the driver family, one description each: identity,
// configuration defaults and the limits the driver checks. Everything that
// names or lists profiles (driver builds, simulator rows, the board table of
// the USB kit, the client and the tool, the tests) reads this list; which
// exports each profile's library carries is said by the driver interface
// table (vantrel/driver.h), not here.
//
// Adding a model: one description below (every field; loader_order says
// whether and when libvantrel tries it), added to kProfiles, and its name in
// the families of vantrel/driver.h, and the simulator's own model of the board
// (sim/src/fw_board.h); docs/developing.md has the whole recipe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vtl {

inline constexpr size_t kMaxGainCodes = 8;
inline constexpr size_t kMaxPorts = 2;

struct ProfileDescription {
  // ---------------------------------------------------------------- identity
  // Also the library's file name (libtavix.so), its identity-table name
  // (tavix.dll), its shared section and its library lock (SEM_tavix).
  const char* name;
  uint16_t board_type;  // also the board type handed to event callbacks
  const char* display_name;
  const char* device_guid;  // interface GUID the library enumerates
  // Built-in USB binding of the board table (the simulator's boards).
  uint16_t usb_vendor, usb_product;
  int16_t library_revision;  // Vtltool_rev
  // Place of this library in the order libvantrel tries them when it binds
  // one (1 first); 0: libvantrel never binds it.
  uint8_t loader_order;

  // ---------------------------------------------------------------- configuration defaults
  int16_t ad_resolution, ad_channels;  // the input full-scale index runs below ad_channels
  float ad_full_scale;
  int16_t ad_range_default;
  int16_t gain_code_count;
  std::array<float, kMaxGainCodes> gain_divisors;  // by gain code (Ain, Ainf, scans)
  int16_t da_channels;
  float da_full_scale;
  int16_t da_range_default, da_resolution;
  int16_t port_count;
  std::array<int16_t, kMaxPorts> port_directions;  // 0 input only, 1 output only, 3 both
  int16_t component_count;

  // ---------------------------------------------------------------- analog input
  // Channels 0..n-1 of single conversions and of the Ainscan/Ainfscan checks;
  // half of them with mode bit 0x4000.
  uint16_t single_channels;
  uint16_t scan_channel_span;  // Ainscan: firstChannel + channelCount may not pass this
  // Without mode bit 0x4000 the inputs are single-ended: own rule, no gain division.
  bool single_ended_conversion;
  // Mode bit 0x1000 in float scans: last channel is a period input (10000 / code).
  bool period_channel;

  // ---------------------------------------------------------------- scans
  uint32_t scan_min_frequency;
  uint32_t scan_max_aggregate;         // frequency x channels
  uint16_t scan_gain_entries_checked;  // gain entries 0..n-1 must be below gain_code_count
  uint32_t fast_scan_gain_threshold;   // aggregate rate above which ...
  bool fast_scan_gain_entry0;          // ... float scans convert with gain entry 0

  // Multiscan channel rule; without the channel check only first + count <= max_end.
  bool multiscan_checks_channels;
  uint16_t multiscan_channel_limit;       // firstChannel < limit, count <= limit
  uint16_t multiscan_channel_limit_diff;  // the same with mode bit 0x4000
  uint16_t multiscan_min_count;
  uint16_t multiscan_max_end;   // firstChannel + channelCount
  bool multiscan_checks_gains;  // low byte of each gain entry <= 3
  // Subtracted from the channel count for the rate check and the command block.
  uint16_t multiscan_extra_channels;

  // ---------------------------------------------------------------- acquisition engine
  // While StopScan waits, the board's short answer to the abort is still data
  // and an empty one is the clean end (0); at any other time a short
  // transfer is a fault (46).
  bool short_transfer_ends_on_stop;
  bool stop_scan_sets_stop_request;

  // ---------------------------------------------------------------- triggers, full scales
  uint16_t trigger_port, trigger_bit;
  uint16_t da_full_scale_index_limit;

  // ---------------------------------------------------------------- analog output
  unsigned aout_code_shift;  // logical right shift of the 16-bit code
  uint32_t aout_scan_min_rate, aout_scan_max_rate;
  uint32_t aoutfscan_offset;  // added after truncation, low 16 bits kept
  unsigned aoutfscan_shift;   // then shifted right
  // The acknowledgement is read when the firmware revision is above this (-1: always).
  int ack_firmware_above;
};

inline constexpr ProfileDescription kTavix{
    .name = "tavix",
    .board_type = 300,
    .display_name = "Tavix-M1",
    .device_guid = "{E2FA216A-9186-4110-83ED-E4EB506C108C}",
    .usb_vendor = 0xf055,
    .usb_product = 0x012c,
    .library_revision = 101,
    .loader_order = 3,
    .ad_resolution = 16,
    .ad_channels = 16,
    .ad_full_scale = 10.0f,
    .ad_range_default = 1,
    .gain_code_count = 4,
    .gain_divisors = {1.0f, 2.0f, 4.0f, 8.0f},
    .da_channels = 2,
    .da_full_scale = 5.0f,
    .da_range_default = 1,
    .da_resolution = 16,
    .port_count = 1,
    .port_directions = {3},
    .component_count = 1,
    .single_channels = 16,
    .scan_channel_span = 16,
    .single_ended_conversion = false,
    .period_channel = false,
    .scan_min_frequency = 1,
    .scan_max_aggregate = 250000,
    .scan_gain_entries_checked = 16,
    .fast_scan_gain_threshold = 18000,
    .fast_scan_gain_entry0 = true,
    .multiscan_checks_channels = false,
    .multiscan_channel_limit = 17,
    .multiscan_channel_limit_diff = 17,
    .multiscan_min_count = 1,
    .multiscan_max_end = 17,
    .multiscan_checks_gains = false,
    .multiscan_extra_channels = 0,
    .short_transfer_ends_on_stop = true,
    .stop_scan_sets_stop_request = true,
    .trigger_port = 0,
    .trigger_bit = 9,
    .da_full_scale_index_limit = 2,
    .aout_code_shift = 0,
    .aout_scan_min_rate = 1,
    .aout_scan_max_rate = 900,
    .aoutfscan_offset = 32768,
    .aoutfscan_shift = 0,
    .ack_firmware_above = -1,
};

// Tavix's board with its own identity; no stop request, so a short transfer
// ends a scan, and no sensor memory exports.
inline constexpr ProfileDescription kKorvel = [] {
  ProfileDescription d = kTavix;
  d.name = "korvel";
  d.board_type = 513;
  d.display_name = "Korvel-M1";
  d.device_guid = "{3F09C579-1BE3-4D6E-9343-D7789BBEBBBC}";
  d.usb_product = 0x0201;
  d.library_revision = 110;
  d.loader_order = 0;
  d.short_transfer_ends_on_stop = false;
  d.stop_scan_sets_stop_request = false;
  return d;
}();

// 12-bit converters (output codes shifted by 4) and a multi-position scan
// with two extra positions.
inline constexpr ProfileDescription kLundra{
    .name = "lundra",
    .board_type = 512,
    .display_name = "Lundra-M1",
    .device_guid = "{D47455D8-FD14-4092-95BF-ED5CE415704E}",
    .usb_vendor = 0xf055,
    .usb_product = 0x0200,
    .library_revision = 140,
    .loader_order = 2,
    .ad_resolution = 12,
    .ad_channels = 16,
    .ad_full_scale = 10.0f,
    .ad_range_default = 1,
    .gain_code_count = 4,
    .gain_divisors = {1.0f, 2.0f, 4.0f, 8.0f},
    .da_channels = 2,
    .da_full_scale = 5.0f,
    .da_range_default = 1,
    .da_resolution = 16,
    .port_count = 1,
    .port_directions = {3},
    .component_count = 1,
    .single_channels = 16,
    .scan_channel_span = 16,
    .single_ended_conversion = false,
    .period_channel = false,
    .scan_min_frequency = 62,
    .scan_max_aggregate = 100000,
    .scan_gain_entries_checked = 16,
    .fast_scan_gain_threshold = 18000,
    .fast_scan_gain_entry0 = true,
    .multiscan_checks_channels = true,
    .multiscan_channel_limit = 17,
    .multiscan_channel_limit_diff = 10,
    .multiscan_min_count = 3,
    .multiscan_max_end = 18,
    .multiscan_checks_gains = true,
    .multiscan_extra_channels = 2,
    .short_transfer_ends_on_stop = false,
    .stop_scan_sets_stop_request = false,
    .trigger_port = 0,
    .trigger_bit = 9,
    .da_full_scale_index_limit = 2,
    .aout_code_shift = 4,
    .aout_scan_min_rate = 62,
    .aout_scan_max_rate = 100000,
    .aoutfscan_offset = 32768,
    .aoutfscan_shift = 4,
    .ack_firmware_above = 10,
};

// Eight single-ended inputs with a period input, eight gains, two ports,
// a unipolar output.
inline constexpr ProfileDescription kPimsa{
    .name = "pimsa",
    .board_type = 91,
    .display_name = "Pimsa-M1",
    .device_guid = "{6ECF6A18-E957-4D11-ACE0-53DE314E0181}",
    .usb_vendor = 0xf055,
    .usb_product = 0x005b,
    .library_revision = 120,
    .loader_order = 1,
    .ad_resolution = 16,
    .ad_channels = 8,
    .ad_full_scale = 20.0f,
    .ad_range_default = 1,
    .gain_code_count = 8,
    .gain_divisors = {1.0f, 2.0f, 4.0f, 5.0f, 8.0f, 10.0f, 16.0f, 20.0f},
    .da_channels = 2,
    .da_full_scale = 4.096f,
    .da_range_default = 0,
    .da_resolution = 16,
    .port_count = 2,
    .port_directions = {1, 0},
    .component_count = 1,
    .single_channels = 8,
    .scan_channel_span = 8,
    .single_ended_conversion = true,
    .period_channel = true,
    .scan_min_frequency = 62,
    .scan_max_aggregate = 10000,
    .scan_gain_entries_checked = 8,
    .fast_scan_gain_threshold = 18000,
    .fast_scan_gain_entry0 = false,
    .multiscan_checks_channels = false,
    .multiscan_channel_limit = 17,
    .multiscan_channel_limit_diff = 17,
    .multiscan_min_count = 1,
    .multiscan_max_end = 17,
    .multiscan_checks_gains = false,
    .multiscan_extra_channels = 0,
    .short_transfer_ends_on_stop = false,
    .stop_scan_sets_stop_request = false,
    .trigger_port = 1,
    .trigger_bit = 1,
    .da_full_scale_index_limit = 2,
    .aout_code_shift = 0,
    .aout_scan_min_rate = 62,
    .aout_scan_max_rate = 900,
    .aoutfscan_offset = 0,
    .aoutfscan_shift = 0,
    .ack_firmware_above = 4,
};

// Every profile, in the order the tools list them.
inline constexpr std::array kProfiles = {&kTavix, &kKorvel, &kLundra, &kPimsa};

// The index in kProfiles of the description named `name`, or -1.
constexpr int profile_index(std::string_view name) {
  for (size_t i = 0; i < kProfiles.size(); ++i)
    if (name == kProfiles[i]->name) return int(i);
  return -1;
}
// The description named `name`, or null.
constexpr const ProfileDescription* find_profile(std::string_view name) {
  const int i = profile_index(name);
  return i < 0 ? nullptr : kProfiles[size_t(i)];
}
constexpr const ProfileDescription* find_profile(uint16_t board_type) {
  for (const ProfileDescription* p : kProfiles)
    if (p->board_type == board_type) return p;
  return nullptr;
}
constexpr int profile_index(const ProfileDescription& d) {
  for (size_t i = 0; i < kProfiles.size(); ++i)
    if (kProfiles[i] == &d) return int(i);
  return -1;
}

// "tavix, korvel, lundra or pimsa": the choice named in an error message.
inline std::string profile_choice(std::string_view last_joint = " or ") {
  std::string out;
  for (size_t i = 0; i < kProfiles.size(); ++i) {
    if (i > 0) out += i + 1 == kProfiles.size() ? std::string(last_joint) : std::string(", ");
    out += kProfiles[i]->name;
  }
  return out;
}

// Rules every description keeps: the names a library derives from its
// profile, its tables and the firmware's fixed ranges depend on them.
constexpr bool description_is_sound(const ProfileDescription& d) {
  const std::string_view name = d.name;
  if (name.empty() || name.size() > 16) return false;
  for (char c : name)
    if (c < 'a' || c > 'z') return false;
  return d.gain_code_count > 0 && size_t(d.gain_code_count) <= kMaxGainCodes && d.port_count > 0 &&
         size_t(d.port_count) <= kMaxPorts && d.single_channels % 2 == 0 && d.trigger_bit < 16 &&
         d.scan_gain_entries_checked <= 16 && d.multiscan_extra_channels < d.multiscan_max_end;
}

constexpr bool profiles_are_distinct() {
  for (size_t i = 0; i < kProfiles.size(); ++i)
    for (size_t j = i + 1; j < kProfiles.size(); ++j) {
      const ProfileDescription& a = *kProfiles[i];
      const ProfileDescription& b = *kProfiles[j];
      if (std::string_view(a.name) == b.name || a.board_type == b.board_type ||
          std::string_view(a.device_guid) == b.device_guid ||
          (a.usb_vendor == b.usb_vendor && a.usb_product == b.usb_product) ||
          (a.loader_order != 0 && a.loader_order == b.loader_order))
        return false;
    }
  return true;
}

constexpr bool all_profiles_sound() {
  for (const ProfileDescription* p : kProfiles)
    if (!description_is_sound(*p)) return false;
  return profiles_are_distinct();
}
static_assert(all_profiles_sound(),
              "a profile description breaks a rule above, or two profiles share a name, board "
              "type, interface GUID, USB ID or place in libvantrel's order");

}  // namespace vtl
