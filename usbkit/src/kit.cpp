// Core of the kit: device and endpoint objects over one backend. Every
// endpoint object owns one connection; several threads may use it at once
// (a transfer in one, an abort from another), so completions are matched
// to their requests by tag and whoever waits takes turns reading them.
#include <chrono>
#include <cstring>
#include <unordered_map>

#include <vantrel/platform/platform.h>

#include "backend.h"

#include <vantrel/platform/trace.h>

namespace usbkit {

struct Transfer {
  uint32_t tag = 0;
  const Endpoint* owner = nullptr;
  uint32_t length = 0;  // asked of the device
};

std::array<uint8_t, 7> EndpointDescriptor::bytes() const {
  return {length,
          type,
          address,
          attributes,
          static_cast<uint8_t>(max_packet_size & 0xFF),
          static_cast<uint8_t>(max_packet_size >> 8),
          interval};
}

EndpointDescriptor EndpointDescriptor::from_bytes(const uint8_t* s) {
  EndpointDescriptor d;
  d.length = s[0];
  d.type = s[1];
  d.address = s[2];
  d.attributes = s[3];
  d.max_packet_size = static_cast<uint16_t>(s[4] | (s[5] << 8));
  d.interval = s[6];
  return d;
}

namespace {

using backend::Op;
using Clock = std::chrono::steady_clock;

// Bound on housekeeping requests (abort, pipe reset, descriptors) and on
// the wait for the board to confirm a cancellation.
constexpr uint32_t kHousekeepingMs = 2000;

// On a backend that batches, a queued read goes out at once only while
// fewer than this many sent reads wait for data; otherwise with the next
// batch, which leaves when the count falls below it, when a caller waits
// for an unsent read, or before any other request (so that order holds).
// 64 reads kept queued then cost one send per 32, and the device always
// holds at least 32 of them.
constexpr uint32_t kBatchLowWater = 32;

const char* op_name(Op op) {
  switch (op) {
    case Op::Info:
      return "info";
    case Op::Control:
      return "control";
    case Op::BulkIn:
      return "bulk-in";
    case Op::BulkOut:
      return "bulk-out";
    case Op::Cancel:
      return "cancel";
    case Op::Abort:
      return "abort";
    case Op::ResetPipe:
      return "reset-pipe";
    case Op::ResetPort:
      return "reset-port";
    case Op::PipeSize:
      return "pipe-size";
  }
  return "?";
}

void trace_submit(const backend::Submission& s) {
  if (!vplat::tracing(vplat::TraceLevel::kTransfers)) return;
  vplat::trace("kit-submit", "tag %u op %s ep 0x%02x length %u", s.tag, op_name(s.op), s.endpoint,
               s.length);
}

void trace_done(const backend::Reaped& r) {
  if (!vplat::tracing(vplat::TraceLevel::kTransfers)) return;
  vplat::trace("kit-done", "tag %u error %u usbd 0x%08x length %u", r.tag, r.error, r.usbd,
               r.actual);
}

struct Result {
  uint32_t error = kErrorSuccess;
  uint32_t usbd = kUsbdSuccess;
  uint32_t actual = 0;
};

class Channel {
 public:
  Channel(const backend::Ops& ops, Handle conn)
      : ops_(ops),
        conn_(conn),
        batches_(backend::batches_reads(ops, conn)),
        generation_(vplat::fork_generation()) {}
  // A connection inherited across a fork was closed as the child started:
  // its number may be one of the child's own by now.
  ~Channel() {
    if (generation_ == vplat::fork_generation()) ops_.close(conn_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // 0 when the request could not be sent (the connection is broken).
  // `queued_read`: an asynchronous bulk read, which may wait for a batch.
  uint32_t start(Op op, uint8_t ep, const std::array<uint8_t, 8>& setup, const uint8_t* out,
                 uint32_t length, uint8_t* in = nullptr, uint32_t cap = 0,
                 bool queued_read = false) {
    vplat::MutexLock send(send_mu_);
    const bool defer = queued_read && batches_;
    uint32_t tag;
    backend::Submission s;
    {
      vplat::MutexLock lock(mu_);
      if (broken_) return 0;
      tag = next_tag_++;
      if (next_tag_ == 0) next_tag_ = 1;
      Slot& slot = slots_[tag];
      slot = Slot{in, cap};
      s = backend::Submission{tag, op, ep, setup, out, length, in};
      trace_submit(s);
      if (defer) {
        slot.unsent = true;
        unsent_.push_back(s);
        if (reads_in_flight_ >= kBatchLowWater) return tag;
      }
    }
    // Reads queued before this request go first.
    if (!flush()) return 0;
    if (defer) return tag;
    if (!backend::submit(ops_, conn_, s)) {
      vplat::MutexLock lock(mu_);
      slots_.erase(tag);
      break_all();
      return 0;
    }
    return tag;
  }

  // True once request `tag` has completed (also when the device went away).
  bool await(uint32_t tag, uint32_t timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    if (wants_flush(tag)) {
      vplat::MutexLock send(send_mu_);
      flush();
    }
    vplat::MutexLock lock(mu_);
    for (;;) {
      auto it = slots_.find(tag);
      if (it == slots_.end() || it->second.done) return true;
      auto now = Clock::now();
      if (now >= deadline) return false;
      if (reaping_) {
        cv_.wait_until(mu_, deadline);
        continue;
      }
      reaping_ = true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      lock.unlock();
      backend::ReapResult r = ops_.reap(conn_, static_cast<uint32_t>(left) + 1, &scratch_);
      lock.lock();
      reaping_ = false;
      if (r == backend::ReapResult::Got) {
        trace_done(scratch_);
        deliver();
      }
      if (r == backend::ReapResult::Broken) break_all();
      cv_.notify_all();
    }
  }

  bool done(uint32_t tag) {
    vplat::MutexLock lock(mu_);
    auto it = slots_.find(tag);
    return it == slots_.end() || it->second.done;
  }

  // Removes a completed request and gives its result.
  Result take(uint32_t tag) {
    vplat::MutexLock lock(mu_);
    auto it = slots_.find(tag);
    if (it == slots_.end()) return Result{kErrorDeviceGone, kUsbdDeviceGone, 0};
    Result r = it->second.result;
    slots_.erase(it);
    return r;
  }

  void cancel(uint32_t tag) {
    backend::Submission s{tag, Op::Cancel, 0, {}, nullptr, 0, nullptr};
    vplat::MutexLock send(send_mu_);
    if (!flush()) return;
    if (!backend::submit(ops_, conn_, s)) {
      vplat::MutexLock lock(mu_);
      break_all();
    }
  }

  // The caller gives up on `tag`: its buffer may go away, so a late
  // completion is dropped.
  void abandon(uint32_t tag) {
    vplat::MutexLock lock(mu_);
    auto it = slots_.find(tag);
    if (it == slots_.end()) return;
    if (it->second.unsent) {
      // Never sent: it never will be.
      std::erase_if(unsent_, [tag](const backend::Submission& s) { return s.tag == tag; });
      slots_.erase(it);
      return;
    }
    if (it->second.done)
      slots_.erase(it);
    else
      it->second.abandoned = true;
  }

  // Synchronous request bounded by `timeout_ms`. A request that does not
  // complete in time is cancelled on the device before this returns, so it
  // cannot take data meant for a later one. `timed_out` tells that case.
  Result run(Op op, uint8_t ep, const std::array<uint8_t, 8>& setup, const uint8_t* out,
             uint32_t length, uint8_t* in, uint32_t cap, uint32_t timeout_ms, bool* timed_out) {
    *timed_out = false;
    uint32_t tag = start(op, ep, setup, out, length, in, cap);
    if (tag == 0) return Result{kErrorDeviceGone, kUsbdDeviceGone, 0};
    if (!await(tag, timeout_ms)) return cancel_and_take(tag, timed_out);
    return take(tag);
  }

  // Cancels a request that has not completed. If it completed after all
  // (a race with the device), its result stands and nothing is lost.
  Result cancel_and_take(uint32_t tag, bool* timed_out) {
    cancel(tag);
    if (!await(tag, kHousekeepingMs)) {
      forget(tag);
      *timed_out = true;
      return Result{kErrorIoPending, kUsbdTimeout, 0};
    }
    Result r = take(tag);
    if (r.error == kErrorCancelled) {
      *timed_out = true;
      r.error = kErrorIoPending;
    }
    return r;
  }

  // abandon() for a request whose buffer the backend may still write.
  void forget(uint32_t tag) {
    if (ops_.forget != nullptr) ops_.forget(conn_, tag);
    abandon(tag);
  }

  Handle conn() const { return conn_; }

 private:
  struct Slot {
    uint8_t* in = nullptr;
    uint32_t cap = 0;
    bool done = false;
    bool abandoned = false;
    bool unsent = false;   // waits in unsent_ for its batch
    bool counted = false;  // a sent read counted in reads_in_flight_
    Result result{};
  };

  // Whether `tag` or the device's dwindling queue needs the unsent reads
  // sent before the caller waits.
  bool wants_flush(uint32_t tag) {
    vplat::MutexLock lock(mu_);
    if (unsent_.empty()) return false;
    auto it = slots_.find(tag);
    return reads_in_flight_ < kBatchLowWater || (it != slots_.end() && it->second.unsent);
  }

  // Sends the unsent reads in one batch, under send_mu_ so that batches and
  // other requests leave in the order they were queued. False when the
  // connection broke (every request then ends).
  bool flush() VTL_REQUIRES(send_mu_) {
    {
      vplat::MutexLock lock(mu_);
      if (broken_) return false;
      if (unsent_.empty()) return true;
      batch_.swap(unsent_);
      unsent_.clear();
      for (const backend::Submission& s : batch_) {
        auto it = slots_.find(s.tag);
        if (it == slots_.end()) continue;
        it->second.unsent = false;
        it->second.counted = true;
        ++reads_in_flight_;
      }
    }
    const bool ok = ops_.submit_batch(conn_, batch_.data(), batch_.size());
    batch_.clear();
    if (ok) return true;
    vplat::MutexLock lock(mu_);
    break_all();
    return false;
  }

  void deliver() VTL_REQUIRES(mu_) {
    auto it = slots_.find(scratch_.tag);
    if (it == slots_.end()) return;
    if (it->second.counted) {
      it->second.counted = false;
      --reads_in_flight_;
    }
    if (it->second.abandoned) {
      slots_.erase(it);
      return;
    }
    Slot& s = it->second;
    size_t n = std::min<size_t>(scratch_.size, s.cap);
    if (n > 0) std::memcpy(s.in, scratch_.data, n);
    // A backend that hands the data back vouches only for what it carried
    // (the rest of the buffer is stale); one that wrote in place, for its
    // count.
    uint32_t actual = scratch_.actual;
    if (s.in != nullptr) {
      actual = std::min<uint32_t>(actual, s.cap);
      if (scratch_.data != nullptr) actual = std::min<uint32_t>(actual, scratch_.size);
    }
    s.result = Result{scratch_.error, scratch_.usbd, actual};
    s.done = true;
  }

  // The device is gone: every request ends now.
  void break_all() VTL_REQUIRES(mu_) {
    broken_ = true;
    unsent_.clear();
    reads_in_flight_ = 0;
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (it->second.abandoned) {
        it = slots_.erase(it);
        continue;
      }
      if (!it->second.done)
        it->second = Slot{.done = true, .result = {kErrorDeviceGone, kUsbdDeviceGone, 0}};
      ++it;
    }
    cv_.notify_all();
  }

  const backend::Ops& ops_;
  Handle conn_;
  const bool batches_;
  const uint64_t generation_;
  // Lock order: send_mu_, then mu_.
  vplat::Mutex send_mu_;
  std::vector<backend::Submission> batch_ VTL_GUARDED_BY(send_mu_);  // the batch being sent
  vplat::Mutex mu_;
  std::vector<backend::Submission> unsent_ VTL_GUARDED_BY(mu_);
  uint32_t reads_in_flight_ VTL_GUARDED_BY(mu_) = 0;
  vplat::CondVar cv_;
  bool reaping_ VTL_GUARDED_BY(mu_) = false;
  bool broken_ VTL_GUARDED_BY(mu_) = false;
  uint32_t next_tag_ VTL_GUARDED_BY(mu_) = 1;
  std::unordered_map<uint32_t, Slot> slots_ VTL_GUARDED_BY(mu_);
  // Written by the one reaper (reaping_ set) without mu_, read under mu_.
  backend::Reaped scratch_;
};

// One implementation for bulk and control endpoints; Base is Endpoint or
// ControlEndpoint.
template <class Base>
class KitEndpoint final : public Base {
 public:
  KitEndpoint(const backend::Ops& ops, Handle conn, const EndpointDescriptor& d) : ch_(ops, conn) {
    this->desc_ = d;
  }
  ~KitEndpoint() override {
    for (auto& [tag, t] : tickets_) ch_.abandon(tag);
  }

