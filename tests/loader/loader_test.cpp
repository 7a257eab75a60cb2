// libvantrel against fake driver libraries: binding, candidate order, the
// one-time reset, the Scilab-facing calls and the scicos blocks.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include <vantrel/platform/platform.h>
#include <vantrel/vantrel.h>

#include "loader_fixture.h"
#include "scicos_block.h"

namespace {

// The types of libvantrel's exports, from its header.
using IntFn = decltype(&P_Init);
using InitFn = decltype(&Vtl_Init_Functions_Pointers);
using AInfFn = decltype(&vtl_AInf);
using AInfScanFn = decltype(&vtl_AInf_Scan);
using AOutfFn = decltype(&vtl_AOutf);
using AOutfScanFn = decltype(&vtl_AOutf_Scan);
using DInFn = decltype(&vtl_DIn);
using BInFn = decltype(&vtl_BIn);
using DOutFn = decltype(&vtl_DOut);
using BOutFn = decltype(&vtl_BOut);
using TestParamFn = decltype(&vtl_TestParam);
using TextFn = decltype(&Vtl_GetErrorString);
using BlockFn = void (*)(vtl::scicos::Block*, int);

// What a test records from Coserror (the test binary exports it, so the
// weak reference of libvantrel binds to it as it would to scicos's).
std::vector<std::string> g_coserrors;

}  // namespace

// Defined outside the unnamed namespace because it needs external linkage to be exported. It
// records the formatted text, cut to 511 characters by the buffer, so tests compare what a user
// would read rather than the format string.
VTEST_EXPORT void Coserror(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_coserrors.emplace_back(buf);
}

namespace {

// Starts with an empty driver folder; each test puts in the libraries it needs before load().
class Binding : public LoaderTree {};

TEST_F(Binding, NoDriverLibraryLeavesEveryCallAt101) {
  // No driver was put in. The arguments below are all in range and the pointers valid, so 101 can
  // only come from the missing binding, not from an argument check.
  load();
  EXPECT_EQ(fn<IntFn>("P_Init")(), 1);
  float v = 0;
  int i = 0;
  uint16_t gains[16] = {};
  float buf[4] = {};
  EXPECT_EQ(fn<AInfFn>("vtl_AInf")(0, 0, 0, &v), 101);
  EXPECT_EQ(fn<AInfScanFn>("vtl_AInf_Scan")(0, 1, gains, buf, 100, 1), 101);
  EXPECT_EQ(fn<AOutfFn>("vtl_AOutf")(0, 0, 1.0f), 101);
  EXPECT_EQ(fn<AOutfScanFn>("vtl_AOutf_Scan")(0, 1, buf, 1, 100), 101);
  EXPECT_EQ(fn<DInFn>("vtl_DIn")(0, 0, &i), 101);
  EXPECT_EQ(fn<BInFn>("vtl_BIn")(0, 0, 0, &i), 101);
  EXPECT_EQ(fn<DOutFn>("vtl_DOut")(0, 0, 0), 101);
  EXPECT_EQ(fn<BOutFn>("vtl_BOut")(0, 0, 0, 0), 101);
  EXPECT_EQ(fn<TestParamFn>("vtl_TestParam")(0, 0, 0), 101);
  // Reinit returns a failed initialisation as a negative number: P_Init's 1 becomes -1 here. A
  // positive result is a board count.
  EXPECT_EQ(fn<IntFn>("vtl_Reinit")(), -1);
  EXPECT_STREQ(fn<TextFn>("vtl_get_Error_String")(101),
               "Erreur : Echec de l'initialisation de la DLL");
}

// One set of board counts and the binding it must lead to. bound_type is 0 or a key of the test's
// files map, as it is compared with those keys and also printed into the expected Ainf line.
struct OrderCase {
  const char* name;
  int boards_91, boards_512, boards_300;
  int bound_type;                  // 0: none
  std::vector<std::string> loads;  // libraries loaded, in order
};

// GoogleTest finds this by argument type; without it a failing case would be printed as raw bytes.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class CandidateOrder : public LoaderTree, public ::testing::WithParamInterface<OrderCase> {};

// The same fake goes in under four names and answers per type by the file it was loaded from.
// Counts must be set before load(), because binding asks for them there.
TEST_P(CandidateOrder, BindsTheFirstLibraryThatReportsBoards) {
  const OrderCase& c = GetParam();
  put_driver("full", VTL_DRIVER_FILE(pimsa));
  put_driver("full", VTL_DRIVER_FILE(lundra));
  put_driver("full", VTL_DRIVER_FILE(tavix));
  put_driver("full", VTL_DRIVER_FILE(korvel));
  boards(91, c.boards_91);
  boards(512, c.boards_512);
  boards(300, c.boards_300);
  boards(513, 5);  // korvel is never a candidate
  load();
  // Compares the whole list, so an extra load fails as well as a wrong order. Lines that begin
  // with "unload " do not match, as the prefix is tested at the start of the line.
  EXPECT_EQ(log_of("load "), c.loads);
  float v = 0;
  const int s = fn<AInfFn>("vtl_AInf")(0, 1, 0, &v);
  if (c.bound_type == 0) {
    EXPECT_EQ(s, 101);
    EXPECT_EQ(fn<IntFn>("P_Init")(), 1);
  } else {
    EXPECT_EQ(s, 0);
    // The board moves from first to last on the way to the driver: vtl_AInf(0, 1, 0) arrives as
    // channel 1, gain 0, mode 0, reserved 0, then the type and board 0.
    EXPECT_EQ(log_of("Ainf("),
              std::vector<std::string>{"Ainf(1,0,0,0," + std::to_string(c.bound_type) + ",0)"});
  }
  // Libraries that reported no board were released.
  const std::map<int, std::string> files = {
      {91, VTL_DRIVER_FILE(pimsa)}, {512, VTL_DRIVER_FILE(lundra)}, {300, VTL_DRIVER_FILE(tavix)}};
  // With bound_type 0 no key matches, so all three must be out of the process. A candidate that
  // was never tried passes the same check: in PimsaWins that holds for lundra and tavix.
  for (const auto& [type, file] : files)
    EXPECT_EQ(driver_loaded(file), type == c.bound_type) << file;
  EXPECT_FALSE(driver_loaded(VTL_DRIVER_FILE(korvel)));
}

// The last argument turns each case's name into part of the test name, so names must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Loader, CandidateOrder,
    ::testing::Values(OrderCase{"OnlyTavixBoards",
                                0,
                                0,
                                2,
                                300,
                                {"load " VTL_DRIVER_FILE(pimsa), "load " VTL_DRIVER_FILE(lundra),
                                 "load " VTL_DRIVER_FILE(tavix)}},
                      OrderCase{"PimsaWins", 1, 0, 2, 91, {"load " VTL_DRIVER_FILE(pimsa)}},
                      OrderCase{"LundraBeforeTavix",
                                0,
                                3,
                                2,
                                512,
                                {"load " VTL_DRIVER_FILE(pimsa), "load " VTL_DRIVER_FILE(lundra)}},
                      OrderCase{"NoBoards",
                                0,
                                0,
                                0,
                                0,
                                {"load " VTL_DRIVER_FILE(pimsa), "load " VTL_DRIVER_FILE(lundra),
                                 "load " VTL_DRIVER_FILE(tavix)}}),
    [](const auto& p) { return std::string(p.param.name); });

