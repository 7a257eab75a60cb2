// The four profiles side by side: the values a user sees through Get_Conf,
// Vtltool_rev and the check limits.
#include <gtest/gtest.h>

#include <vantrel/common/boards.h>

#include "profile_facts.h"

namespace {

struct Expected {
  ProfileFacts (*facts)();
  uint16_t board_type;
  const char* table_name;
  const char* guid;
  int16_t revision;
  int16_t ad_resolution, ad_channels;
  float ad_full_scale;
  int16_t gain_codes;
  float da_full_scale;
  int16_t da_range;
  std::vector<int16_t> ports;
  uint32_t scan_min, scan_max;
  uint32_t aout_scan_min, aout_scan_max;
  int export_count;
};

class ProfileTable : public ::testing::TestWithParam<Expected> {};

TEST_P(ProfileTable, CarriesTheModelValues) {
  const Expected& e = GetParam();
  const ProfileFacts f = e.facts();
  EXPECT_EQ(f.board_type, e.board_type);
  EXPECT_EQ(f.library_table_name, e.table_name);
  EXPECT_EQ(f.lock_name, "SEM_" + f.library_base);
  EXPECT_EQ(f.guid, e.guid);
  EXPECT_EQ(f.revision, e.revision);
  EXPECT_EQ(f.ad_resolution, e.ad_resolution);
  EXPECT_EQ(f.ad_channels, e.ad_channels);
  EXPECT_FLOAT_EQ(f.ad_full_scale, e.ad_full_scale);
  EXPECT_EQ(f.gain_code_count, e.gain_codes);
  EXPECT_FLOAT_EQ(f.da_full_scale, e.da_full_scale);
  EXPECT_EQ(f.da_range_default, e.da_range);
  EXPECT_EQ(f.port_directions, e.ports);
  EXPECT_EQ(f.scan_min_frequency, e.scan_min);
  EXPECT_EQ(f.scan_max_aggregate, e.scan_max);
  EXPECT_EQ(f.aout_scan_min_rate, e.aout_scan_min);
  EXPECT_EQ(f.aout_scan_max_rate, e.aout_scan_max);
  EXPECT_EQ(f.export_count, e.export_count);
  // The configuration record takes both names from the identity tables.
  EXPECT_EQ(f.display_name, vtl::board_display_name(f.board_type));
  EXPECT_EQ(f.library_table_name, vtl::board_library_name(f.board_type));
}

INSTANTIATE_TEST_SUITE_P(AllModels, ProfileTable,
                         ::testing::Values(Expected{tavix_facts,
                                                    300,
                                                    "tavix.dll",
                                                    "{E2FA216A-9186-4110-83ED-E4EB506C108C}",
                                                    101,
                                                    16,
                                                    16,
                                                    10.0f,
                                                    4,
                                                    5.0f,
                                                    1,
                                                    {3},
                                                    1,
                                                    250000,
                                                    1,
                                                    900,
                                                    70},
                                           Expected{korvel_facts,
                                                    513,
                                                    "korvel.dll",
                                                    "{3F09C579-1BE3-4D6E-9343-D7789BBEBBBC}",
                                                    110,
                                                    16,
                                                    16,
                                                    10.0f,
                                                    4,
                                                    5.0f,
                                                    1,
                                                    {3},
                                                    1,
                                                    250000,
                                                    1,
                                                    900,
                                                    68},
                                           Expected{lundra_facts,
                                                    512,
                                                    "lundra.dll",
                                                    "{D47455D8-FD14-4092-95BF-ED5CE415704E}",
                                                    140,
                                                    12,
                                                    16,
                                                    10.0f,
                                                    4,
                                                    5.0f,
                                                    1,
                                                    {3},
                                                    62,
                                                    100000,
                                                    62,
                                                    100000,
                                                    60},
                                           Expected{pimsa_facts,
                                                    91,
                                                    "pimsa.dll",
                                                    "{6ECF6A18-E957-4D11-ACE0-53DE314E0181}",
                                                    120,
                                                    16,
                                                    8,
                                                    20.0f,
                                                    8,
                                                    4.096f,
                                                    0,
                                                    {1, 0},
                                                    62,
                                                    10000,
                                                    62,
                                                    900,
                                                    58}),
                         [](const auto& p) { return p.param.facts().library_base; });

TEST(Profiles, PimsaDiffersWhereItsBoardDoes) {
  const ProfileFacts p = pimsa_facts();
  EXPECT_EQ(p.gain_divisors, (std::vector<float>{1, 2, 4, 5, 8, 10, 16, 20}));
  EXPECT_EQ(p.single_channels, 8);
  EXPECT_EQ(p.single_channels_diff, 4);
  EXPECT_EQ(p.trigger_port, 1);
  EXPECT_EQ(p.trigger_mask, 0x0002);
  EXPECT_EQ(p.ad_full_scale_index_limit, 8);
  EXPECT_FALSE(p.has_multiscan);
  const ProfileFacts t = tavix_facts();
  EXPECT_EQ(t.trigger_port, 0);
  EXPECT_EQ(t.trigger_mask, 0x0200);
  EXPECT_EQ(t.gain_divisors, (std::vector<float>{1, 2, 4, 8}));
}

TEST(Profiles, OnlyLundraShiftsTheOutputCode) {
  EXPECT_EQ(lundra_facts().aout_code_shift, 4u);
  for (auto f : {tavix_facts, korvel_facts, pimsa_facts}) EXPECT_EQ(f().aout_code_shift, 0u);
}

TEST(Profiles, AcknowledgementThresholds) {
  EXPECT_EQ(tavix_facts().ack_firmware_above, -1);
  EXPECT_EQ(korvel_facts().ack_firmware_above, -1);
  EXPECT_EQ(lundra_facts().ack_firmware_above, 10);
  EXPECT_EQ(pimsa_facts().ack_firmware_above, 4);
}

}  // namespace
