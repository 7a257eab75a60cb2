// What the host sees of the bulk IN stream and of each injected fault.
#include <chrono>

#include "../usbkit/sim_fixture.h"

namespace {

using namespace std::chrono;
using vsim::Fault;
using vsim::FaultSpec;
using vsim::Profile;

// Opens a board as the host does and keeps its bulk IN and control endpoints for the tests. Bytes
// are ordered through `ctl` and collected through `in`; what one step leaves unread is met by the
// next read, so a test must account for all the bytes it causes.
class Wire : public vtest::SimTest {
 protected:
  void open_board(int index = 0, Profile p = Profile::Tavix) {
    dev = usbkit::create_device(guid(p));
    ASSERT_TRUE(dev->open(index));
    in = usbkit::make_bulk_endpoint(dev->handle(), dev->endpoints()[1]);
    // An ASSERT in a helper leaves only the helper: after a failure here the test itself runs on.
    ctl = usbkit::make_control_endpoint(dev->handle(), dev->endpoints()[0]);
    ASSERT_TRUE(in && ctl);
    in->set_timeout(1000);
  }
  // The script firmware writes n counter bytes (see ScriptFirmware).
  void board_writes(uint16_t n, bool end, bool reply = false) {
    // The words sit at byte offsets 2, 4 and 6 of the command block. With `end` false the transfer
    // stays open after the last byte; `reply` says whether the bytes count as a reply, which is
    // what the reply faults act on.
    ASSERT_TRUE(vtest::send_command(*ctl, 0x7001, {{2, n}, {4, end}, {6, reply}}));
  }
  struct Read {
    bool ok;
    int32_t len;
    uint32_t error;
    std::vector<uint8_t> data;
  };
  Read read(int32_t n) {
    std::vector<uint8_t> b(static_cast<size_t>(n));
    // `n` goes in as the room in the buffer and comes back as the number of bytes received.
    bool ok = in->transfer(b.data(), n);
    b.resize(static_cast<size_t>(n));
    return Read{ok, n, in->last_error(), b};
  }
  // Also serves as a check that the stream is in step: bytes left over from an earlier transfer
  // would arrive in place of the revision. Gives -1 when the command fails or the answer is not
  // exactly 2 bytes.
  int revision() {
    if (!vtest::send_command(*ctl, 30)) return -1;
    Read r = read(2);
    return r.ok && r.len == 2 ? r.data[0] : -1;
  }

