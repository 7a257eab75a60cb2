// The wire side of one simulated board: its socket, its connections, the
// host-controller queues of its endpoints and the faults on the wire. It is
// the firmware's Bus. Everything here runs under the board's lock (one per board).
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <vantrel/sim.h>
#include <vantrel/usbkit_wire.h>

#include "firmware.h"
#include "fw_protocol.h"

namespace vsim {

class Clock {
 public:
  Clock();
  uint64_t now_us() const;

 private:
  int64_t start_ns_;
};

struct Conn {
  int fd = -1;
  // A loopback TCP client is served once it has sent the token.
  bool needs_token = false;
  std::vector<uint8_t> in;
  std::vector<uint8_t> out;
  size_t out_off = 0;
  bool dead = false;
};

// Bytes appended at the back and taken from the front in blocks: one
// buffer, whose taken front is dropped once it outweighs what is left.
class ByteQueue {
 public:
  size_t size() const { return buf_.size() - head_; }
  const uint8_t* front() const { return buf_.data() + head_; }
  void append(const uint8_t* p, size_t n) {
    if (n > 0) buf_.insert(buf_.end(), p, p + n);
  }
  void drop(size_t n) {
    head_ += n;
    if (head_ == buf_.size()) {
      clear();
    } else if (head_ >= (size_t{64} << 10) && head_ >= buf_.size() / 2) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void clear() {
    buf_.clear();
    head_ = 0;
  }

 private:
  std::vector<uint8_t> buf_;
  size_t head_ = 0;
};

class BoardPort final : public Bus {
 public:
  BoardPort(int id, const BoardSpec& spec, std::string path, const Clock& clock);
  ~BoardPort() override;

  void attach_firmware(std::unique_ptr<Firmware> fw) { fw_ = std::move(fw); }
  Firmware& firmware() { return *fw_; }

  int id() const { return id_; }
  const BoardSpec& spec() const { return spec_; }
  const std::string& path() const { return path_; }
  bool present() const { return listen_fd_ >= 0; }

  // Socket lifecycle: plug creates the socket file, unplug removes it and
  // drops every connection (their transfers fail as on a pulled cable).
  bool plug();
  void unplug();
  // Also listens on 127.0.0.1 while plugged, its port in `port_file`; a
  // client must send `token` first.
  void listen_tcp(std::string port_file, std::string token);

  // Poll set of the I/O loop.
  int listen_fd() const { return listen_fd_; }
  int tcp_listen_fd() const { return tcp_fd_; }
  void accept_tcp();
  std::list<Conn>& conns() { return conns_; }
  void accept_all();
  void read_from(Conn& c, bool hung_up);  // hung_up: the poll saw the peer close
  void write_to(Conn& c);
  void reap_dead();

  // Moves data between the firmware and the pending transfers; ticks the
  // firmware about every millisecond and whenever the host's demand changes.
  void service();
  // When service() next has work by time alone (Firmware::kNever: none).
  uint64_t next_due_us() const;
  // Whether the I/O loop may leave `c`'s requests unread until next_due_us()
  // (at most kDeferUs away): during a paced scan, a connection that still
  // has reads queued needs its next one only when the next data go out, so
  // the requests that follow each completion are taken in the same wake-up
  // as the next transfer instead of one of their own.
  static constexpr uint64_t kDeferUs = 20000;
  bool may_defer_input(const Conn& c, uint64_t now) const;
  // Makes the next service() tick: the control interface changed the board.
  void poke() { demand_changed_ = true; }

  void inject(const FaultSpec& f);
  void clear_faults();
  void set_raw_stream(bool on) { raw_stream_ = on; }
  std::vector<LogEntry> log() const { return {log_.begin(), log_.end()}; }
  void clear_log() { log_.clear(); }

  // Bus
  void in_write(const uint8_t* data, size_t n, bool end_transfer, bool is_reply) override;
  size_t in_backlog() const override;
  size_t in_demand() const override;
  void in_flush() override;
  uint64_t now_us() const override { return clock_.now_us(); }

 private:
  struct PendingIn {
    Conn* conn;
    uint32_t tag;
    uint32_t len;
    std::vector<uint8_t> got;
  };
  struct PendingOut {
    Conn* conn;
    uint32_t tag;
    std::vector<uint8_t> data;
    size_t taken = 0;
  };
  struct Boundary {
    uint64_t pos;  // stream offset the boundary follows
    bool zlp;      // a zero-length packet of its own (not the end of data)
  };
  struct Delayed {
    uint64_t due_us;
    std::vector<uint8_t> data;
    bool end;
  };

  void dispatch(Conn& c, const usbkit::wire::Request& r, const uint8_t* payload);
  void control(Conn& c, const usbkit::wire::Request& r, const uint8_t* payload);
  void complete(Conn* c, uint32_t tag, uint32_t error, uint32_t usbd, uint32_t actual,
                const uint8_t* data = nullptr, size_t n = 0);
  void complete_in(PendingIn& p, uint32_t error, uint32_t usbd);
  void complete_out(PendingOut& p, uint32_t error, uint32_t usbd);
  // Ends pending transfers matching `pred` with the given status.
  template <class Pred>
  void fail_pending(Pred pred, uint32_t error, uint32_t usbd);
  void stream_append(const uint8_t* data, size_t n, bool end);
  void serve_in();
  void serve_out();
  void release_delayed();
  void drop_conn(Conn& c);
  void add_log(LogEntry e);
  FaultSpec* active_fault(Fault kind);
  void use_fault(Fault kind);
  uint16_t packet_size() const { return spec_.full_speed ? 64 : 512; }
  std::vector<uint8_t> info_block() const;

  int id_;
  BoardSpec spec_;
  std::string path_;
  const Clock& clock_;
  std::unique_ptr<Firmware> fw_;
  int listen_fd_ = -1;
  int tcp_fd_ = -1;
  std::string port_file_, token_;
  std::list<Conn> conns_;

  // Bulk IN stream: bytes written by the firmware, taken by pending reads
  // in the order they were queued by any connection.
  ByteQueue stream_;
  uint64_t taken_ = 0;      // stream offset of stream_.front()
  uint64_t seg_start_ = 0;  // offset where the current transfer began
  std::deque<Boundary> bounds_;
  std::deque<Delayed> delayed_;
  std::deque<PendingIn> reads_;
  std::deque<PendingOut> writes_;
  std::map<uint8_t, uint32_t> pipe_size_{{fw::wire::kEndpointIn, 4096},
                                         {fw::wire::kEndpointOut, 4096}};

  bool halted_in_ = false, halted_out_ = false, dropped_ = false;
  bool raw_stream_ = false;
  uint16_t raw_counter_ = 0;
  std::vector<FaultSpec> faults_;
  bool demand_changed_ = true;
  uint64_t last_tick_us_ = 0;
  std::deque<LogEntry> log_;
};

// A listening socket on 127.0.0.1 (never another address) on a port of the
// system's choice, written to `port_file` (0600); -1 on failure.
int listen_loopback(const std::string& port_file);

}  // namespace vsim
