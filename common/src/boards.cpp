// Display name and driver library file name of every board type of the
// range. Sorted by board type for binary search.
#include <vantrel/common/boards.h>
#include <vantrel/common/profiles.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>
#include <utility>

namespace vtl {
namespace {

// Builds one table of board types while compiling and answers lookups from it at run time. The
// list written out here is merged with the entries derived from kProfiles, sorted by type, then
// checked by two static assertions, so a bad entry stops the build. Both name lookups go through
// find_board, whose binary search relies on that order. The data is constant and static, so the
// lookups take no lock and need no setup call, and callers never free what they get.
constexpr const char* kNoLibrary = kNoLibraryName;

// Every other type of the range; the driver family's own types come from
// their profile descriptions.
constexpr BoardEntry kOtherBoards[] = {
    {1, "Orvak-C1", "orvakc1.dll"},       {2, "Orvak-C2", kNoLibrary},
    {3, "Orvak-C3", "orvakc3.dll"},       {4, "Orvak-C4", "orvakc4.dll"},
    {10, "Brenic-10", "brenic.dll"},      {18, "Calto-18", "calto18.dll"},
    {20, "Calto-20", "calto20.dll"},      {25, "Dumir-25", "dumir.dll"},
    {50, "Esqal-50", "esqal50.dll"},      {60, "Esqal-60", "esqal60.dll"},
    {65, "Fenra-65", "fenra.dll"},        {69, "Fenra-69", kNoLibrary},
    {70, "Gosti-70", kNoLibrary},         {71, "Gosti-71", kNoLibrary},
    {72, "Gosti-72", "gosti72.dll"},      {75, "Halvo-75", "halvo75.dll"},
    {76, "Halvo-76", "halvo76.dll"},      {77, "Halvo-77", "halvo77.dll"},
    {78, "Halvo-78", "halvo78.dll"},      {80, "Irrik-80", "irrik.dll"},
    {90, "Jumel-90", "jumel.dll"},        {93, "Jumel-93", "jumel93.dll"},
    {100, "Kastro-100", "kastro.dll"},    {101, "Lemvi-101", "lemvi.dll"},
    {102, "Kastro-102", "kastro.dll"},    {110, "Mirda-110", "mirda.dll"},
    {120, "Lemvi-120", "lemvi.dll"},      {130, "Nostel-130", kNoLibrary},
    {150, "Obrak-150", kNoLibrary},       {151, "Obrak-151", "obrak.dll"},
    {160, "Selvar-S0", "selvar.dll"},     {161, "Selvar-S1", "selvar.dll"},
    {164, "Selvar-S4", "selvar.dll"},     {165, "Selvar-S5", "selvar.dll"},
    {166, "Selvar-S6", "selvar.dll"},     {167, "Selvar-S7", "selvar.dll"},
    {200, "Quenta-200", "quenta.dll"},    {205, "Quenta-205", kNoLibrary},
    {400, "Rendel-400", kNoLibrary},      {410, "Rendel-410", "rendel.dll"},
    {420, "Rendel-420", kNoLibrary},      {440, "Sibor-440", kNoLibrary},
    {442, "Sibor-442", kNoLibrary},       {450, "Sibor-450", "sibor.dll"},
    {470, "Tundo-470", "tundo.dll"},      {472, "Tundo-472", kNoLibrary},
    {480, "Tundo-480", kNoLibrary},       {500, "Ulvane-500", kNoLibrary},
    {501, "Ulvane-501", kNoLibrary},      {510, "Ulvane-510", kNoLibrary},
    {511, "Ulvane-511", kNoLibrary},      {520, "Varnis-520", "varnis520.dll"},
    {530, "Varnis-530", "varnis530.dll"}, {550, "Wexa-550", "wexa550.dll"},
    {560, "Wexa-560", "wexa560.dll"},     {570, "Wexa-570", kNoLibrary},
    {600, "Yoren-600", "yoren.dll"},      {601, "Yoren-601", kNoLibrary},
    {602, "Yoren-602", kNoLibrary},       {603, "Yoren-603", kNoLibrary},
    {604, "Yoren-604", kNoLibrary},       {605, "Yoren-605", kNoLibrary},
    {606, "Yoren-606", kNoLibrary},       {700, "Zelmo-700", "zelmo.dll"},
};

// "tavix.dll": a profile's name in the table, kept in static storage.
struct TableName {
  // Holds the profile name, ".dll" and a closing zero, so a name may have at most 27 characters; a
  // longer one fails to compile.
  std::array<char, 32> chars{};
};
// Must be a static object of its own: kBoardTable keeps pointers into these arrays, and a
// constexpr table cannot point at temporary storage.
constexpr auto kProfileTableNames = [] {
  // The braces zero every array, which is what terminates each name: "tavix.dll" fills chars 0 to
  // 8 and char 9 stays zero.
  std::array<TableName, kProfiles.size()> out{};
  for (size_t i = 0; i < kProfiles.size(); ++i) {
    const std::string_view name = kProfiles[i]->name;
    size_t n = 0;
    for (char c : name) out[i].chars[n++] = c;
    for (char c : std::string_view(".dll")) out[i].chars[n++] = c;
  }
  return out;
}();

constexpr auto kBoardTable = [] {
  // Sized as the sum of both sources, so the two loops below fill every slot exactly once.
  std::array<BoardEntry, std::size(kOtherBoards) + kProfiles.size()> t{};
  size_t n = 0;
  // The list above may be in any order, since the insertion sort below puts the merged entries in
  // place.
  for (const BoardEntry& e : kOtherBoards) t[n++] = e;
  for (size_t i = 0; i < kProfiles.size(); ++i)
    t[n++] = {kProfiles[i]->board_type, kProfiles[i]->display_name,
              kProfileTableNames[i].chars.data()};
  // Sorted by type, for the binary search below.
  for (size_t i = 1; i < t.size(); ++i)
    for (size_t j = i; j > 0 && t[j].type < t[j - 1].type; --j) std::swap(t[j], t[j - 1]);
  return t;
}();

static_assert(std::all_of(kBoardTable.begin(), kBoardTable.end(),
                          [](const BoardEntry& e) {
                            return std::string_view(e.display_name).size() <= kDisplayNameMax &&
                                   std::string_view(e.library_name).size() <= kLibraryNameMax;
                          }),
              "a name is longer than the configuration record holds");
// Looking at neighbours is enough because equal types are adjacent once sorted. This also catches
// a type repeated within the list above or shared by two profiles.
static_assert(std::adjacent_find(kBoardTable.begin(), kBoardTable.end(),
                                 [](const BoardEntry& a, const BoardEntry& b) {
                                   return a.type == b.type;
                                 }) == kBoardTable.end(),
              "a profile's board type is also an other board's");

const BoardEntry* find_board(int32_t type) {
  // Finds the first entry whose type is not below the one asked for. If 18 and 20 are neighbours,
  // asking for 19 stops at 20, and the comparison below turns that into null.
  auto it = std::lower_bound(kBoardTable.begin(), kBoardTable.end(), type,
                             [](const BoardEntry& e, int32_t t) { return e.type < t; });
  // The end test must come first, as a type above the largest one leaves nothing to dereference.
  return (it == kBoardTable.end() || it->type != type) ? nullptr : &*it;
}

}  // namespace

const char* board_display_name(int32_t type) {
  const BoardEntry* e = find_board(type);
  return e ? e->display_name : kUnknownBoardName;
}

// A listed type marked kNoLibrary, such as 2, returns kNoLibraryName, while an unlisted type
// returns an empty string; neither case gives null.
const char* board_library_name(int32_t type) {
  const BoardEntry* e = find_board(type);
  return e ? e->library_name : "";
}

// The view covers the merged table in ascending type order, profile boards included, and stays
// valid for the whole program.
std::span<const BoardEntry> board_table() { return kBoardTable; }

}  // namespace vtl
