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

// How the transport carries the bulk IN stream (what a host sees):
// - The stream is bytes in write order, cut into transfers by end_transfer.
//   Pending host reads, from every connection, are served strictly in the
//   order the board received them. A read completes when it holds all it
//   asked for, or at the end of a transfer with what it has (a short read).
// - A read that fills up exactly where a transfer ends also consumes that
//   end, so "reply of n bytes, read of n bytes" leaves nothing behind. Only
//   an empty write with end_transfer (a zero-length packet) is a transfer of
//   its own: the next read completes with 0 bytes.
// - Packets are 512 bytes (64 on full-speed boards), counted from the start
//   of each transfer. A read that fills up inside a packet that is already
//   complete (full, or ended by end_transfer) overflows as on a real host
//   controller: it fails (kErrorGenFailure, kUsbdBufferOverrun) and the rest
//   of that packet is dropped. Reads of whole packets (2048) never overflow;
//   a reply one byte longer than the read always does.
// - Bytes are visible to reads at once; an unfinished packet is not held back.
// - in_demand() is the sum of what pending reads still lack; in_backlog() is
//   what waits unread (delayed replies included). A paced scan writes by
//   now_us() and ignores demand; an unpaced one writes while backlog < demand.
//   Nothing bounds the backlog: a model with a FIFO limit checks it itself.
// - Replies (is_reply) go through the injected faults: NoReply drops the
//   write, ShortReply loses its last byte, LongReply gains a 0 byte,
//   ErrorStatus overwrites its last two bytes with the status (little-endian),
//   SlowReply holds it back delay_ms; writes after a held reply wait behind it.
// - Cancelled or aborted reads lose the bytes they had taken; the stream goes
//   on with the next read. A port reset fails every pending transfer, drops
//   the stream, clears halts and then calls port_reset(); unplug does the same.
// - tick() runs whenever a read arrives or completes, so unpaced streaming
//   follows the host closely, and by time at most every millisecond when
//   next_due_us() asks for it: pace by now_us(), never by counting ticks.
// - Bulk OUT: writes are served in arrival order; bulk_out() is offered the
//   rest of the head write until it takes all of it, and the host's write
//   completes only then (a write the firmware never takes times out).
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

// What the counter, generator and watchdog commands left on the board.
struct TimerSettings {
  uint16_t counter_config = 0;   // counter init's config word
  bool counter_running = false;  // counts rising edges of the trigger line
  uint32_t counter_value = 0;
  struct Synth {
    uint16_t aux = 0, mode = 0;  // synth start
    uint32_t frequency_word = 0;
    bool running = false;  // until synth stop
  } synth[2];
  struct Divider {
    uint16_t generator = 0, count = 0, prescaler = 0, mode = 0;  // divider start
    bool running = false;
  } divider;
  bool watchdog_stopped = false;  // stop watchdog
};

// What the firmware model does on the bus (the transport may rely on it):
// - Every command block first drops what the host left unread on bulk IN
//   (in_flush), so its reply is the next thing a read gets; a scan that is
//   still streaming then ends, and Get_last_error reports 54.
// - Replies, acknowledgements, the trailing status word of a blocking scan
//   and the end-of-scan report of an output scan are written with is_reply;
//   sample data never is.
// - bulk_out() answers 0 while no output scan expects data.
class Firmware {
 public:
  virtual ~Firmware() = default;
  // A vendor control request to the device: the command request carries the
  // 60-byte command block, the abort request has no data (fw_protocol.h).
  // False stalls the request.
  virtual bool control_out(uint8_t request, uint16_t value, uint16_t index, const uint8_t* data,
                           size_t n) = 0;
  // Bulk OUT bytes from the host. Returns how many it took (0 = not now;
  // the transport retries on the next tick), so output scans pace the host.
  virtual size_t bulk_out(const uint8_t* data, size_t n) = 0;
  // Called about every millisecond and whenever the host's demand changes:
  // streams scan data (paced by now_us(), or as fast as in_demand() allows
  // when unpaced).
  virtual void tick() = 0;
  // The earliest now_us() at which tick() has work that no host request
  // brings (a paced scan's next transfer, an output scan's next point);
  // kNever when only the host can start anything. The transport ticks no
  // more often than every millisecond all the same. 0 (the default): tick
  // every millisecond.
  static constexpr uint64_t kNever = ~uint64_t{0};
  virtual uint64_t next_due_us() const { return 0; }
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
  virtual TimerSettings timer_settings() const { return {}; }
};

// `state_file` keeps the non-volatile memory (identifier, user words, sensor
// words, saved potentiometer sets) across restarts.
std::unique_ptr<Firmware> make_firmware(const BoardSpec& spec, const std::string& state_file,
                                        Bus& bus);

}  // namespace vsim