  std::unique_ptr<usbkit::Device> dev;
  std::unique_ptr<usbkit::Endpoint> in;
  std::unique_ptr<usbkit::ControlEndpoint> ctl;
};

TEST_F(Wire, ReadsAreCutAtTransferEndsAndPacketsAsOnAHostController) {
  struct Case {
    const char* what;
    bool full_speed;
    uint16_t write;  // one transfer of this many bytes
    bool end;
    std::vector<int32_t> reads;
    std::vector<int32_t> got;  // -1: the read overflows
  };
  // Packets are 512 bytes, or 64 at full speed. A read that cannot hold the next packet overflows
  // and loses it: of 1024 bytes, a read of 100 loses the first 512 and the next read gets the
  // other 512. At full speed 200 bytes travel as 64, 64, 64 and 8; a read of 100 takes the first
  // packet, overflows on the second, and leaves 64 + 8 = 72.
  const Case cases[] = {
      {"exact reply leaves nothing behind", false, 4, true, {4, 2}, {4, 0}},
      {"longer read ends short at the transfer end", false, 3, true, {8}, {3}},
      {"open stream in whole-packet reads", false, 4096, false, {2048, 2048}, {2048, 2048}},
      {"read inside the final short packet overflows", false, 3, true, {2, 2}, {-1, 0}},
      {"read inside a full packet overflows", false, 1024, true, {100, 512}, {-1, 512}},
      {"packet-aligned reads of a long reply", false, 600, true, {512, 512}, {512, 88}},
      {"full speed: 64-byte packets", true, 130, true, {64, 64, 64}, {64, 64, 2}},
      {"full speed: read of 100 overflows at 64-byte packets",
       true,
       200,
       true,
       {100, 100},
       {-1, 72}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new simulator and namespace for each case, so that no bytes of the one before can reach
    // its reads.
    sim.reset();
    vtest::fresh_namespace("w");
    sim = vsim::Simulator::start(options());
    ASSERT_GE(add(Profile::Tavix, c.full_speed), 0);
    open_board();
    board_writes(c.write, c.end);
    // Kept short because the rows that expect 0 wait for the full timeout.
    in->set_timeout(200);
    for (size_t i = 0; i < c.reads.size(); ++i) {
      Read r = read(c.reads[i]);
      if (c.got[i] < 0) {
        EXPECT_FALSE(r.ok) << "read " << i;
        EXPECT_EQ(in->usb_status(), usbkit::kUsbdBufferOverrun);
      } else if (c.got[i] == 0) {
        EXPECT_FALSE(r.ok) << "read " << i << ": nothing may be left";
        // This error is how a read that ran out of time reports itself.
        EXPECT_EQ(r.error, usbkit::kErrorIoPending);
      } else {
        EXPECT_TRUE(r.ok) << "read " << i;
        EXPECT_EQ(r.len, c.got[i]) << "read " << i;
      }
    }
    in->set_timeout(1000);
    EXPECT_EQ(revision(), 20) << "the next command works";
    std::error_code ec;
    std::filesystem::remove_all(usbkit::wire::runtime_dir(), ec);
  }
}

// 2048 bytes fill the first read exactly, so it completes although no short packet ended the
// transfer. The empty packet is then left for the second read, which succeeds with length 0
// instead of timing out.
TEST_F(Wire, ZeroLengthPacketIsATransferOfItsOwn) {
  add();
  open_board();
  board_writes(2048, false);
  ASSERT_TRUE(vtest::send_command(*ctl, 0x7002));
  Read a = read(2048);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.len, 2048);
  EXPECT_EQ(a.data[2047], 2047 & 0xFF);
  Read z = read(2048);
  EXPECT_TRUE(z.ok);
  EXPECT_EQ(z.len, 0);
}

TEST_F(Wire, ReplyFaultsAsTheHostSeesThem) {
  struct Case {
    const char* what;
    FaultSpec fault;
    bool ok;
    int32_t len;
    uint8_t byte1;  // second byte of the reply when it came
  };
  // 0x1234 travels low byte first, so the second byte is 0x12. The length is compared only for
  // rows that succeed.
  const Case cases[] = {
      {"short reply loses its last byte", {Fault::ShortReply}, true, 1, 0},
      {"long reply overflows the read", {Fault::LongReply}, false, 2, 0},
      {"error status replaces the last word", {Fault::ErrorStatus, 0x1234}, true, 2, 0x12},
      {"no reply times out", {Fault::NoReply}, false, 0, 0},
  };
  int id = add(Profile::Tavix, false, 20);
  open_board();
  in->set_timeout(300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(sim->inject_fault(id, c.fault));
    ASSERT_TRUE(vtest::send_command(*ctl, 30));
    Read r = read(2);
    EXPECT_EQ(r.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(r.len, c.len);
      // A reply cut to one byte has no second byte to look at.
      if (r.len == 2) {
        EXPECT_EQ(r.data[1], c.byte1);
      }
    }
    if (c.fault.fault == Fault::NoReply) {
      EXPECT_EQ(r.error, usbkit::kErrorIoPending);
    }
    EXPECT_EQ(revision(), 20) << "a fault with count 1 hits one reply only";
  }
}

TEST_F(Wire, FaultCountAndClearing) {
  int id = add();
  open_board();
  in->set_timeout(200);
  // The last field is the count: 2 loses two replies and lets the third through, while -1 loses
  // replies until the faults are cleared.
  ASSERT_TRUE(sim->inject_fault(id, FaultSpec{Fault::NoReply, 10, 0, 2}));
  EXPECT_EQ(revision(), -1);
  EXPECT_EQ(revision(), -1);
  EXPECT_EQ(revision(), 20);
  ASSERT_TRUE(sim->inject_fault(id, FaultSpec{Fault::NoReply, 10, 0, -1}));
  EXPECT_EQ(revision(), -1);
  EXPECT_EQ(revision(), -1);
  ASSERT_TRUE(sim->clear_faults(id));
  EXPECT_EQ(revision(), 20);
  EXPECT_FALSE(sim->inject_fault(id + 100, FaultSpec{Fault::NoReply})) << "unknown board";
}

TEST_F(Wire, SlowReplyArrivesLateAndInOrder) {
  int id = add();
  open_board();
  ASSERT_TRUE(sim->inject_fault(id, FaultSpec{Fault::SlowReply, 10, 300, 1}));
  ASSERT_TRUE(vtest::send_command(*ctl, 30));
  board_writes(3, true);  // not a reply, yet it must not overtake the slow one
  // The clock starts after both commands are sent, when part of the 300 ms delay may have passed;
  // hence the lower limit of 250.
  auto t0 = steady_clock::now();
  Read a = read(2);
  auto ms = duration_cast<milliseconds>(steady_clock::now() - t0).count();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.data[0], 20);
  EXPECT_GE(ms, 250);
  EXPECT_LT(ms, 900);
  Read b = read(3);
  EXPECT_TRUE(b.ok);
  EXPECT_EQ(b.len, 3);
}

