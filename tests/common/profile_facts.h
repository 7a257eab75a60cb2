// Key values of one board profile, gathered in a translation unit of its own
// (the profile headers all define the same names and cannot meet in one).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct ProfileFacts {
  uint16_t board_type;
  std::string library_base, library_table_name, guid, lock_name, display_name;
  int16_t revision;
  int16_t ad_resolution, ad_channels;
  float ad_full_scale;
  int16_t gain_code_count;
  std::vector<float> gain_divisors;
  float da_full_scale;
  int16_t da_range_default;
  std::vector<int16_t> port_directions;
  uint16_t single_channels, single_channels_diff;
  uint32_t scan_min_frequency, scan_max_aggregate;
  uint16_t trigger_port, trigger_mask, ad_full_scale_index_limit;
  unsigned aout_code_shift;
  uint32_t aout_scan_min_rate, aout_scan_max_rate;
  int ack_firmware_above;
  bool has_multiscan, has_multifscan;
  int export_count;
};

ProfileFacts tavix_facts();
ProfileFacts korvel_facts();
ProfileFacts lundra_facts();
ProfileFacts pimsa_facts();
