// A bus without a transport: records what the firmware writes on bulk IN,
// plays the host's side by hand, and runs on a clock the test sets.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "firmware.h"

namespace fwtest {

class FakeBus : public vsim::Bus {
 public:
  struct Write {
    std::vector<uint8_t> data;
    bool end_transfer;
    bool is_reply;
  };
  void in_write(const uint8_t* data, size_t n, bool end_transfer, bool is_reply) override {
    Write w{std::vector<uint8_t>(data, data + n), end_transfer, is_reply};
    pending.insert(pending.end(), w.data.begin(), w.data.end());
    writes.push_back(std::move(w));
  }
  size_t in_backlog() const override { return pending.size(); }
  size_t in_demand() const override { return demand; }
  void in_flush() override {
    pending.clear();
    ++flushes;
  }
  uint64_t now_us() const override { return now; }

  // The host takes everything written so far.
  std::vector<uint8_t> take() {
    std::vector<uint8_t> r;
    r.swap(pending);
    return r;
  }

  std::vector<Write> writes;
  std::vector<uint8_t> pending;
  size_t demand = 0;
  uint64_t now = 1'000'000;
  int flushes = 0;
};

// Command block: big-endian words at byte offsets, as the driver builds it.
struct Cmd {
  explicit Cmd(uint16_t number) { w(0, number); }
  Cmd& w(size_t off, uint16_t v) {
    b[off] = static_cast<uint8_t>(v >> 8);
    b[off + 1] = static_cast<uint8_t>(v & 0xFF);
    return *this;
  }
  Cmd& d(size_t off, uint32_t v) {
    return w(off, static_cast<uint16_t>(v >> 16)).w(off + 2, static_cast<uint16_t>(v));
  }
  Cmd& byte(size_t off, uint8_t v) {
    b[off] = v;
    return *this;
  }
  Cmd& mode(uint16_t m) { return w(52, m); }
  Cmd& gains(uint16_t g) {
    for (size_t i = 0; i < 16; ++i) w(12 + 2 * i, g);
    return *this;
  }
  std::array<uint8_t, 60> b{};
};

inline uint16_t le16(const std::vector<uint8_t>& v, size_t off) {
  return static_cast<uint16_t>(v.at(off) | v.at(off + 1) << 8);
}

struct Board {
  explicit Board(vsim::Profile p, uint8_t revision = 20, const std::string& state_file = "",
                 uint16_t id = 0x1234) {
    vsim::BoardSpec spec;
    spec.profile = p;
    spec.firmware_revision = revision;
    spec.board_id = id;
    fw = vsim::make_firmware(spec, state_file, bus);
  }
  // Sends a command block and returns what the board answered.
  std::vector<uint8_t> command(const Cmd& c) {
    fw->control_out(0xB0, 0, 0, c.b.data(), c.b.size());
    return bus.take();
  }
  void abort() { fw->control_out(0xB1, 0, 0, nullptr, 0); }
  // Advances the clock in 1 ms ticks, as the transport does.
  void run_for_us(uint64_t us) {
    for (uint64_t end = bus.now + us; bus.now < end;) {
      bus.now = std::min(end, bus.now + 1000);
      fw->tick();
    }
  }
  FakeBus bus;
  std::unique_ptr<vsim::Firmware> fw;
};

inline vsim::Signal constant(double volts) {
  vsim::Signal s;
  s.kind = vsim::Signal::Kind::Constant;
  s.offset = volts;
  return s;
}

// The driver's conversion of a raw code (single precision, in its order).
inline float driver_volts(vsim::Profile p, uint16_t c, float divisor, bool differential) {
  const float span = p == vsim::Profile::Pimsa ? 40.0f : 20.0f;
  const float step = span * 1.52587890625e-05f;
  float v = static_cast<float>(c) * step;
  if (p == vsim::Profile::Pimsa && !differential)
    return c >= 0x8000 ? span * -0.25f : v - span * 0.25f;
  if (c >= 0x8000) v -= span;
  return v / divisor;
}

}  // namespace fwtest
