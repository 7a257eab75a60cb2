// What the exports cannot reach: the transport primitives on a board
// context that has no endpoint objects, and the status mapping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core.h"

namespace drv {
// Failures show the code, as a caller of the C interface sees it.
void PrintTo(Status s, std::ostream* os) { *os << to_c(s); }
}  // namespace drv

namespace {

// Endpoint objects that write what the primitives ask of them in a journal.
using Journal = std::vector<std::string>;

// Scripted bulk pipe. Both directions write to one journal, each line prefixed with the endpoint's
// name, so a test can compare the order of calls across endpoints and not just their number.
class FakeBulk : public usbkit::Endpoint {
 public:
  FakeBulk(Journal& j, std::string name) : j_(j), name_(std::move(name)) {}
  // The outcome stays in force for every later transfer until answer() is called again. An
  // endpoint that was never given one succeeds with the full length.
  void answer(bool ok, int32_t moved, uint32_t error = 0) {
    ok_ = ok;
    moved_ = moved;
    error_ = error;
  }
  void set_transfer_size(int32_t) override {}
  int32_t transfer_size() const override { return 2048; }
  // The journal line is built before len is overwritten, so it shows the length asked for, not the
  // length moved. The buffer is never touched; only status and count matter here.
  bool transfer(uint8_t*, int32_t& len) override {
    j_.push_back(name_ + " transfer " + std::to_string(len) + " t=" + std::to_string(timeout()));
    // The count is not clamped to the request: asked for 4 with moved_ at 5, it reports 5, which
    // is how the "long" case is made.
    len = moved_ < 0 ? len : moved_;
    last_error_ = ok_ ? 0 : error_;
    return ok_;
  }
  usbkit::Transfer* begin_read(uint8_t*, int32_t) override { return nullptr; }
  bool wait(usbkit::Transfer*, uint32_t) override { return false; }
  bool finish(usbkit::Transfer*, int32_t&) override { return false; }
  bool reset_pipe() override {
    j_.push_back(name_ + " reset");
    return true;
  }
  bool abort_pipe() override {
    j_.push_back(name_ + " abort");
    return true;
  }

 private:
  // Held by reference, so the journal must outlive the endpoint.
  Journal& j_;
  std::string name_;
  bool ok_ = true;
  int32_t moved_ = -1;  // -1: everything asked
  uint32_t error_ = 0;
};

class FakeControl : public usbkit::ControlEndpoint {
 public:
  explicit FakeControl(Journal& j) : j_(j) {}
  uint8_t halted = 0;
  bool ok = true;
  int32_t moved = -1;
  uint32_t error = 0;
  void set_transfer_size(int32_t) override {}
  int32_t transfer_size() const override { return 0; }
  // Two kinds of request are told apart. GET_STATUS always succeeds and reports halted, whatever
  // ok, moved and error say; those three script only the other requests. A test can thus fail a
  // transfer and still let the recovery ask about the pipe.
  bool transfer(uint8_t* buf, int32_t& len) override {
    char line[96];
    if (req_type == ReqType::Standard && req_code == 0) {
      std::snprintf(line, sizeof line, "GET_STATUS %02X %02X len=%d", request_type_byte(), index,
                    len);
      j_.push_back(line);
      // In the GET_STATUS reply for an endpoint, bit 0 of the first byte is the halt flag; the
      // second byte is reserved as zero.
      buf[0] = halted;
      buf[1] = 0;
      return true;
    }
    std::snprintf(line, sizeof line, "vendor %02X %02X v=%u i=%u len=%d t=%u", request_type_byte(),
                  req_code, value, index, len, timeout());
    j_.push_back(line);
    len = moved < 0 ? len : moved;
    last_error_ = ok ? 0 : error;
    return ok;
  }
  usbkit::Transfer* begin_read(uint8_t*, int32_t) override { return nullptr; }
  bool wait(usbkit::Transfer*, uint32_t) override { return false; }
  bool finish(usbkit::Transfer*, int32_t&) override { return false; }
  bool reset_pipe() override { return true; }
  bool abort_pipe() override { return true; }

