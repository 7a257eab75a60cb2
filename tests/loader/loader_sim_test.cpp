// libvantrel with the real driver libraries against simulated boards.
#include <cmath>

#include <vantrel/sim.h>
#include <vantrel/vantrel.h>

#include "loader_fixture.h"
#include "sim_session.h"

namespace {

using AInfFn = decltype(&vtl_AInf);
using DOutFn = decltype(&vtl_DOut);
using IntFn = decltype(&vtl_Reinit);

// Skipping in SetUp keeps the test body from running, so a build without VANTREL_TEST_DRIVER_DIR
// never reaches the null sim_.
class RealDrivers : public LoaderTree {
 protected:
  void SetUp() override {
#ifndef VANTREL_TEST_DRIVER_DIR
    GTEST_SKIP() << "the driver libraries are not part of this build yet";
#else
    // The base SetUp comes first because third_party() hangs off root_, which it sets. Nothing is
    // loaded here: each test adds its boards before load(), since binding counts them.
    LoaderTree::SetUp();
    sim_ = vtest::start_simulator();
    ASSERT_NE(sim_, nullptr);
    for (const char* lib :
         {VTL_DRIVER_FILE(pimsa), VTL_DRIVER_FILE(lundra), VTL_DRIVER_FILE(tavix)})
      fs::copy_file(fs::path(VANTREL_TEST_DRIVER_DIR) / lib, third_party() / lib);
#endif
  }
  // Command blocks with `command` that reached simulator board `id`.
  size_t commands(int id, uint16_t command) {
    size_t n = 0;
    for (const vsim::LogEntry& e : sim_->log(id))
      if (e.kind == vsim::LogEntry::Kind::Control && e.request == 0xB0 && e.command() == command)
        ++n;
    return n;
  }
  std::unique_ptr<vsim::Control> sim_;
};

constexpr uint16_t kIoReset = 20, kWritePort = 11;

TEST_F(RealDrivers, BindsTavixResetsOnceAndReadsAChannel) {
  vsim::BoardSpec spec;
  spec.profile = vsim::Profile::Tavix;
  // The calls below address these two as boards 0 and 1, in the order they were added.
  const int b0 = sim_->add_board(spec), b1 = sim_->add_board(spec);
  ASSERT_GE(b1, 0);
  vsim::Signal sig;
  sig.offset = 3.5;
  ASSERT_TRUE(sim_->set_signal(b0, 2, sig));
  load();
  EXPECT_FALSE(driver_loaded(VTL_DRIVER_FILE(pimsa))) << "no pimsa board: released";
  EXPECT_FALSE(driver_loaded(VTL_DRIVER_FILE(lundra)));
  EXPECT_TRUE(driver_loaded(VTL_DRIVER_FILE(tavix)));

  auto ainf = fn<AInfFn>("vtl_AInf");
  float v = 0;
  ASSERT_EQ(ainf(0, 2, 0, &v), 0);
  EXPECT_NEAR(v, 3.5, 0.002);
  // One read on board 0 has reset both boards, not just the one addressed.
  EXPECT_EQ(commands(b0, kIoReset), 1u);
  EXPECT_EQ(commands(b1, kIoReset), 1u);
  ASSERT_EQ(ainf(1, 0, 0, &v), 0);
  EXPECT_EQ(commands(b0, kIoReset), 1u) << "the reset runs once";
  EXPECT_EQ(commands(b1, kIoReset), 1u);

  // Reinit returns the board count and arms the reset again; the counts go from 1 to 2 once the
  // next read has run.
  EXPECT_EQ(fn<IntFn>("vtl_Reinit")(), 2);
  ASSERT_EQ(ainf(0, 2, 0, &v), 0);
  EXPECT_EQ(commands(b0, kIoReset), 2u);
  EXPECT_EQ(commands(b1, kIoReset), 2u);

  // Inverted outputs: 0x000F goes out as 0xFFF0.
  ASSERT_TRUE(sim_->clear_log(b1));
  ASSERT_EQ(fn<DOutFn>("vtl_DOut")(1, 0, 0x000F), 0);
  // Keeps the last write-port block in the log, which was cleared just before so that earlier
  // traffic cannot match. The high byte comes first: 0xFFF0 is {0xFF, 0xF0}.
  std::vector<uint8_t> sent;
  for (const vsim::LogEntry& e : sim_->log(b1))
    if (e.request == 0xB0 && e.command() == kWritePort) sent = {e.data[2], e.data[3]};
  EXPECT_EQ(sent, (std::vector<uint8_t>{0xFF, 0xF0}));
}

TEST_F(RealDrivers, ReinitSeesABoardAddedAfterTheApplicationBoundTheDriver) {
  vsim::BoardSpec spec;
  spec.profile = vsim::Profile::Tavix;
  ASSERT_GE(sim_->add_board(spec), 0);
  load();
  // The application binds the driver it loaded itself, then closes it.
  const std::string path = (third_party() / VTL_DRIVER_FILE(tavix)).string();
  void* h = vtest::open_library(path);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(fn<int (*)(void*, const char*)>("Vtl_Init_Functions_Pointers")(h, path.c_str()), 1);
  // An open handle would keep the library in the process, and Reinit could then not load it afresh
  // to count the second board.
  vtest::close_library(h);
  ASSERT_GE(sim_->add_board(spec), 0);
  EXPECT_EQ(fn<IntFn>("vtl_Reinit")(), 2) << "the driver loads again and counts its boards";
  float v = 0;
  EXPECT_EQ(fn<AInfFn>("vtl_AInf")(1, 0, 0, &v), 0);
}

TEST_F(RealDrivers, NoBoardsLeavesNothingBound) {
  load();
  // With every candidate released, P_Init answers 1 and the board calls answer 101.
  EXPECT_EQ(fn<IntFn>("P_Init")(), 1);
  float v = 0;
  EXPECT_EQ(fn<AInfFn>("vtl_AInf")(0, 0, 0, &v), 101);
  for (const char* lib : {VTL_DRIVER_FILE(pimsa), VTL_DRIVER_FILE(lundra), VTL_DRIVER_FILE(tavix)})
    EXPECT_FALSE(driver_loaded(lib)) << lib;
}

}  // namespace
