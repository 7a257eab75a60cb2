// The simulated boards of the kit's tests, with the board model: on Linux a
// simulator in the test's process, under Wine the Linux one of the test
// namespace (vtest::start_simulator).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <vantrel/sim.h>
#include <vantrel/usbkit.h>
#include <vantrel/usbkit_wire.h>

#include "board_commands.h"
#include "sim_session.h"
#include "test_env.h"

namespace vtest {

class KitBoards : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_namespace("kit");
    sim = start_simulator();
    ASSERT_NE(sim, nullptr);
  }
  void TearDown() override { sim.reset(); }

  int add(vsim::Profile p = vsim::Profile::Tavix, bool full_speed = false, uint8_t rev = 20) {
    return add_board(*sim, p, full_speed, rev);
  }
  static std::string guid(vsim::Profile p = vsim::Profile::Tavix) {
    return vsim::interface_guid_of(p);
  }
  // The path the kit shows for board `id`; empty when there is none.
  std::string path_of(int id) {
    for (const vsim::BoardInfo& b : sim->list())
      if (b.id == id) return kit_path(b);
    return {};
  }

  std::unique_ptr<vsim::Control> sim;
};

}  // namespace vtest