// status is written as a positive number; the test expects it negated from vtl_Reinit. kept tells
// whether the broken library is still loaded after the failure.
struct InitCase {
  const char* name;
  const char* variant;  // fake put in as the pimsa library; a full tavix with boards follows
  int status;
  bool kept;  // the pimsa fake stays loaded
};

void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

class InitStatus : public LoaderTree, public ::testing::WithParamInterface<InitCase> {};

// Both libraries have a board, so tavix would be bound if the search went on past the broken pimsa
// fake.
TEST_P(InitStatus, StopsAtTheFirstBrokenLibrary) {
  const InitCase& c = GetParam();
  put_driver(c.variant, VTL_DRIVER_FILE(pimsa));
  put_driver("full", VTL_DRIVER_FILE(tavix));
  boards(91, 1);
  boards(300, 1);
  load();
  EXPECT_EQ(fn<IntFn>("vtl_Reinit")(), -c.status);
  EXPECT_EQ(driver_loaded(VTL_DRIVER_FILE(pimsa)), c.kept);
  // The log has not been cleared, so this covers the attempt made during load() as well as the one
  // by vtl_Reinit.
  EXPECT_TRUE(log_of("load " VTL_DRIVER_FILE(tavix)).empty()) << "later candidates are not tried";
  float v = 0;
  EXPECT_EQ(fn<AInfFn>("vtl_AInf")(0, 0, 0, &v), 101);
  EXPECT_TRUE(log_of("Reset_carte").empty());
}