 private:
  Journal& j_;
};

// The context owns the endpoints, and the raw pointers only let a test script them. j is declared
// before ctx, so it is destroyed after the endpoints that refer to it.
struct Rig {
  Journal j;
  drv::BoardContext ctx;
  FakeBulk* in;
  FakeBulk* out;
  FakeControl* control;
  Rig() {
    auto i = std::make_unique<FakeBulk>(j, "in");
    auto o = std::make_unique<FakeBulk>(j, "out");
    auto c = std::make_unique<FakeControl>(j);
    in = i.get();
    out = o.get();
    control = c.get();
    // Moving empties i, o and c, so the raw pointers have to be taken before this point.
    ctx.bulk_in = std::move(i);
    ctx.bulk_out = std::move(o);
    ctx.control = std::move(c);
  }
};

// One scripted transfer with the status and the exact journal expected. A moved of -1 means the
// full length, and halted is the byte GET_STATUS will return.
struct BulkCase {
  const char* name;
  bool ok;
  int32_t moved;
  uint32_t error;
  uint8_t halted;
  drv::Status status;
  Journal journal;
};

// The timeout is 4000 ms plus length times factor: 4000 + 4 * 1 = 4004. Any result but a full read
// starts recovery, even when the transfer itself reported success: ask whether endpoint 86 is
// halted, reset the pipe only if it is, and abort last.
TEST(Transport, BulkReadStatusAndRecoveryOrder) {
  const BulkCase cases[] = {
      {"full", true, -1, 0, 0, drv::kOk, {"in transfer 4 t=4004"}},
      {"short",
       true,
       3,
       0,
       0,
       drv::kBulkReadIo,
       {"in transfer 4 t=4004", "GET_STATUS 82 86 len=2", "in abort"}},
      {"long",
       true,
       5,
       0,
       0,
       drv::kBulkReadIo,
       {"in transfer 4 t=4004", "GET_STATUS 82 86 len=2", "in abort"}},
      {"timeout",
       false,
       0,
       997,
       0,
       drv::kTimeout,
       {"in transfer 4 t=4004", "GET_STATUS 82 86 len=2", "in abort"}},
      {"stall",
       false,
       0,
       31,
       1,
       drv::kIoctlFailed,
       {"in transfer 4 t=4004", "GET_STATUS 82 86 len=2", "in reset", "in abort"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig per case gives an empty journal, so the whole journal can be compared.
    Rig r;
    r.in->answer(c.ok, c.moved, c.error);
    r.control->halted = c.halted;
    uint8_t buf[8] = {};
    uint32_t len = 4;
    EXPECT_EQ(drv::bulk_read(&r.ctx, buf, len, 1), c.status);
    EXPECT_EQ(r.j, c.journal);
  }
}

// Here the timeout is 4000 + 2048 * 3 = 10144. Recovery runs in another order than for a read:
// abort first, then the halt query on endpoint 02, then a reset if halted.
TEST(Transport, BulkWriteStatusAndRecoveryOrder) {
  const BulkCase cases[] = {
      {"full", true, -1, 0, 0, drv::kOk, {"out transfer 2048 t=10144"}},
      {"short",
       true,
       1,
       0,
       0,
       drv::kBulkWriteIo,
       {"out transfer 2048 t=10144", "out abort", "GET_STATUS 82 02 len=2"}},
      {"stall",
       false,
       0,
       31,
       1,
       drv::kIoctlFailed,
       {"out transfer 2048 t=10144", "out abort", "GET_STATUS 82 02 len=2", "out reset"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.out->answer(c.ok, c.moved, c.error);
    r.control->halted = c.halted;
    std::vector<uint8_t> buf(2048);
    uint32_t len = 2048;
    EXPECT_EQ(drv::bulk_write(&r.ctx, buf.data(), len, 3), c.status);  // factor 3 ms/byte
    EXPECT_EQ(r.j, c.journal);
  }
}

// A command block of 30 goes out as 60 bytes, so the timeout is 4000 + 60 * 1 = 4060. Moving 59 of
// them is an I/O error although the transfer reported success.
TEST(Transport, VendorRequestSetupTimeoutAndStatus) {
  struct Case {
    const char* name;
    bool ok;
    int32_t moved;
    uint32_t error;
    drv::Status status;
  } cases[] = {{"full", true, -1, 0, drv::kOk},
               {"short", true, 59, 0, drv::kVendorRequestIo},
               {"timeout", false, 0, 997, drv::kTimeout},
               {"failure", false, 0, 31, drv::kIoctlFailed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.control->ok = c.ok;
    r.control->moved = c.moved;
    r.control->error = c.error;
    EXPECT_EQ(drv::send_command(r.ctx, drv::CommandBlock(30)), c.status);
    // No recovery for a vendor request.
    EXPECT_EQ(r.j, Journal{"vendor 40 B0 v=0 i=0 len=60 t=4060"});
  }
  Rig r;
  // The abort request carries no data, which leaves the bare 4000 ms, and zero bytes moved counts
  // as complete.
  EXPECT_EQ(drv::send_abort_request(r.ctx), drv::kOk);
  EXPECT_EQ(r.j, Journal{"vendor 40 B1 v=0 i=0 len=0 t=4000"});
}

TEST(Transport, ContextWithoutEndpointObjectsAnswers30) {
  drv::BoardContext empty;
  uint8_t buf[60] = {};
  // The cast gives both list elements the same pointer type; a plain nullptr beside &empty would
  // not let the list's type be deduced.
  for (drv::BoardContext* ctx : {static_cast<drv::BoardContext*>(nullptr), &empty}) {
    uint32_t len = sizeof buf;
    EXPECT_EQ(drv::vendor_out(ctx, 0xB0, buf, len, 1), drv::kNoDevice);
    // The length is set again before each call, so no check depends on what the call before left
    // in it.
    len = 4;
    EXPECT_EQ(drv::bulk_read(ctx, buf, len, 1), drv::kNoDevice);
    len = 4;
    EXPECT_EQ(drv::bulk_write(ctx, buf, len, 1), drv::kNoDevice);
  }
  EXPECT_EQ(drv::send_command(empty, drv::CommandBlock(30)), drv::kNoDevice);
  EXPECT_EQ(drv::send_abort_request(empty), drv::kNoDevice);
  // 45, not 1: a caller must not reset a pipe it cannot ask about.
  EXPECT_EQ(drv::endpoint_halted(nullptr, 1), 45);
}

TEST(Transport, KitErrorsMapToStatuses) {
  EXPECT_EQ(drv::map_last_error(usbkit::kErrorIoPending), drv::kTimeout);
  // Zero is in the list because a failed transfer that left no error code must still map to a
  // failure, not to kOk.
  for (uint32_t e :
       {usbkit::kErrorGenFailure, usbkit::kErrorDeviceGone, usbkit::kErrorCancelled, 0u})
    EXPECT_EQ(drv::map_last_error(e), drv::kIoctlFailed) << e;
}

TEST(Lifecycle, BoardCallsBeforeAttachAnswerTheAttachStatus) {
  // The test needs a process in which no attach has succeeded. The checks below compare against
  // this same status, so without this line they could pass on kOk.
  EXPECT_NE(drv::attach_status(), drv::kOk);
  drv::BoardGuard guard;
  EXPECT_EQ(guard.acquire(300, 0), drv::attach_status());
  EXPECT_FALSE(guard);
  EXPECT_EQ(drv::station_take(0), drv::attach_status());
  EXPECT_EQ(drv::context(0), nullptr);
}

}  // namespace
