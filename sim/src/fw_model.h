// The firmware model of one board: command blocks in, replies and scan data
// out through the Bus. Runs under the transport's board lock, so it keeps no
// lock of its own; everything is driven by control_out, bulk_out and tick.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "firmware.h"
#include "fw_analog.h"
#include "fw_board.h"
#include "fw_nvm.h"
#include "fw_protocol.h"

namespace vsim::fw {

// A paced scan stops with status 24 once this much data waits unread on
// bulk IN: the board's FIFO has overflowed (about 2 s at the highest rate).
constexpr size_t kInFifoBytes = 1 << 20;
// Bulk OUT data an output scan buffers ahead of the samples it plays.
constexpr size_t kOutFifoBytes = 4096;
// Input offset of one potentiometer step; the 256 settings span +-256 mV.
constexpr double kPotStepVolts = 0.002;

// Read-only view of a 60-byte command block: big-endian words at byte offsets.
struct Block {
  const uint8_t* p;
  uint16_t word(size_t off) const { return static_cast<uint16_t>(p[off] << 8 | p[off + 1]); }
  uint32_t dword(size_t off) const { return uint32_t{word(off)} << 16 | word(off + 2); }
  uint8_t byte(size_t off) const { return p[off]; }
  uint16_t gain(size_t i) const { return word(wire::kGainsAt + 2 * i); }
  uint16_t mode() const { return word(wire::kModeAt); }
};

// Little-endian reply under construction.
struct Reply {
  std::vector<uint8_t> bytes;
  Reply& w16(uint16_t v) {
    bytes.push_back(static_cast<uint8_t>(v & 0xFF));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
  }
  Reply& w32(uint32_t v) {
    return w16(static_cast<uint16_t>(v & 0xFFFF)).w16(static_cast<uint16_t>(v >> 16));
  }
};

// How a command answers when it is refused or its block is malformed.
enum class Shape { None, Ack, ValueStatus, CounterStatus, BareStatus };

class FirmwareModel final : public Firmware {
 public:
  FirmwareModel(const BoardSpec& spec, std::string state_file, Bus& bus);

  bool control_out(uint8_t request, uint16_t value, uint16_t index, const uint8_t* data,
                   size_t n) override;
  size_t bulk_out(const uint8_t* data, size_t n) override;
  void tick() override;
  uint64_t next_due_us() const override;
  void port_reset() override;

  void set_signal(int channel, const Signal& s) override;
  void set_digital_inputs(int port, uint16_t value) override;
  void set_trigger_line(bool high) override;
  void set_firmware_revision(uint8_t rev) override { revision_ = rev; }
  void set_abort_reaction(AbortReaction r) override { abort_reaction_ = r; }
  void set_unpaced(bool unpaced) override { unpaced_ = unpaced; }
  uint16_t analog_output(int channel) const override;
  uint16_t digital_output(int port) const override;
  TimerSettings timer_settings() const override { return timers_; }

  // Whether scans may use the CPU's wider vector units where it has them
  // (the default). The codes are the same either way; tests compare both.
  static void allow_wide_vectors(bool on);

 private:
  struct InScan {
    enum class State { Running, Draining } state = State::Running;
    uint16_t first = 0, positions = 0, mode = 0;
    std::array<double, kMaxPositions> divisor{};
    uint32_t scans = 0, freq = 1, produced = 0;
    bool background = false, period_last = false;
    uint64_t t0_us = 0;
    std::vector<uint8_t> held;  // background: data short of a whole transfer
  };
  struct OutScan {
    uint16_t first = 0, count = 1, refused = 0;
    uint32_t points = 0, rate = 1, played = 0, base_index = 0;
    uint64_t total = 0, received = 0, base_us = 0;
    std::vector<uint8_t> fifo;
    size_t head = 0;
  };

  void command_block(const uint8_t* data, size_t n);
  void execute(uint16_t cmd, const Block& b);
  void abort_request();
  void leave_scans();

  // Replies. Every status the board reports also becomes its last error.
  bool acknowledges() const;
  void send(const Reply& r, bool end_transfer = true, bool is_reply = true);
  void ack(uint16_t st);
  void value_status(uint16_t value, uint16_t st);
  void fail(Shape shape, uint16_t st);
  void note(uint16_t st) {
    if (st != 0) last_error_ = st;
  }

  // Analog side.
  double input_volts(int channel, double t);
  double loop_volts(int channel) const;  // what a looped-back input follows
  double pot_shift(int channel) const;   // what the potentiometers add
  uint16_t convert(int channel, double divisor, uint16_t mode, double t);
  double now_s() const { return static_cast<double>(bus_.now_us()) / 1e6; }
  uint16_t channel_limit(uint16_t mode) const;
  uint16_t check_gains(const Block& b, bool low_byte_only) const;

  // Commands with more than a few lines.
  void single_range(const Block& b);
  void start_scan(const Block& b);
  void start_multiscan(const Block& b);
  void start_output_scan(const Block& b);
  void pot_write(uint8_t instruction, uint16_t data);
  uint16_t pot_read(uint8_t instruction, uint16_t& value);
  // Applies a change to the memory and writes it through; 19 when the file
  // cannot be written (the memory then keeps its old content).
  template <class Change>
  uint16_t store(Change&& change);

  // Scan engines.
  uint16_t check_clock(const Block& b, uint16_t rated_channels) const;
  void begin_in_scan(const Block& b, InScan s);
  void produce(InScan& s, uint32_t upto, std::vector<uint8_t>& out);
  void service_in_scan();
  void service_out_scan();
  void finish_out_scan(uint16_t st);

  const BoardSpec spec_;
  const BoardTraits& traits_;
  const std::string state_file_;
  Bus& bus_;
  Nvm nvm_;
  Noise noise_;
  uint8_t revision_;
  AbortReaction abort_reaction_ = AbortReaction::ZeroLength;
  bool unpaced_ = false;
  uint16_t last_error_ = 0;

  std::array<Signal, kMaxPositions> signals_{};
  std::array<uint16_t, 2> analog_out_{};
  std::array<uint16_t, 2> inputs_{};
  std::array<uint16_t, 2> outputs_{};
  std::array<uint8_t, 2> pot_{};
  uint16_t pot_latch_ = 0;

  TimerSettings timers_;

  std::optional<InScan> in_;
  std::optional<OutScan> out_;
  std::vector<uint8_t> scratch_;  // a blocking scan's samples on their way out
};

}  // namespace vsim::fw
