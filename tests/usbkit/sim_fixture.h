// An in-process simulator in a namespace of the test's own, and the few
// steps of the board protocol the transport tests need.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <vantrel/sim.h>
#include <vantrel/usbkit.h>
#include <vantrel/usbkit_wire.h>

#include "board_commands.h"
#include "firmware.h"
#include "test_env.h"

namespace vtest {

// A firmware that answers the transport tests' commands and nothing more,
// so that they do not depend on the board model:
//   30            revision reply (2 bytes)
//   0x7001 n e r  writes n bytes of a counter pattern (byte i = i & 0xFF);
//                 e != 0 ends the transfer, r != 0 marks them a reply
//   0x7002        writes a zero-length packet
// Bulk OUT data are all taken.
class ScriptFirmware final : public vsim::Firmware {
 public:
  ScriptFirmware(const vsim::BoardSpec& spec, vsim::Bus& bus)
      : rev_(spec.firmware_revision), bus_(bus) {}
  bool control_out(uint8_t request, uint16_t, uint16_t, const uint8_t* d, size_t n) override {
    if (request == 0xB1) return true;
    if (request != 0xB0 || n != 60) return false;
    auto word = [&](size_t i) { return static_cast<uint16_t>(d[2 * i] << 8 | d[2 * i + 1]); };
    switch (word(0)) {
      case 30: {
        uint8_t r[2] = {rev_, 0};
        bus_.in_write(r, 2, true);
        return true;
      }
      case 0x7001: {
        std::vector<uint8_t> b(word(1));
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
        bus_.in_write(b.data(), b.size(), word(2) != 0, word(3) != 0);
        return true;
      }
      case 0x7002:
        bus_.in_write(nullptr, 0, true, false);
        return true;
    }
    return false;
  }
  size_t bulk_out(const uint8_t*, size_t n) override { return n; }
  void tick() override {}
  void port_reset() override {}
  void set_signal(int, const vsim::Signal&) override {}
  void set_digital_inputs(int, uint16_t) override {}
  void set_trigger_line(bool) override {}
  void set_firmware_revision(uint8_t rev) override { rev_ = rev; }
  void set_abort_reaction(vsim::AbortReaction) override {}
  void set_unpaced(bool) override {}
  uint16_t analog_output(int) const override { return 0; }
  uint16_t digital_output(int) const override { return 0; }

 private:
  uint8_t rev_;
  vsim::Bus& bus_;
};

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_namespace("t");
    dir_ = usbkit::wire::runtime_dir();
    sim = vsim::Simulator::start(options());
    ASSERT_NE(sim, nullptr);
  }
  void TearDown() override {
    sim.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The transport tests script their firmware; the board model's tests
  // override this with an empty factory.
  virtual vsim::Options options() {
    vsim::Options o;
    o.firmware = [](const vsim::BoardSpec& spec, const std::string&, vsim::Bus& bus) {
      return std::unique_ptr<vsim::Firmware>(new ScriptFirmware(spec, bus));
    };
    return o;
  }

  int add(vsim::Profile p = vsim::Profile::Tavix, bool full_speed = false, uint8_t rev = 20) {
    return add_board(*sim, p, full_speed, rev);
  }
  static std::string guid(vsim::Profile p = vsim::Profile::Tavix) {
    return vsim::interface_guid_of(p);
  }

  std::unique_ptr<vsim::Simulator> sim;
  std::string dir_;
};

}  // namespace vtest