  void set_transfer_size(int32_t bytes) override {
    if (bytes < 0) {
      this->last_error_ = kErrorInvalidParameter;
      return;
    }
    std::array<uint8_t, 8> setup{1};
    housekeeping(Op::PipeSize, setup, static_cast<uint32_t>(bytes));
  }

  int32_t transfer_size() const override {
    Result r = const_cast<KitEndpoint*>(this)->housekeeping(Op::PipeSize, {}, 0);
    return r.error == kErrorSuccess ? static_cast<int32_t>(r.actual) : 0;
  }

  bool transfer(uint8_t* buf, int32_t& len) override {
    if (len < 0 || (len > 0 && buf == nullptr)) return refuse(len);
    uint32_t n = static_cast<uint32_t>(len);
    std::array<uint8_t, 8> setup{};
    Op op;
    bool in;
    if constexpr (std::is_same_v<Base, ControlEndpoint>) {
      if (n > 0xFFFF) return refuse(len);
      op = Op::Control;
      setup = {this->request_type_byte(),
               this->req_code,
               static_cast<uint8_t>(this->value & 0xFF),
               static_cast<uint8_t>(this->value >> 8),
               static_cast<uint8_t>(this->index & 0xFF),
               static_cast<uint8_t>(this->index >> 8),
               static_cast<uint8_t>(n & 0xFF),
               static_cast<uint8_t>(n >> 8)};
      in = this->direction == ControlEndpoint::Direction::FromDevice;
    } else {
      in = this->desc_.is_in();
      op = in ? Op::BulkIn : Op::BulkOut;
    }
    bool timed_out;
    Result r = ch_.run(op, this->desc_.address, setup, in ? nullptr : buf, n, in ? buf : nullptr,
                       in ? n : 0, this->timeout_ms_, &timed_out);
    // The device's count is its word: never more than was asked or sent.
    len = static_cast<int32_t>(std::min(r.actual, n));
    return record(r);
  }

