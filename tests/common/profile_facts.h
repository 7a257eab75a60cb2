// Key values of one driver build's profile, as the driver reads them,
// gathered in a translation unit per profile (the driver's profile constants
// share their names and cannot meet in one).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct ProfileFacts {
  uint16_t board_type, event_board_type;
  std::string name, library_base, library_table_name, guid, lock_name, display_name;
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
};

// The facts of every profile compiled into the test, by profile name.
std::map<std::string, ProfileFacts>& profile_facts();
