// The profiles side by side: the values a user sees through Get_Conf,
// Vtltool_rev and the check limits.
#include <gtest/gtest.h>

#include <vantrel/common/boards.h>
#include <vantrel/common/profiles.h>
#include <vantrel/driver.h>

#include "profile_facts.h"

// The map is a function-local static, built on the first call, so code in other source files can
// use it even during static initialisation, whatever order those files are initialised in. The
// reference returned stays valid for the rest of the run.
std::map<std::string, ProfileFacts>& profile_facts() {
  static std::map<std::string, ProfileFacts> all;
  return all;
}

namespace {

// Looks up with find() because operator[] would insert an empty entry for an unknown name and
// upset the size comparison in EveryDescriptionIsBuiltConsistently. An unknown name gives kNone,
// which is static so that the returned reference does not dangle.
const ProfileFacts& facts(const std::string& name) {
  static const ProfileFacts kNone{};
  auto it = profile_facts().find(name);
  return it == profile_facts().end() ? kNone : it->second;
}

// One model's values, written out as literals and not taken from the descriptions, so that a wrong
// edit in a description shows up as a difference.
struct Expected {
  const char* name;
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

// A failing row names its model instead of dumping its bytes.
void PrintTo(const Expected& e, std::ostream* os) { *os << e.name; }

class ProfileTable : public ::testing::TestWithParam<Expected> {};

TEST_P(ProfileTable, CarriesTheModelValues) {
  const Expected& e = GetParam();
  // Stops the row here when the build is absent. Otherwise facts() would hand back its empty
  // default and the expectations below would fail one by one, hiding the cause.
  ASSERT_EQ(profile_facts().count(e.name), 1u) << "no driver build of " << e.name;
  const ProfileFacts& f = facts(e.name);
  EXPECT_EQ(f.board_type, e.board_type);
  EXPECT_EQ(f.library_table_name, e.table_name);
  EXPECT_EQ(f.lock_name, "SEM_" + f.library_base);
  EXPECT_EQ(f.guid, e.guid);
  EXPECT_EQ(f.revision, e.revision);
  EXPECT_EQ(f.ad_resolution, e.ad_resolution);
  EXPECT_EQ(f.ad_channels, e.ad_channels);
  // EXPECT_FLOAT_EQ allows a few units in the last place, which suits values such as 4.096 that
  // have no exact binary form.
  EXPECT_FLOAT_EQ(f.ad_full_scale, e.ad_full_scale);
  EXPECT_EQ(f.gain_code_count, e.gain_codes);
  EXPECT_FLOAT_EQ(f.da_full_scale, e.da_full_scale);
  EXPECT_EQ(f.da_range_default, e.da_range);
  // Vector equality checks the number of ports and their order as well as the values: {0, 1} would
  // not pass for pimsa's {1, 0}.
  EXPECT_EQ(f.port_directions, e.ports);
  EXPECT_EQ(f.scan_min_frequency, e.scan_min);
  EXPECT_EQ(f.scan_max_aggregate, e.scan_max);
  EXPECT_EQ(f.aout_scan_min_rate, e.aout_scan_min);
  EXPECT_EQ(f.aout_scan_max_rate, e.aout_scan_max);
  EXPECT_EQ(vtl::driver::export_count(e.name), e.export_count);
}

// One row per description: a new profile without its row fails
// Profiles.EveryDescriptionHasItsModelRow.
const Expected kModels[] = {
    {.name = "tavix",
     .board_type = 300,
     .table_name = "tavix.dll",
     .guid = "{E2FA216A-9186-4110-83ED-E4EB506C108C}",
     .revision = 101,
     .ad_resolution = 16,
     .ad_channels = 16,
     .ad_full_scale = 10.0f,
     .gain_codes = 4,
     .da_full_scale = 5.0f,
     .da_range = 1,
     .ports = {3},
     .scan_min = 1,
     .scan_max = 250000,
     .aout_scan_min = 1,
     .aout_scan_max = 900,
     .export_count = 70},
    {.name = "korvel",
     .board_type = 513,
     .table_name = "korvel.dll",
     .guid = "{3F09C579-1BE3-4D6E-9343-D7789BBEBBBC}",
     .revision = 110,
     .ad_resolution = 16,
     .ad_channels = 16,
     .ad_full_scale = 10.0f,
     .gain_codes = 4,
     .da_full_scale = 5.0f,
     .da_range = 1,
     .ports = {3},
     .scan_min = 1,
     .scan_max = 250000,
     .aout_scan_min = 1,
     .aout_scan_max = 900,
     .export_count = 68},
    {.name = "lundra",
     .board_type = 512,
     .table_name = "lundra.dll",
     .guid = "{D47455D8-FD14-4092-95BF-ED5CE415704E}",
     .revision = 140,
     .ad_resolution = 12,
     .ad_channels = 16,
     .ad_full_scale = 10.0f,
     .gain_codes = 4,
     .da_full_scale = 5.0f,
     .da_range = 1,
     .ports = {3},
     .scan_min = 62,
     .scan_max = 100000,
     .aout_scan_min = 62,
     .aout_scan_max = 100000,
     .export_count = 60},
    {.name = "pimsa",
     .board_type = 91,
     .table_name = "pimsa.dll",
     .guid = "{6ECF6A18-E957-4D11-ACE0-53DE314E0181}",
     .revision = 120,
     .ad_resolution = 16,
     .ad_channels = 8,
     .ad_full_scale = 20.0f,
     .gain_codes = 8,
     .da_full_scale = 4.096f,
     .da_range = 0,
     .ports = {1, 0},
     .scan_min = 62,
     .scan_max = 10000,
     .aout_scan_min = 62,
     .aout_scan_max = 900,
     .export_count = 58},
};

// The lambda ends each test name with the model name in place of an index, as in
// AllModels/ProfileTable.CarriesTheModelValues/tavix. GoogleTest accepts only unique names made of
// letters, digits and underscores here.
INSTANTIATE_TEST_SUITE_P(AllModels, ProfileTable, ::testing::ValuesIn(kModels),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Profiles, EveryDescriptionHasItsModelRow) {
  std::vector<std::string> described, rows;
  for (const vtl::ProfileDescription* d : vtl::kProfiles) described.emplace_back(d->name);
  for (const Expected& e : kModels) rows.emplace_back(e.name);
  // Comparing whole vectors catches a missing row, an extra row and two rows in swapped order
  // alike.
  EXPECT_EQ(rows, described) << "kModels above: one row per description, in their order";
}

// What every description, present and future, must give its driver build.
TEST(Profiles, EveryDescriptionIsBuiltConsistently) {
  // Together with the count check in the loop, equal sizes mean that no build is registered under
  // a name without a description. Two descriptions sharing a name would also fail here, since the
  // map holds it once.
  EXPECT_EQ(profile_facts().size(), vtl::kProfiles.size());
  for (const vtl::ProfileDescription* d : vtl::kProfiles) {
    SCOPED_TRACE(d->name);
    ASSERT_EQ(profile_facts().count(d->name), 1u) << "no driver build";
    const ProfileFacts& f = facts(d->name);
    EXPECT_EQ(f.board_type, d->board_type);
    EXPECT_EQ(f.event_board_type, f.board_type);
    EXPECT_EQ(f.library_base, d->name);
    EXPECT_EQ(f.library_table_name, f.library_base + ".dll");
    EXPECT_EQ(f.lock_name, "SEM_" + f.library_base);
    EXPECT_EQ(f.guid, d->device_guid);
    EXPECT_EQ(f.gain_divisors.size(), size_t(f.gain_code_count));
    EXPECT_EQ(f.port_directions.size(), size_t(d->port_count));
    // Written as a product so that an odd channel count fails instead of being rounded away by an
    // integer division. For pimsa 4 * 2 gives 8.
    EXPECT_EQ(f.single_channels_diff * 2, f.single_channels);
    EXPECT_EQ(f.ad_full_scale_index_limit, uint16_t(f.ad_channels));
    // The configuration record takes both names from the identity tables.
    EXPECT_EQ(f.display_name, vtl::board_display_name(f.board_type));
    EXPECT_EQ(f.library_table_name, vtl::board_library_name(f.board_type));
    // The export count is the common set (58) plus the optional groups.
    using vtl::driver::exports;
    const std::string_view n = d->name;
    // Reads as an implication: a build that has Multifscan must also have Multiscan, while
    // Multiscan alone is allowed.
    EXPECT_TRUE(!exports(n, "Multifscan") || exports(n, "Multiscan"));
    // One symbol stands for its whole group and counts as 0 or 1. With all five groups tavix
    // reaches 58 + 2 + 3 + 3 + 2 + 2 = 70, lundra with only the Multiscan pair 60, and pimsa with
    // none 58. A new optional group needs its own term.
    EXPECT_EQ(58 + 2 * exports(n, "Capt_ReadEep") + 3 * exports(n, "Calibrage_An") +
                  3 * exports(n, "Ginit") + 2 * exports(n, "Multifscan") +
                  2 * exports(n, "Multiscan"),
              vtl::driver::export_count(n));
  }
}

TEST(Profiles, NamesAndTypesFindTheirDescription) {
  for (const vtl::ProfileDescription* d : vtl::kProfiles) {
    // Pointers are compared, so the lookup must return the entry of kProfiles itself and not an
    // equal copy. Two descriptions with the same name or board type would fail for one of them.
    EXPECT_EQ(vtl::find_profile(std::string_view(d->name)), d);
    EXPECT_EQ(vtl::find_profile(d->board_type), d);
  }
  // Near misses: tavix with a letter dropped, and one above its type 300. The lookup must match
  // exactly and answer null otherwise.
  EXPECT_EQ(vtl::find_profile(std::string_view("tavx")), nullptr);
  EXPECT_EQ(vtl::find_profile(uint16_t(301)), nullptr);
  const std::string choice = vtl::profile_choice();
  for (const vtl::ProfileDescription* d : vtl::kProfiles)
    EXPECT_NE(choice.find(d->name), std::string::npos) << choice;
  // The text must close with the last description in list order, " or pimsa" for the present rows,
  // so appending a profile moves the "or" to it.
  EXPECT_TRUE(choice.ends_with(std::string(" or ") + vtl::kProfiles.back()->name)) << choice;
}

TEST(Profiles, PimsaDiffersWhereItsBoardDoes) {
  const ProfileFacts& p = facts("pimsa");
  EXPECT_EQ(p.gain_divisors, (std::vector<float>{1, 2, 4, 5, 8, 10, 16, 20}));
  EXPECT_EQ(p.single_channels, 8);
  EXPECT_EQ(p.single_channels_diff, 4);
  EXPECT_EQ(p.trigger_port, 1);
  // Bit 1, on port 1, against bit 9 (0x0200) on port 0 for tavix below; port and mask have to
  // change together.
  EXPECT_EQ(p.trigger_mask, 0x0002);
  EXPECT_EQ(p.ad_full_scale_index_limit, 8);
  EXPECT_FALSE(vtl::driver::exports("pimsa", "Multiscan"));
  const ProfileFacts& t = facts("tavix");
  EXPECT_EQ(t.trigger_port, 0);
  EXPECT_EQ(t.trigger_mask, 0x0200);
  EXPECT_EQ(t.gain_divisors, (std::vector<float>{1, 2, 4, 8}));
}

TEST(Profiles, OnlyLundraShiftsTheOutputCode) {
  EXPECT_EQ(facts("lundra").aout_code_shift, 4u);
  for (auto n : {"tavix", "korvel", "pimsa"}) EXPECT_EQ(facts(n).aout_code_shift, 0u);
}

// The acknowledgement is read only when the firmware revision is strictly above this number:
// lundra at 10 stays silent, at 11 it is heard. With -1 every revision qualifies, since a revision
// byte is never negative.
TEST(Profiles, AcknowledgementThresholds) {
  EXPECT_EQ(facts("tavix").ack_firmware_above, -1);
  EXPECT_EQ(facts("korvel").ack_firmware_above, -1);
  EXPECT_EQ(facts("lundra").ack_firmware_above, 10);
  EXPECT_EQ(facts("pimsa").ack_firmware_above, 4);
}

}  // namespace