  Transfer* begin_read(uint8_t* buf, int32_t len) override {
    if constexpr (std::is_same_v<Base, ControlEndpoint>) {
      this->last_error_ = kErrorInvalidParameter;
      return nullptr;
    } else {
      if (!this->desc_.is_in() || len < 0 || (len > 0 && buf == nullptr)) {
        this->last_error_ = kErrorInvalidParameter;
        return nullptr;
      }
      uint32_t n = static_cast<uint32_t>(len);
      uint32_t tag = ch_.start(Op::BulkIn, this->desc_.address, {}, nullptr, n, buf, n, true);
      if (tag == 0) {
        record(Result{kErrorDeviceGone, kUsbdDeviceGone, 0});
        return nullptr;
      }
      vplat::MutexLock lock(tickets_mu_);
      auto t = std::make_unique<Transfer>(Transfer{tag, this, n});
      Transfer* raw = t.get();
      tickets_.emplace(tag, std::move(t));
      return raw;
    }
  }

  bool wait(Transfer* t, uint32_t timeout_ms) override {
    if (t == nullptr || t->owner != this) {
      this->last_error_ = kErrorInvalidParameter;
      return false;
    }
    if (ch_.await(t->tag, timeout_ms)) return true;
    this->last_error_ = kErrorIoPending;
    return false;
  }