// The three rows that answer 101 have no Reset_carte to bind, and their library is released. A
// library without Get_Nb_Cartes fails differently: 213, and it stays loaded.
INSTANTIATE_TEST_SUITE_P(Loader, InitStatus,
                         ::testing::Values(InitCase{"OnlyGetNbCartes", "only_nb", 101, false},
                                           InitCase{"NoResetCarte", "no_reset", 101, false},
                                           InitCase{"NoMatchingExport", "no_match", 101, false},
                                           InitCase{"NoGetNbCartes", "no_nb", 213, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// A candidate that is absent or does not load is passed over: the next one
// with boards is bound. (A library that cannot load: an unresolved symbol on
// Linux; on Windows a DLL whose attach refuses.)
class MissingCandidate : public LoaderTree, public ::testing::WithParamInterface<const char*> {};

TEST_P(MissingCandidate, NextOneWithBoardsIsBound) {
  // Comparing with a std::string compares the text; two const char* would compare addresses.
  if (GetParam() != std::string("Absent")) put_driver("refuses", VTL_DRIVER_FILE(pimsa));
  put_driver("full", VTL_DRIVER_FILE(tavix));
  // One board for type 91 would make pimsa win if it did load, so the binding to 300 shows that it
  // was passed over.
  boards(91, 1);
  boards(300, 1);
  load();
  float v = 0;
  EXPECT_EQ(fn<AInfFn>("vtl_AInf")(0, 1, 0, &v), 0);
  EXPECT_EQ(log_of("Ainf("), std::vector<std::string>{"Ainf(1,0,0,0,300,0)"});
  // The refused library was not even asked for its boards.
  EXPECT_TRUE(log_of("Get_Nb_Cartes(91)").empty());
  EXPECT_FALSE(driver_loaded(VTL_DRIVER_FILE(pimsa)));
}

// Each string is both the switch read by the test body and the test's name.
INSTANTIATE_TEST_SUITE_P(Loader, MissingCandidate, ::testing::Values("Absent", "RefusesToLoad"),
                         [](const auto& p) { return std::string(p.param); });

TEST_F(Binding, DecoratedNamesFillTheirSlotsOnly) {
  // Exports "_Ain", "_Ainfscan", "?Aoutf" and _Z13USB_ResetPorttt; no Ainf. (The
  // linker gives "@" a meaning of its own; decorations with it are checked
  // in export_match_test.)
  put_driver("decorated", VTL_DRIVER_FILE(tavix));
  boards(300, 1);
  load();
  float v = 0;
  // 213 rather than 101: the library is bound, and only this one slot is empty.
  EXPECT_EQ(fn<AInfFn>("vtl_AInf")(0, 0, 0, &v), 213) << "neither Ain nor Ainfscan fills Ainf";
  uint16_t gains[16] = {};
  float buf[2] = {};
  EXPECT_EQ(fn<AInfScanFn>("vtl_AInf_Scan")(0, 2, gains, buf, 100, 1), 0);
  EXPECT_EQ(fn<AOutfFn>("vtl_AOutf")(0, 1, 2.5f), 0);
  // The fake logs volts as whole thousandths, so 2.5 appears as 2500, followed by channel 1, mode
  // 0, reserved 0, type 300 and board 0.
  EXPECT_EQ(log_of("Aoutf("), std::vector<std::string>{"Aoutf(2500,1,0,0,300,0)"});

  // The mangled maintenance export counts for the USB table, not the main one.
  const std::string path = (third_party() / VTL_DRIVER_FILE(tavix)).string();
  auto lib = vplat::load_module(path);
  ASSERT_TRUE(lib);
  const auto names = lib->export_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "_Z13USB_ResetPorttt"), names.end());
  void* token = lib.get();
  // The same path is given twice: with a handle the USB export fills a slot and the answer is 1,
  // while a null handle gives 0 whatever the path names.
  EXPECT_EQ(fn<InitFn>("Vtl_Init_Functions_Pointers__USB")(token, path.c_str()), 1);
  EXPECT_EQ(fn<InitFn>("Vtl_Init_Functions_Pointers__USB")(nullptr, path.c_str()), 0);
  lib->release();
}

// The return value tells whether any export matched a slot. The only_nb fake has Get_Nb_Cartes,
// which is enough for 1; the no_match fake exports only a marker and gives 0.
TEST_F(Binding, ApplicationBindsALibraryItLoaded) {
  put_driver("only_nb", VTL_DRIVER_FILE(tavix));
  put_driver("no_match", VTL_DRIVER_FILE(korvel));
  load();
  auto init = fn<InitFn>("Vtl_Init_Functions_Pointers");
  for (const char* file : {VTL_DRIVER_FILE(tavix), VTL_DRIVER_FILE(korvel)}) {
    const std::string path = (third_party() / file).string();
    void* h = vtest::open_library(path);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(init(h, path.c_str()), std::string(file) == VTL_DRIVER_FILE(tavix) ? 1 : 0) << file;
    // A null handle gives 0 even though the path names a library that is loaded at this moment.
    EXPECT_EQ(init(nullptr, path.c_str()), 0);
    vtest::close_library(h);
  }
}

TEST_F(Binding, ApplicationLibraryIsFoundByPathAndNotKept) {
  put_driver("full", VTL_DRIVER_FILE(tavix));
  put_driver("full", VTL_DRIVER_FILE(korvel));
  boards(300, 1);
  load();
  auto init = fn<InitFn>("Vtl_Init_Functions_Pointers");
  const std::string korvel = (third_party() / VTL_DRIVER_FILE(korvel)).string();
  const std::string tavix = (third_party() / VTL_DRIVER_FILE(tavix)).string();
  // The address of a local is non-null but no library handle, so the answer has to come from
  // looking the path up among the loaded libraries.
  int token = 0;
  EXPECT_EQ(init(&token, korvel.c_str()), 0) << "a library nobody loaded is not loaded for it";
  EXPECT_FALSE(driver_loaded(VTL_DRIVER_FILE(korvel)));

  void* h = vtest::open_library(korvel);
  ASSERT_NE(h, nullptr);
  // Binding takes no hold on the library: after the single close below it is gone from the
  // process. The application must therefore keep its handle for as long as it wants to use these
  // slots.
  EXPECT_EQ(init(h, korvel.c_str()), 1);
  vtest::close_library(h);
  EXPECT_FALSE(driver_loaded(VTL_DRIVER_FILE(korvel))) << "closed by its owner, it unloads";

  // The bound library itself, bound again by the application: once the
  // application closes it, vtl_Reinit unloads and loads it afresh.
  h = vtest::open_library(tavix);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(init(h, tavix.c_str()), 1);
  vtest::close_library(h);
  // Drops the line logged when load() first bound tavix, so that the counts below are those of
  // vtl_Reinit alone: one unload and one load.
  clear_log();
  EXPECT_EQ(fn<IntFn>("vtl_Reinit")(), 1);
  EXPECT_EQ(log_of("unload " VTL_DRIVER_FILE(tavix)).size(), 1u);
  EXPECT_EQ(log_of("load " VTL_DRIVER_FILE(tavix)).size(), 1u);
  float v = 0;
  EXPECT_EQ(fn<AInfFn>("vtl_AInf")(0, 1, 0, &v), 0);
}

TEST_F(Binding, CallsThroughSlotsTheApplicationLeftEmptyAnswer213) {
  // Bound at load, then rebound by the application before the first board
  // call: to a library without Reset_carte, or to nothing.
  put_driver("full", VTL_DRIVER_FILE(tavix));
  put_driver("no_reset", VTL_DRIVER_FILE(korvel));
  boards(300, 2);
  load();
  auto init = fn<InitFn>("Vtl_Init_Functions_Pointers");
  const std::string korvel = (third_party() / VTL_DRIVER_FILE(korvel)).string();
  float v = 0, buf[4] = {};
  int i = 0;
  uint16_t gains[16] = {};
  // Every call uses board 0 and arguments in range, so 213 can only mean an empty slot. The
  // lambdas capture v, i, buf and gains by reference, and these outlive the list.
  const std::vector<std::pair<const char*, std::function<int()>>> calls = {
      {"vtl_AInf", [&] { return call<AInfFn>("vtl_AInf", 0, 0, 0, &v); }},
      {"vtl_AInf_Scan",
       [&] { return call<AInfScanFn>("vtl_AInf_Scan", 0, 1, gains, buf, 100, 1); }},
      {"vtl_AOutf", [&] { return call<AOutfFn>("vtl_AOutf", 0, 0, 1.0f); }},
      {"vtl_AOutf_Scan", [&] { return call<AOutfScanFn>("vtl_AOutf_Scan", 0, 1, buf, 1, 100); }},
      {"vtl_DIn", [&] { return call<DInFn>("vtl_DIn", 0, 0, &i); }},
      {"vtl_BIn", [&] { return call<BInFn>("vtl_BIn", 0, 0, 0, &i); }},
      {"vtl_DOut", [&] { return call<DOutFn>("vtl_DOut", 0, 0, 0); }},
      {"vtl_BOut", [&] { return call<BOutFn>("vtl_BOut", 0, 0, 0, 0); }},
      {"vtl_TestParam 0", [&] { return call<TestParamFn>("vtl_TestParam", 0, 0, 0); }},
      {"vtl_TestParam 1", [&] { return call<TestParamFn>("vtl_TestParam", 0, 0, 1); }},
  };
  // Stays open for both rounds: the first fills slots from korvel, and as binding holds no
  // reference, closing it early would leave them pointing into an unloaded library.
  void* h = vtest::open_library(korvel);
  ASSERT_NE(h, nullptr);
  // In the first round korvel has the board functions but no Reset_carte, so the one-time reset
  // before the first call cannot run and each call stops there with 213. In the second round init
  // returns 0 and leaves every slot empty, with the same answer.
  for (void* module : {h, static_cast<void*>(nullptr)}) {
    EXPECT_EQ(init(module, korvel.c_str()), module ? 1 : 0);
    clear_log();
    for (const auto& [name, call] : calls)
      EXPECT_EQ(call(), 213) << name << (module ? " (no Reset_carte)" : " (no library)");
    // An empty log also rules out partial work, such as a Dinit sent before the call gave up.
    EXPECT_TRUE(log().empty()) << "nothing reached either library";
  }
  vtest::close_library(h);
}

TEST_F(Binding, PathTooLongForTheBufferFailsEachCandidateCleanly) {
  put_driver("full", VTL_DRIVER_FILE(tavix));
  boards(300, 1);
  // Folder + "../../thirdParty/<platform>/" + the driver's file name passes 500 bytes;
  // the parent folders are made so the long path would resolve.
  fs::path sub = "a";
  while ((root_ / sub).string().size() < 470) sub /= std::string(40, 'x');
  fs::create_directories(root_ / sub / "thirdParty");
  load(sub / "b");
  fs::create_directories(root_ / sub / "thirdParty" / VANTREL_TEST_PLATFORM);
  fs::copy_file(fake("full"),
                root_ / sub / "thirdParty" / VANTREL_TEST_PLATFORM / VTL_DRIVER_FILE(tavix));
  EXPECT_EQ(fn<IntFn>("P_Init")(), 1);
  EXPECT_TRUE(log_of("load ").empty());
}

// Three boards of type 300 behind a full fake, put in but not yet loaded. The fake reads its
// FAKE_*_STATUS values on each call, so a test may set them before or after load().
class Calls : public LoaderTree {
 protected:
  void SetUp() override {
    LoaderTree::SetUp();
    put_driver("full", VTL_DRIVER_FILE(tavix));
    boards(300, 3);
  }
  // Loads and makes the first call, so that the one-time reset is behind us.
  void ready() {
    load();
    // Kind 1 is answered from Get_Conf, whose fake has no status to set. Tests can therefore make
    // Ainf or Dinit fail before ready() and this call still returns 0.
    EXPECT_EQ(fn<TestParamFn>("vtl_TestParam")(0, 0, 1), 0);
    // Removes the load, board count and reset lines, so tests can compare the whole log with the
    // calls they make.
    clear_log();
  }
};

TEST_F(Calls, FirstCallResetsEveryBoardOnceAndAgainAfterReinit) {
  load();
  float v = 0;
  auto ainf = fn<AInfFn>("vtl_AInf");
  EXPECT_EQ(ainf(0, 2, 1, &v), 0);
  // The fake returns channel + gain / 4, so channel 2 with gain 1 reads 2 + 0.25 = 2.25. The value
  // shows that both arguments arrived in their places.
  EXPECT_FLOAT_EQ(v, 2.25f);
  // All three boards are reset, in order, although the call addresses only board 0.
  const std::vector<std::string> resets = {"Reset_carte(0,0,300,0)", "Reset_carte(0,0,300,1)",
                                           "Reset_carte(0,0,300,2)"};
  EXPECT_EQ(log_of("Reset_carte"), resets);
  // The reset comes before the call's own work.
  const auto all = log();
  // If the last reset were missing, find would return end() and the comparison would fail, so this
  // checks presence as well as order.
  EXPECT_LT(std::find(all.begin(), all.end(), resets.back()),
            std::find(all.begin(), all.end(), "Ainf(2,1,0,0,300,0)"));
  clear_log();
  EXPECT_EQ(ainf(1, 0, 0, &v), 0);
  EXPECT_TRUE(log_of("Reset_carte").empty());
  // Returns the three boards counted by the fresh load. The reset is armed again but not run.
  EXPECT_EQ(fn<IntFn>("vtl_Reinit")(), 3);
  EXPECT_TRUE(log_of("Reset_carte").empty()) << "the reset waits for the next board call";
  EXPECT_EQ(ainf(0, 0, 0, &v), 0);
  EXPECT_EQ(log_of("Reset_carte"), resets);
}

TEST_F(Calls, ResetErrorsAreIgnored) {
  vtest::set_env("FAKE_RESET_STATUS", "4");
  load();
  float v = 0;
  EXPECT_EQ(fn<AInfFn>("vtl_AInf")(0, 0, 0, &v), 0);
  // All three boards are still reset although the first one already answered 4, and that status
  // does not show in the read's result.
  EXPECT_EQ(log_of("Reset_carte").size(), 3u);
}

TEST_F(Calls, DriverWarningsArriveSignExtended) {
  vtest::set_env("FAKE_AINF_STATUS", "-35");
  ready();
  float v = 0;
  // The driver returns 16 bits. Widened without its sign, -35 would arrive as 65501.
  EXPECT_EQ(fn<AInfFn>("vtl_AInf")(0, 0, 0, &v), -35);
}

TEST_F(Calls, DigitalOutputsAreWrittenInverted) {
  ready();
  auto dout = fn<DOutFn>("vtl_DOut");
  // 65536 needs a 17th bit; cut to 16 bits it would be written as 0, so it is refused with 51
  // instead.
  EXPECT_EQ(dout(0, 0, 65536), 51);
  EXPECT_TRUE(log().empty()) << "nothing reaches the driver";
  // The sent value is 65535 minus the low 16 bits of the input: 0x00F0 is 240 and goes out as
  // 65295. -1 is accepted and counts as all bits set, the same as 65535.
  struct Case {
    int value;
    const char* sent;
  } cases[] = {{0, "Dout(65535,0,0,300,1)"},
               {0x00F0, "Dout(65295,0,0,300,1)"},
               {65535, "Dout(0,0,0,300,1)"},
               {-1, "Dout(0,0,0,300,1)"}};
  for (const Case& c : cases) {
    clear_log();
    EXPECT_EQ(dout(1, 0, c.value), 0);
    // The whole log is compared, so Dinit must come first, with direction 255 for output; inputs
    // use 0.
    EXPECT_EQ(log(), (std::vector<std::string>{"Dinit(0,255,0,300,1)", c.sent})) << c.value;
  }
  auto bout = fn<BOutFn>("vtl_BOut");
  // Any level other than 0, negative ones included, means on and is sent as 0. Only level 0 is
  // sent as 1.
  for (auto [level, sent] : {std::pair{0, 1}, {1, 0}, {7, 0}, {-1, 0}}) {
    clear_log();
    EXPECT_EQ(bout(2, 0, 5, level), 0);
    EXPECT_EQ(log_of("BOut("),
              std::vector<std::string>{"BOut(" + std::to_string(sent) + ",5,0,0,300,2)"})
        << level;
  }
}

TEST_F(Calls, DigitalInputs) {
  ready();
  // Starts with all bits set, so a write that filled only the low half of the int would show.
  int value = -1;
  EXPECT_EQ(fn<DInFn>("vtl_DIn")(1, 0, &value), 0);
  // 0xFEDC has its top bit set; read as a signed 16-bit number it would come back as -292.
  EXPECT_EQ(value, 0xFEDC) << "zero-extended";
  EXPECT_EQ(log(), (std::vector<std::string>{"Dinit(0,0,0,300,1)", "Din(0,0,300,1)"}));
  EXPECT_EQ(fn<BInFn>("vtl_BIn")(0, 0, 3, &value), 0);
  EXPECT_EQ(value, 1);
  vtest::set_env("FAKE_BIN_STATUS", "55");
  value = 7;
  EXPECT_EQ(fn<BInFn>("vtl_BIn")(0, 0, 8, &value), 55);
  EXPECT_EQ(value, 7) << "a failed read leaves the value alone";
}

// Each digital call sets the port's direction first. When that fails, the driver's own status, 62,
// comes back and the read or write is not attempted.
TEST_F(Calls, FailingDinitStopsTheDigitalCall) {
  vtest::set_env("FAKE_DINIT_STATUS", "62");
  ready();
  int value = 0;
  EXPECT_EQ(fn<DInFn>("vtl_DIn")(0, 0, &value), 62);
  EXPECT_EQ(fn<DOutFn>("vtl_DOut")(0, 0, 1), 62);
  EXPECT_EQ(fn<BOutFn>("vtl_BOut")(0, 0, 1, 1), 62);
  EXPECT_TRUE(log_of("Din(").empty());
  EXPECT_TRUE(log_of("Dout(").empty());
  EXPECT_TRUE(log_of("BOut(").empty());
}

TEST_F(Calls, MissingDinitOrGetConfIs213) {
  // Replaces the full fake from SetUp and must come before load(). ready() cannot be used here,
  // since it expects the kind 1 check to succeed and that needs Get_Conf.
  put_driver("no_dinit_getconf", VTL_DRIVER_FILE(tavix));
  load();
  int value = 0;
  EXPECT_EQ(fn<DInFn>("vtl_DIn")(0, 0, &value), 213);
  EXPECT_EQ(fn<BOutFn>("vtl_BOut")(0, 0, 1, 1), 213);
  EXPECT_EQ(fn<TestParamFn>("vtl_TestParam")(0, 0, 1), 213);
  EXPECT_EQ(fn<TestParamFn>("vtl_TestParam")(0, 0, 0), 0) << "kind 0 needs only GetInfo_Reseau";
  EXPECT_TRUE(log_of("Din(").empty());
}

TEST_F(Calls, TestParamKinds) {
  ready();
  auto test = fn<TestParamFn>("vtl_TestParam");
  // The fake's record: 16 analog inputs, 2 analog outputs, 1 digital port.
  struct Case {
    int number, kind, status;
  } cases[] = {{15, 1, 0}, {16, 1, 5}, {-1, 1, 0}, {1, 2, 0},  {2, 2, 5},  {0, 3, 0},
               {1, 3, 5},  {0, 4, 0},  {1, 4, 5},  {0, 5, 51}, {0, 9, 51}, {0, -1, 51}};
  for (const Case& c : cases)
    EXPECT_EQ(test(0, c.number, c.kind), c.status) << c.number << "," << c.kind;
  clear_log();
  vtest::set_env("FAKE_INFO_STATUS", "-35");
  // Kind 0 ignores the number, here 99, and passes the driver's status through. The log shows that
  // GetInfo_Reseau is the only driver call it makes.
  EXPECT_EQ(test(2, 99, 0), -35);
  EXPECT_EQ(log(), std::vector<std::string>{"GetInfo_Reseau(0,300,2)"});
}

TEST_F(Calls, ScansFixTheDriverArguments) {
  ready();
  uint16_t gains[16] = {3, 2, 1, 0};
  float buf[8] = {};
  EXPECT_EQ(fn<AInfScanFn>("vtl_AInf_Scan")(1, 4, gains, buf, 1000, 2), 0);
  // Reading the line: offset 0, first channel 0, row length 4, count 4, first and last gain 3 and
  // 0, 2 scans, frequency 1000, mode 16, priority 0, type 300, board 1.
  EXPECT_EQ(log(), std::vector<std::string>{"Ainfscan(0,0,4,4,3,0,2,1000,16,0,300,1)"});
  // Two scans of four channels fill eight floats with their own index, so the last slot proves the
  // full length was asked for.
  EXPECT_FLOAT_EQ(buf[7], 7.0f);
  clear_log();
  const float volts[4] = {0.0f, 1.0f, 2.0f, 4.5f};
  EXPECT_EQ(fn<AOutfScanFn>("vtl_AOutf_Scan")(0, 2, volts, 2, 500), 0);
  // The 4500 is the last voltage, volts[2 * 2 - 1] = 4.5 in thousandths, which shows that both
  // points of both channels are within reach of the driver.
  EXPECT_EQ(log(), std::vector<std::string>{"Aoutfscan(0,0,2,2,2,500,0,16,0,4500,0,300,0)"});
}

// The driver takes 16-bit arguments, so board or channel 65536 would turn into 0 and -1 into
// 65535. Each is refused before the call, with a status that tells which argument was wrong: 50
// board, 5 channel, 9 gain, 60 port, 55 line, 12 frequency, 51 null pointer.
TEST_F(Calls, OutOfRangeArgumentsNeverReachAnotherBoardOrChannel) {
  ready();
  float v = 0;
  int i = 0;
  EXPECT_EQ(fn<AInfFn>("vtl_AInf")(65536, 0, 0, &v), 50);
  EXPECT_EQ(fn<AInfFn>("vtl_AInf")(-1, 0, 0, &v), 50);
  EXPECT_EQ(fn<AInfFn>("vtl_AInf")(0, 65536, 0, &v), 5);
  EXPECT_EQ(fn<AInfFn>("vtl_AInf")(0, 0, -1, &v), 9);
  EXPECT_EQ(fn<AInfFn>("vtl_AInf")(0, 0, 0, nullptr), 51);
  EXPECT_EQ(fn<DInFn>("vtl_DIn")(0, 65536, &i), 60);
  EXPECT_EQ(fn<BOutFn>("vtl_BOut")(0, 0, -1, 0), 55);
  uint16_t gains[16] = {};
  EXPECT_EQ(fn<AInfScanFn>("vtl_AInf_Scan")(0, 1, gains, nullptr, 100, 1), 51);
  EXPECT_EQ(fn<AInfScanFn>("vtl_AInf_Scan")(0, 1, gains, &v, -5, 1), 12);
  EXPECT_TRUE(log().empty());
}

class Blocks : public Calls {
 protected:
  // The block only points at ipar, the two values and ports_, so all must outlive its use. ports_
  // is shared: building a second block changes the ports of the first, so run one block before
  // making the next. A null in or out gives a block without that port.
  vtl::scicos::Block block(std::vector<int>& ipar, double* in, double* out) {
    vtl::scicos::Block b{};
    b.nipar = static_cast<int>(ipar.size());
    b.ipar = ipar.data();
    ports_[0] = in;
    ports_[1] = out;
    b.nin = in ? 1 : 0;
    b.inptr = in ? &ports_[0] : nullptr;
    b.nout = out ? 1 : 0;
    b.outptr = out ? &ports_[1] : nullptr;
    return b;
  }
  void* ports_[2] = {};
};

TEST_F(Blocks, OnlyTheOutputUpdateTouchesTheBoard) {
  ready();
  g_coserrors.clear();
  // Board 0, channel 2, gain 3, for which the fake reads 2 + 3 / 4 = 2.75.
  std::vector<int> ipar = {0, 2, 3};
  double out = -9;
  vtl::scicos::Block b = block(ipar, nullptr, &out);
  auto ainf = fn<BlockFn>("vtl_scicos_AInf");
  // Every flag here except 1 must leave both the driver and the output value untouched.
  for (int flag : {0, 2, 3, 4, 5, 6, 9}) ainf(&b, flag);
  EXPECT_TRUE(log().empty());
  EXPECT_EQ(out, -9);
  ainf(&b, 1);
  EXPECT_EQ(log(), std::vector<std::string>{"Ainf(2,3,0,0,300,0)"});
  EXPECT_DOUBLE_EQ(out, 2.75);
  EXPECT_TRUE(g_coserrors.empty());
}

TEST_F(Blocks, DigitalOutputTruncatesAndInverts) {
  ready();
  std::vector<int> ipar = {1, 4};
  auto bout = fn<BlockFn>("vtl_scicos_BOut");
  // The input is cut toward zero before the test for on: 0.9 and -0.5 become 0 and are sent as 1,
  // while -1.0 is on and is sent as 0. 1e12 does not fit an int and must still count as on.
  for (auto [input, sent] :
       {std::pair{0.9, 1}, {0.0, 1}, {-0.5, 1}, {1.0, 0}, {-1.0, 0}, {1e12, 0}}) {
    clear_log();
    double in = input;
    vtl::scicos::Block b = block(ipar, &in, nullptr);
    bout(&b, 1);
    EXPECT_EQ(log_of("BOut("),
              std::vector<std::string>{"BOut(" + std::to_string(sent) + ",4,0,0,300,1)"})
        << input;
  }
}

TEST_F(Blocks, InputLineAndAnalogOutput) {
  ready();
  std::vector<int> ipar = {0, 3};
  double out = -1, in = 1.25;
  vtl::scicos::Block bin = block(ipar, nullptr, &out);
  fn<BlockFn>("vtl_scicos_BIn")(&bin, 1);
  EXPECT_EQ(log_of("BIn("), std::vector<std::string>{"BIn(3,0,0,300,0)"});
  EXPECT_EQ(out, 1.0);
  // Built only after bin has run, because both blocks share ports_.
  vtl::scicos::Block aout = block(ipar, &in, nullptr);
  fn<BlockFn>("vtl_scicos_AOutf")(&aout, 1);
  EXPECT_EQ(log_of("Aoutf("), std::vector<std::string>{"Aoutf(1250,3,0,0,300,0)"});
}

TEST_F(Blocks, BoardErrorsReachCoserrorWithTheirText) {
  vtest::set_env("FAKE_AINF_STATUS", "5");
  ready();
  g_coserrors.clear();
  // Channel 99 fits in 16 bits, so it passes the loader's range check and the error 5 comes from
  // the driver.
  std::vector<int> ipar = {0, 99, 0};
  double out = -9;
  vtl::scicos::Block b = block(ipar, nullptr, &out);
  fn<BlockFn>("vtl_scicos_AInf")(&b, 1);
  EXPECT_EQ(g_coserrors, std::vector<std::string>{"Erreur : sur le numero de la voie"});
  EXPECT_EQ(out, -9) << "nothing is written on error";
  // A block without the port it needs is refused, not read past.
  vtl::scicos::Block bad = block(ipar, nullptr, nullptr);
  // With nout at 0 and no outptr, the block is answered with the invalid-parameter text. back() is
  // used because the first error is still in the list.
  fn<BlockFn>("vtl_scicos_AInf")(&bad, 1);
  EXPECT_EQ(g_coserrors.back(), "Erreur : paramatre(s) invalide(s)");
}

TEST_F(Binding, UnboundBlockReportsTheInitFailure) {
  load();
  g_coserrors.clear();
  std::vector<int> ipar = {0, 1};
  double in = 1;
  void* ports[1] = {&in};
  // Filled in by hand, as the Blocks fixture would put a driver in. The block itself is complete,
  // so the message comes from the missing binding: it is the text for status 101.
  vtl::scicos::Block b{};
  b.nipar = 2;
  b.ipar = ipar.data();
  b.nin = 1;
  b.inptr = ports;
  fn<BlockFn>("vtl_scicos_BOut")(&b, 1);
  EXPECT_EQ(g_coserrors, std::vector<std::string>{"Erreur : Echec de l'initialisation de la DLL"});
}

TEST_F(Binding, ExportsExactlyItsInterface) {
  load();
  auto self = vplat::load_module(lib_path_.string());
  ASSERT_TRUE(self);
  const auto names = self->export_names();
  const std::set<std::string> got(names.begin(), names.end());
  const std::set<std::string> want = {"P_Init",
                                      "Vtl_Init_Functions_Pointers",
                                      "Vtl_Init_Functions_Pointers__USB",
                                      "Vtl_GetCarte_Dll",
                                      "Vtl_GetCarte_Nom",
                                      "Vtl_GetErrorString",
                                      "Vtl_GetEventString",
                                      "vtl_get_Error_String",
                                      "vtl_AInf",
                                      "vtl_AInf_Scan",
                                      "vtl_AOutf",
                                      "vtl_AOutf_Scan",
                                      "vtl_DIn",
                                      "vtl_BIn",
                                      "vtl_DOut",
                                      "vtl_BOut",
                                      "vtl_TestParam",
                                      "vtl_Reinit",
                                      "vtl_scicos_AInf",
                                      "vtl_scicos_BIn",
                                      "vtl_scicos_AOutf",
                                      "vtl_scicos_BOut"};
  // Fails on a missing name and on an extra one alike, so a new public function has to be added to
  // want, and an internal symbol that leaks out is caught.
  EXPECT_EQ(got, want);
  self->release();
}

// No driver is put in: these tables answer without a bound library.
TEST_F(Binding, Lookups) {
  load();
  EXPECT_STREQ(fn<TextFn>("Vtl_GetCarte_Dll")(300), "tavix.dll");
  EXPECT_STREQ(fn<TextFn>("Vtl_GetCarte_Dll")(2), "NO_DLL");
  EXPECT_STREQ(fn<TextFn>("Vtl_GetCarte_Dll")(999), "");
  EXPECT_STREQ(fn<TextFn>("Vtl_GetCarte_Nom")(513), "Korvel-M1");
  // An unknown type gives a readable text here, not a null pointer.
  EXPECT_STREQ(fn<TextFn>("Vtl_GetCarte_Nom")(-1), "ID de carte INCONNU");
  EXPECT_STREQ(fn<TextFn>("Vtl_GetErrorString")(-35), "Avertissement : timeout sur transfert I/O");
  // The text is single-byte Latin-1, with EA and E9 for the accented letters. The literal is split
  // because the c that follows is a hex digit and would be read as part of the escape.
  EXPECT_STREQ(fn<TextFn>("Vtl_GetEventString")(2),
               "Arr\xEAt d'un d\xE9"
               "clenchemeur");
  EXPECT_STREQ(fn<TextFn>("Vtl_GetEventString")(302), "");
}

}  // namespace