TEST_F(Wire, PortDropFailsEverythingUntilReplugOrClear) {
  int id = add();
  open_board();
  uint8_t buf[16];
  auto* t = in->begin_read(buf, 16);
  (void)in->transfer_size();
  // The read is queued before the port drops, to show that a waiting transfer fails too and not
  // just new ones.
  ASSERT_TRUE(sim->inject_fault(id, FaultSpec{Fault::PortDrop}));
  int32_t n;
  // `wait` only tells that the read is over; `finish` tells how it ended.
  ASSERT_TRUE(in->wait(t, 1000));
  EXPECT_FALSE(in->finish(t, n));
  EXPECT_EQ(in->last_error(), usbkit::kErrorDeviceGone);
  EXPECT_FALSE(vtest::send_command(*ctl, 30));
  EXPECT_EQ(ctl->last_error(), usbkit::kErrorDeviceGone);
  EXPECT_EQ(vtest::endpoint_status(*ctl, 0x86), -1);
  ASSERT_TRUE(sim->clear_faults(id));
  // The endpoints opened before the drop work again without being reopened.
  EXPECT_EQ(revision(), 20);
}

TEST_F(Wire, ControlRequestsTheBoardDoesNotKnowStall) {
  int id = add();
  open_board();
  ctl->target = usbkit::ControlEndpoint::Target::Device;
  ctl->req_type = usbkit::ControlEndpoint::ReqType::Vendor;
  ctl->direction = usbkit::ControlEndpoint::Direction::FromDevice;
  ctl->req_code = 0xB0;
  uint8_t b[60];
  int32_t len = 60;
  EXPECT_FALSE(ctl->transfer(b, len));
  EXPECT_EQ(ctl->usb_status(), usbkit::kUsbdStall);
  EXPECT_EQ(vtest::endpoint_status(*ctl, 0x81), -1) << "no such endpoint";
  EXPECT_EQ(revision(), 20) << "a stalled control request does not halt the board";
  auto log = sim->log(id);
  // From the end, the log holds the revision command, the endpoint status request and the vendor
  // read. 0xC0 is 0x80 for device to host plus 0x40 for vendor.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[log.size() - 3].request_type, 0xC0);
  EXPECT_EQ(log[log.size() - 2].request_type, 0x82);
  EXPECT_EQ(log[log.size() - 2].index, 0x81);
}

TEST_F(Wire, GarbageOnTheWireDropsOnlyThatConnection) {
  add();
  open_board();
  std::string path = dev->path();
  struct Frame {
    const char* what;
    usbkit::wire::Request r;
    bool queues_a_read;  // a read ahead of ours takes the reply, as on a host controller
  };
  usbkit::wire::Request huge;
  huge.size = 0xFFFFFFF0u;
  usbkit::wire::Request bad_op;
  bad_op.op = 0xEE;
  usbkit::wire::Request huge_read;
  huge_read.op = static_cast<uint8_t>(usbkit::wire::Op::BulkIn);
  huge_read.endpoint = 0x86;
  huge_read.length = 0xFFFFFFFFu;
  for (const Frame& f :
       {Frame{"oversized payload", huge, false}, Frame{"unknown op", bad_op, false},
        Frame{"4 GiB read", huge_read, true}}) {
    SCOPED_TRACE(f.what);
    // A second connection to the same board, written to directly so that the kit cannot refuse the
    // bad request first.
    int fd = usbkit::wire::connect_unix(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, &f.r, sizeof f.r), static_cast<ssize_t>(sizeof f.r));
    // The 4 GiB read is a known operation and waits in the queue, where it would take the revision
    // reply, so the board is asked only after the connection is closed.
    if (!f.queues_a_read) {
      EXPECT_EQ(revision(), 20) << "the board still serves its other connections";
    } else {
      (void)in->transfer_size();  // let the board see the read before closing
    }
    ::close(fd);
    (void)in->transfer_size();
    EXPECT_EQ(revision(), 20) << "a closed connection leaves nothing pending";
  }
}

}  // namespace