  bool finish(Transfer* t, int32_t& len) override {
    if (t == nullptr || t->owner != this) {
      this->last_error_ = kErrorInvalidParameter;
      len = 0;
      return false;
    }
    const uint32_t tag = t->tag, asked = t->length;
    bool timed_out = false;
    Result r = ch_.done(tag) ? ch_.take(tag) : ch_.cancel_and_take(tag, &timed_out);
    {
      vplat::MutexLock lock(tickets_mu_);
      tickets_.erase(tag);
    }
    len = static_cast<int32_t>(std::min(r.actual, asked));
    return record(r);
  }

  bool reset_pipe() override { return housekeeping(Op::ResetPipe, {}, 0).error == kErrorSuccess; }
  bool abort_pipe() override { return housekeeping(Op::Abort, {}, 0).error == kErrorSuccess; }

 private:
  bool refuse(int32_t& len) {
    len = 0;
    this->last_error_ = kErrorInvalidParameter;
    return false;
  }

  bool record(const Result& r) {
    this->last_error_ = r.error;
    this->usb_status_ = r.usbd;
    return r.error == kErrorSuccess;
  }

  // Requests about the pipe rather than data; they leave last_error alone
  // unless the device is gone, so that a caller can still read why the
  // transfer before them failed.
  Result housekeeping(Op op, const std::array<uint8_t, 8>& setup, uint32_t length) {
    bool timed_out;
    Result r = ch_.run(op, this->desc_.address, setup, nullptr, length, nullptr, 0, kHousekeepingMs,
                       &timed_out);
    if (r.error == kErrorDeviceGone) this->last_error_ = r.error;
    return r;
  }

