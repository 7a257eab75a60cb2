// Boundary inside the simulator between the transport (sockets, endpoint
// queues, faults on the wire: sim/src/transport*) and the firmware model of
// one board (commands, signals, scans, memory: sim/src/fw_*). The transport
// owns one Firmware per board and calls it under that board's lock; the
// firmware talks back only through the Bus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <vantrel/sim.h>

namespace vsim {

class Bus {
 public:
  virtual ~Bus() = default;
  // Appends bytes to the bulk IN stream. end_transfer closes the current
  // transfer with a short packet (an empty write with end_transfer is a
  // zero-length packet): a pending host read then completes with what it has.
  // Replies go out whole: in_write(reply, n, true). Fault injection on
  // replies (no reply, short, long, error status, slow) is the transport's,
  // applied to writes flagged as replies.
  virtual void in_write(const uint8_t* data, size_t n, bool end_transfer, bool is_reply = true) = 0;
  // Bytes written and not yet taken by the host.
  virtual size_t in_backlog() const = 0;
  // Bytes the host is currently asking for with pending reads.
  virtual size_t in_demand() const = 0;
  // Drops what the host has not taken yet.
  virtual void in_flush() = 0;
  // Microseconds since the simulator started (the clock of the model).
  virtual uint64_t now_us() const = 0;
};

class Firmware {
 public:
  virtual ~Firmware() = default;
  // A vendor control request to the device: 0xB0 carries the 60-byte command
  // block, 0xB1 (no data) is the abort request. False stalls the request.
  virtual bool control_out(uint8_t request, uint16_t value, uint16_t index, const uint8_t* data,
                           size_t n) = 0;
  // Bulk OUT bytes from the host. Returns how many it took (0 = not now;
  // the transport retries on the next tick), so output scans pace the host.
  virtual size_t bulk_out(const uint8_t* data, size_t n) = 0;
  // Called about every millisecond and whenever the host's demand changes:
  // streams scan data (paced by now_us(), or as fast as in_demand() allows
  // when unpaced).
  virtual void tick() = 0;
  // Port reset or replug: running scans end, nothing else is lost.
  virtual void port_reset() = 0;

  // Control interface (see vsim::Control).
  virtual void set_signal(int channel, const Signal& s) = 0;
  virtual void set_digital_inputs(int port, uint16_t value) = 0;
  virtual void set_trigger_line(bool high) = 0;
  virtual void set_firmware_revision(uint8_t rev) = 0;
  virtual void set_abort_reaction(AbortReaction r) = 0;
  virtual void set_unpaced(bool unpaced) = 0;
  virtual uint16_t analog_output(int channel) const = 0;
  virtual uint16_t digital_output(int port) const = 0;
};

// `state_file` keeps the non-volatile memory (identifier, user words, sensor
// words, saved potentiometer sets) across restarts.
std::unique_ptr<Firmware> make_firmware(const BoardSpec& spec, const std::string& state_file,
                                        Bus& bus);

}  // namespace vsim
