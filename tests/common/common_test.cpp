// Status messages, board identity tables and event texts, as a caller of
// the lookups sees them.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include <vantrel/common/boards.h>
#include <vantrel/common/profiles.h>
#include <vantrel/common/events.h>
#include <vantrel/common/status_messages.h>

namespace {

using std::string;

// Texts are pinned byte for byte, so unusual spellings, the lower-case "erreur" of 213 and the
// space that ends 201 and 322 are part of what callers get. 418 and 419 are two codes with one
// text.
TEST(StatusMessage, RowsThatAreEasyToGetWrong) {
  struct Case {
    int32_t code;
    const char* text;
  };
  const Case cases[] = {
      {0, "Pas d'erreur"},
      {-35, "Avertissement : timeout sur transfert I/O"},
      {-1, "Avertissement : Retour touche escape"},
      {34, "Erreur : Eche d'initialisation du reseau ethernet"},
      {51, "Erreur : paramatre(s) invalide(s)"},
      {201, "Erreur : Probleme avec un Handle "},
      {213, "erreur : Fonction non developpee"},
      {300, "Erreur : Bug en rapport avec le reseau"},
      {322, "Erreur : levee par le thread ecouteur "},
      {418, "Erreur : aucun sample disponible pour ce NetElt"},
      {419, "Erreur : aucun sample disponible pour ce NetElt"},
      {700, "Erreur : Fichier de Configuration invalide"},
  };
  // Wrapping the result in a string makes this compare characters; two plain char pointers would
  // be compared by address.
  for (const Case& c : cases) EXPECT_EQ(string(vtl::status_message(c.code)), c.text) << c.code;
}

// Several codes sit right beside listed ones, such as 417 and 420 around 418 and 419, or 701 after
// 700, so a lookup that falls to a neighbouring row shows up here.
TEST(StatusMessage, UnlistedCodesGetTheDefaultText) {
  // 65501 is -35 read as unsigned 16 bits: the reason statuses are sign-extended.
  for (int32_t code : {7, 8, 417, 420, 701, -4, 65501, 99999, -99999, INT32_MIN, INT32_MAX})
    EXPECT_STREQ(vtl::status_message(code), "ERREUR Non Listee dans Vtltool.h") << code;
}

TEST(StatusMessage, WholeTableFollowsTheFamilyRules) {
  auto table = vtl::status_table();
  // The exact count means that adding or removing a row needs an edit here too.
  ASSERT_EQ(table.size(), 117u);
  std::set<int32_t> trailing;
  for (const vtl::StatusEntry& e : table) {
    const string m = e.message;
    // Must stop the test on an empty text, because m.back() below needs at least one character.
    ASSERT_FALSE(m.empty());
    // Two rows with the same code but different texts would fail here, since the lookup can return
    // only one of them.
    EXPECT_STREQ(vtl::status_message(e.code), e.message) << e.code;
    // The sign picks the prefix: -35 takes "Avertissement : ", 51 takes "Erreur : ", and 213 alone
    // is lower-case. Code 0 is skipped below, as "Pas d'erreur" has no prefix.
    const string prefix = e.code < 0      ? "Avertissement : "
                          : e.code == 213 ? "erreur : "
                                          : "Erreur : ";
    if (e.code != 0) {
      EXPECT_EQ(m.substr(0, prefix.size()), prefix) << e.code;
    }
    for (unsigned char ch : m) EXPECT_TRUE(ch >= 0x20 && ch < 0x80) << e.code;  // no accents
    EXPECT_EQ(m.find("  "), string::npos) << e.code;
    if (m.back() == ' ') trailing.insert(e.code);
  }
  EXPECT_EQ(trailing, (std::set<int32_t>{201, 322}));
}

TEST(BoardTables, ThisSystemsModels) {
  const std::map<int32_t, std::pair<string, string>> rows = {
      {91, {"Pimsa-M1", "pimsa.dll"}},
      {300, {"Tavix-M1", "tavix.dll"}},
      {512, {"Lundra-M1", "lundra.dll"}},
      {513, {"Korvel-M1", "korvel.dll"}},
  };
  for (const auto& [type, names] : rows) {
    EXPECT_EQ(vtl::board_display_name(type), names.first);
    EXPECT_EQ(vtl::board_library_name(type), names.second);
  }
}

TEST(BoardTables, UnknownTypes) {
  // 65536 + 300 would become 300, a listed type, if the lookup cut its argument to 16 bits.
  for (int32_t type : {0, -1, 999, 5, 301, 514, 65536 + 300, INT32_MIN, INT32_MAX}) {
    EXPECT_STREQ(vtl::board_display_name(type), "ID de carte INCONNU") << type;
    EXPECT_STREQ(vtl::board_library_name(type), "") << type;
  }
}

TEST(BoardTables, LibraryAssignment) {
  const std::set<int32_t> no_dll = {2,   69,  70,  71,  130, 150, 205, 400, 420, 440, 442, 472,
                                    480, 500, 501, 510, 511, 570, 601, 602, 603, 604, 605, 606};
  // The range's other boards; the family's own types are the profiles'.
  std::set<int32_t> known = {1,   2,   3,   4,   10,  18,  20,  25,  50,  60,  65,  69,  70,
                             71,  72,  75,  76,  77,  78,  80,  90,  93,  100, 101, 102, 110,
                             120, 130, 150, 151, 160, 161, 164, 165, 166, 167, 200, 205, 400,
                             410, 420, 440, 442, 450, 470, 472, 480, 500, 501, 510, 511, 520,
                             530, 550, 560, 570, 600, 601, 602, 603, 604, 605, 606, 700};
  // The 64 types above less the 24 without a library leave 40. Ten of those share three libraries,
  // so 30 + 3 = 33.
  const size_t other_libraries = 33;
  for (const vtl::ProfileDescription* p : vtl::kProfiles)
    EXPECT_TRUE(known.insert(p->board_type).second) << p->name << " takes a type of the range";
  const std::set<std::set<int32_t>> groups = {
      {100, 102}, {101, 120}, {160, 161, 164, 165, 166, 167}};

  std::set<int32_t> seen;
  std::set<string> display_names;
  std::map<string, std::set<int32_t>> by_library;
  for (const vtl::BoardEntry& e : vtl::board_table()) {
    seen.insert(e.type);
    const string name = vtl::board_display_name(e.type), lib = vtl::board_library_name(e.type);
    EXPECT_FALSE(name.empty()) << e.type;
    EXPECT_NE(name, vtl::kUnknownBoardName) << e.type;
    EXPECT_LE(name.size(), 29u) << e.type;
    EXPECT_LE(lib.size(), 79u) << e.type;
    // Also catches a type listed twice, which the set of seen types would hide: both rows look up
    // the same name.
    EXPECT_TRUE(display_names.insert(name).second) << "display name used twice: " << name;
    if (no_dll.count(e.type)) {
      // A known board without a library yields this marker, while an unknown type yields an empty
      // string.
      EXPECT_EQ(lib, "NO_DLL") << e.type;
    } else {
      // Guards the subtraction below, which would wrap around for a name shorter than four
      // characters.
      ASSERT_GT(lib.size(), 4u) << e.type;
      EXPECT_EQ(lib.substr(lib.size() - 4), ".dll") << e.type;
      by_library[lib].insert(e.type);
    }
  }
  EXPECT_EQ(seen, known);
  // A library serves one type, except the three sharing groups.
  size_t shared = 0;
  for (const auto& [lib, types] : by_library) {
    if (types.size() > 1) {
      // The whole set must match, so a group that gains or loses a member fails.
      EXPECT_TRUE(groups.count(types)) << lib;
      ++shared;
    }
  }
  // A group split into single-type libraries passes the loop unnoticed; this count catches it.
  EXPECT_EQ(shared, 3u);
  EXPECT_EQ(by_library.size(), other_libraries + vtl::kProfiles.size());
}

TEST(EventText, Lookups) {
  // The literal is split after \xE9 because a hex escape takes in every hex digit that follows,
  // and the next letter, c, is one.
  EXPECT_STREQ(vtl::event_text(1),
               "D\xE9part d'un d\xE9"
               "clencheur");
  EXPECT_STREQ(vtl::event_text(2),
               "Arr\xEAt d'un d\xE9"
               "clenchemeur");
  // 322 has a status text but no event text: the two tables are separate.
  for (int32_t code : {0, 3, 302, -1, 322}) EXPECT_STREQ(vtl::event_text(code), "") << code;
  size_t longest = 0;
  int32_t longest_code = 0;
  for (const vtl::EventEntry& e : vtl::event_table()) {
    // The strict comparison keeps the first of equally long texts, so table order decides a tie.
    if (std::strlen(e.text) > longest) {
      longest = std::strlen(e.text);
      longest_code = e.code;
    }
  }
  EXPECT_EQ(longest_code, 304);
  EXPECT_STREQ(vtl::event_text(304),
               "R\xE9"
               "ception d'un \xE9"
               "chantillon venant d'un \xE9"
               "l\xE9"
               "ment du r\xE9"
               "seau");
}

}  // namespace