  Channel ch_;
  vplat::Mutex tickets_mu_;
  std::unordered_map<uint32_t, std::unique_ptr<Transfer>> tickets_ VTL_GUARDED_BY(tickets_mu_);
};

class KitDevice final : public Device {
 public:
  explicit KitDevice(Guid guid) : guid_(std::move(guid)) {
    if (device_count() > 0) open(0);
  }
  ~KitDevice() override { close(); }

  int device_count() override { return static_cast<int>(backend::list(guid_).size()); }

  bool open(int index) override {
    close();
    std::vector<std::string> paths = backend::list(guid_);
    if (index < 0 || index >= static_cast<int>(paths.size())) return false;
    return open_listed(paths[static_cast<size_t>(index)]);
  }

  bool open_path(std::string_view path) override {
    close();
    for (const std::string& p : backend::list(guid_))
      if (p == path) return open_listed(p);
    return false;
  }

  void close() override {
    bulk_in_.reset();
    bulk_out_.reset();
    control_.reset();
    ch_.reset();
    endpoints_.clear();
    path_.clear();
    address_ = 0;
    device_desc_ = {};
  }

  bool is_open() const override { return ch_ != nullptr; }
  Handle handle() const override { return ch_ ? ch_->conn() : kInvalidHandle; }
  std::string path() const override { return path_; }
  uint8_t usb_address() const override { return address_; }
  DeviceDescriptor device_descriptor() const override { return device_desc_; }
  std::vector<EndpointDescriptor> endpoints() const override { return endpoints_; }
  Endpoint* bulk_in() override { return bulk_in_.get(); }
  Endpoint* bulk_out() override { return bulk_out_.get(); }
  ControlEndpoint* control() override { return control_.get(); }

