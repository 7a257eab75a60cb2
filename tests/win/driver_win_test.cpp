// The Windows DLLs against the Linux simulator over loopback TCP: the
// fixture (CMakeLists.txt) starts it with two tavix boards and one pimsa
// board, channel 2 of tavix board 0 at 3.5 V, channel 1 of tavix board 1 at
// -2 V, channel 1 of the pimsa board at 1.25 V. The simulator ids of the
// tavix boards are their board numbers; its log shows what reached them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <vantrel/driver.h>
#include <vantrel/vantrel.h>

#include "sim_session.h"
#include "child.h"

namespace {

constexpr uint16_t kTavix = 300;
const char* const kDriver = VANTREL_WIN_BIN_DIR "/tavix.dll";
const char* const kLoader = VANTREL_WIN_LOADER_DIR "/libvantrel.dll";

using AinfFn = int16_t (*)(float*, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t);
using CountFn = int16_t (*)();

template <class F>
F proc(HMODULE m, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

struct Driver {
  HMODULE lib = LoadLibraryA(kDriver);
  ~Driver() {
    if (lib != nullptr) FreeLibrary(lib);
  }
  int16_t count() { return proc<CountFn>(lib, "Get_Nb_Cartes")(); }
  int16_t ainf(uint16_t board, uint16_t channel, float* v) {
    return proc<AinfFn>(lib, "Ainf")(v, channel, 0, 0, 0, kTavix, board);
  }
};

// A helper that owns tavix board 0 (held lock) until it is killed.
int child_main(const std::string& role) {
  if (role != "own-board-0") return 2;
  Driver d;
  float v = 0;
  if (d.lib == nullptr || d.ainf(0, 2, &v) != 0) return 1;
  vtest::tell_ready();
  vtest::wait_for_line();
  return 0;
}

uint16_t word(const std::vector<uint8_t>& block, size_t offset) {
  return static_cast<uint16_t>(block[offset] << 8 | block[offset + 1]);
}

TEST(WinDriver, ReadsTheSimulatedBoardsOverLoopback) {
  auto sim = vtest::connect_simulator();
  ASSERT_NE(sim, nullptr) << "no simulator control port";
  Driver d;
  ASSERT_NE(d.lib, nullptr) << GetLastError();
  EXPECT_EQ(d.count(), 2);
  struct Case {
    uint16_t board, channel, gain;
    float volts;
  };
  for (const Case& c :
       {Case{0, 2, 0, 3.5f}, Case{1, 1, 0, -2.0f}, Case{0, 0, 0, 0.0f}, Case{0, 2, 1, 3.5f}}) {
    SCOPED_TRACE(std::to_string(c.board) + "/" + std::to_string(c.channel) + " gain " +
                 std::to_string(c.gain));
    for (int id : {0, 1}) ASSERT_TRUE(sim->clear_log(id));
    float v = 99;
    ASSERT_EQ(proc<AinfFn>(d.lib, "Ainf")(&v, c.channel, c.gain, 0, 0, kTavix, c.board), 0);
    EXPECT_NEAR(v, c.volts, 0.002);
    // One conversion command with the channel and gain asked, on that board only.
    const auto blocks = vtest::command_blocks(*sim, c.board);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(word(blocks[0], 0), 3);
    EXPECT_EQ(word(blocks[0], 8), c.channel);
    EXPECT_EQ(word(blocks[0], 12), c.gain);
    EXPECT_TRUE(vtest::command_blocks(*sim, 1 - c.board).empty());
  }
  for (int id : {0, 1}) ASSERT_TRUE(sim->clear_log(id));
  float v = 0;
  EXPECT_EQ(d.ainf(2, 0, &v), 50) << "two boards of this type";
  auto f = proc<AinfFn>(d.lib, "Ainf");
  EXPECT_EQ(f(&v, 0, 0, 0, 0, 91, 0), 2) << "another build's board type";
  for (int id : {0, 1}) EXPECT_TRUE(sim->log(id).empty()) << "refused calls reach no board";
}

TEST(WinDriver, AKilledOwnersBoardGoesToTheNextProcess) {
  vtest::Child owner;
  ASSERT_TRUE(owner.start(vtest::own_program(), {"child", "own-board-0"}));
  ASSERT_EQ(owner.read_line(), "ready");
  Driver d;
  ASSERT_NE(d.lib, nullptr);
  float v = 0;
  EXPECT_EQ(d.ainf(0, 2, &v), 202) << "held by a live process";
  EXPECT_EQ(d.ainf(1, 1, &v), 0) << "the other board is free";
  owner.kill();
  ASSERT_EQ(d.ainf(0, 2, &v), 0);
  EXPECT_NEAR(v, 3.5, 0.002);
}

TEST(WinLoader, BindsADriverFromItsThirdPartyFolderAndReadsABoard) {
  HMODULE lib = LoadLibraryA(kLoader);
  ASSERT_NE(lib, nullptr) << GetLastError();
  auto ainf = proc<decltype(&vtl_AInf)>(lib, "vtl_AInf");
  ASSERT_NE(ainf, nullptr);
  // pimsa comes first among the candidates, and a pimsa board is present.
  float v = 0;
  ASSERT_EQ(ainf(0, 1, 0, &v), 0);
  EXPECT_NEAR(v, 1.25, 0.002);
  // Bound from thirdParty, not from the folder of the programs.
  HMODULE bound = GetModuleHandleA("pimsa.dll");
  ASSERT_NE(bound, nullptr);
  char path[MAX_PATH] = {};
  GetModuleFileNameA(bound, path, MAX_PATH);
  EXPECT_NE(std::string(path).find("\\thirdParty\\windows-x86_64\\pimsa.dll"), std::string::npos)
      << path;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "child") == 0) return child_main(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