  bool reset_port() override {
    if (!ch_) return false;
    bool timed_out;
    return ch_->run(Op::ResetPort, 0, {}, nullptr, 0, nullptr, 0, kHousekeepingMs, &timed_out)
               .error == kErrorSuccess;
  }

 private:
  // `path` is one the backend listed just now.
  bool open_listed(const std::string& path) {
    const backend::Ops& owner = backend::owner_of_path(path);
    Handle conn = owner.open_path(path);
    if (conn == kInvalidHandle) return false;
    ch_ = std::make_unique<Channel>(owner, conn);
    std::vector<uint8_t> info(1 + 18 + 7 * 16);
    bool timed_out;
    Result r = ch_->run(Op::Info, 0, {}, nullptr, static_cast<uint32_t>(info.size()), info.data(),
                        static_cast<uint32_t>(info.size()), kHousekeepingMs, &timed_out);
    if (r.error != kErrorSuccess || r.actual < 19 || (r.actual - 19) % 7 != 0) {
      close();
      return false;
    }
    address_ = info[0];
    std::memcpy(device_desc_.data(), &info[1], 18);
    EndpointDescriptor control;
    control.max_packet_size = device_desc_[7];
    endpoints_.assign(1, control);
    for (uint32_t off = 19; off + 7 <= r.actual; off += 7)
      endpoints_.push_back(EndpointDescriptor::from_bytes(&info[off]));
    control_ = make_control_endpoint(conn, control);
    for (size_t i = 1; i < endpoints_.size(); ++i) {
      const EndpointDescriptor& d = endpoints_[i];
      if (d.attributes != 2) continue;
      auto& slot = d.is_in() ? bulk_in_ : bulk_out_;
      if (!slot) slot = make_bulk_endpoint(conn, d);
    }
    if (!control_) {
      close();
      return false;
    }
    path_ = path;
    return true;
  }

  Guid guid_;
  std::unique_ptr<Channel> ch_;
  std::string path_;
  uint8_t address_ = 0;
  DeviceDescriptor device_desc_{};
  std::vector<EndpointDescriptor> endpoints_;
  std::unique_ptr<Endpoint> bulk_in_, bulk_out_;
  std::unique_ptr<ControlEndpoint> control_;
};

}  // namespace

std::unique_ptr<Endpoint> make_bulk_endpoint(Handle device, const EndpointDescriptor& d) {
  const backend::Ops& ops = backend::owner_of(device);
  Handle conn = ops.open_sibling(device);
  if (conn == kInvalidHandle) return nullptr;
  return std::make_unique<KitEndpoint<Endpoint>>(ops, conn, d);
}

std::unique_ptr<ControlEndpoint> make_control_endpoint(Handle device, const EndpointDescriptor& d) {
  const backend::Ops& ops = backend::owner_of(device);
  Handle conn = ops.open_sibling(device);
  if (conn == kInvalidHandle) return nullptr;
  return std::make_unique<KitEndpoint<ControlEndpoint>>(ops, conn, d);
}

Handle open_device_path(std::string_view path) {
  return backend::owner_of_path(path).open_path(path);
}

Handle duplicate_handle(Handle own) {
  if (own == kInvalidHandle) return kInvalidHandle;
  const backend::Ops& ops = backend::owner_of(own);
  return ops.duplicate != nullptr ? ops.duplicate(own) : vplat::duplicate_handle(own);
}

Handle duplicate_from_process(uint64_t process_key, Handle conn, std::string_view path) {
  if (conn == kInvalidHandle) return kInvalidHandle;
  const backend::Ops& ops = backend::owner_of_path(path);
  return ops.duplicate_from != nullptr ? ops.duplicate_from(process_key, conn)
                                       : vplat::duplicate_from_process(process_key, conn);
}

bool close_handle(Handle h) {
  if (h == kInvalidHandle) return false;
  backend::owner_of(h).close(h);
  return true;
}

std::unique_ptr<Device> create_device(const Guid& guid) {
  return std::make_unique<KitDevice>(guid);
}

}  // namespace usbkit
