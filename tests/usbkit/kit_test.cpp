// The kit against simulated boards: what a driver sees.
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "backend.h"
#include "board_socket.h"
#include "kit_fixture.h"

namespace {

using namespace std::chrono;
using usbkit::ControlEndpoint;
using usbkit::Endpoint;
using vsim::Fault;
using vsim::FaultSpec;
using vsim::Profile;

// Each test gets its own simulator from KitBoards and adds its boards before calling open_board().
// TearDown() stops that simulator while the members below are still alive; they are destroyed
// afterwards in reverse order of declaration, so the endpoint objects go before the device whose
// handle they were made on.
class Kit : public vtest::KitBoards {
 protected:
  // An opened device of the first tavix board, with endpoint objects of
  // its own made on the device handle, as the driver does.
  void open_board(int index = 0) {
    dev = usbkit::create_device(guid());
    // create_device() has already opened device 0 when there is one; this moves to `index`, or
    // opens device 0 again.
    ASSERT_TRUE(dev->open(index));
    in = usbkit::make_bulk_endpoint(dev->handle(), dev->endpoints()[1]);
    // endpoints() lists control first, then bulk IN (0x86), then bulk OUT (0x02);
    // DescriptorsAndEndpointsOfHighAndFullSpeedBoards checks that order.
    out = usbkit::make_bulk_endpoint(dev->handle(), dev->endpoints()[2]);
    ctl = usbkit::make_control_endpoint(dev->handle(), dev->endpoints()[0]);
    ASSERT_TRUE(in && out && ctl);
    // Bounds a read whose reply never comes, so that a broken test fails instead of hanging. Tests
    // that want a timeout set a shorter one.
    in->set_timeout(2000);
  }
  // transfer() takes the length by reference and writes back the bytes moved. `n` is this
  // function's own copy, so cutting the vector to it makes size() the received count: a failed
  // read that moved nothing gives an empty vector.
  std::vector<uint8_t> read(Endpoint& ep, int32_t n, bool* ok = nullptr) {
    std::vector<uint8_t> b(static_cast<size_t>(n));
    bool r = ep.transfer(b.data(), n);
    if (ok) *ok = r;
    b.resize(static_cast<size_t>(n));
    return b;
  }
  // A full round trip: command 30 out on the control endpoint, a two-byte reply in, of which the
  // first byte is the firmware revision. Tests use it as a probe that the board still answers and
  // that no leftover read swallows the reply. Boards from add() answer 20 unless told otherwise; a
  // short reply gives 0.
  uint8_t revision() {
    EXPECT_TRUE(vtest::send_command(*ctl, 30));
    bool ok;
    auto r = read(*in, 2, &ok);
    EXPECT_TRUE(ok);
    return r.size() == 2 ? r[0] : 0;
  }
  // The board has seen everything sent before on this endpoint's connection.
  static void sync(Endpoint& ep) { (void)ep.transfer_size(); }

  std::unique_ptr<usbkit::Device> dev;
  std::unique_ptr<Endpoint> in, out;
  std::unique_ptr<ControlEndpoint> ctl;
};

TEST_F(Kit, EnumeratesBoardsOfTheGuidInStableOrder) {
  // The pimsa board is added between the two tavix boards to show that it neither counts nor
  // shifts the indices: the tavix listing holds two, at 0 and 1.
  int a = add(Profile::Tavix), p = add(Profile::Pimsa), b = add(Profile::Tavix);
  ASSERT_GE(a, 0);
  ASSERT_GE(p, 0);
  ASSERT_GE(b, 0);
  auto d = usbkit::create_device(guid());
  EXPECT_EQ(d->device_count(), 2);
  EXPECT_TRUE(d->is_open()) << "device 0 opens at creation";
  std::string first = d->path();
  ASSERT_TRUE(d->open(1));
  std::string second = d->path();
  EXPECT_LT(first, second);
  // With two boards, index 2 is the first one out of range.
  EXPECT_FALSE(d->open(2));
  EXPECT_FALSE(d->is_open()) << "a failed open leaves nothing open";
  EXPECT_EQ(d->handle(), usbkit::kInvalidHandle);
  ASSERT_TRUE(d->open(0));
  EXPECT_EQ(d->path(), first);
  EXPECT_EQ(usbkit::create_device(guid(Profile::Pimsa))->device_count(), 1);
  EXPECT_EQ(usbkit::create_device(guid(Profile::Korvel))->device_count(), 0);
  EXPECT_FALSE(usbkit::create_device(guid(Profile::Korvel))->is_open());

  std::vector<std::string> tavix;
  // The simulator's own list also covers other profiles and boards not present, so it is filtered
  // before being compared with the kit's order.
  for (const auto& info : sim->list())
    if (info.spec.profile == Profile::Tavix && info.present) tavix.push_back(vtest::kit_path(info));
  EXPECT_EQ(tavix, (std::vector<std::string>{first, second})) << "the simulator lists them alike";
}

// A device found by its path wherever it now stands in the listing; a path
// of another GUID or of a board that went is not opened.
TEST_F(Kit, OpensADeviceByItsPath) {
  const int a = add(Profile::Tavix);
  add(Profile::Tavix);
  const int p = add(Profile::Pimsa);
  auto d = usbkit::create_device(guid());
  ASSERT_TRUE(d->open(1));
  const std::string second = d->path();
  // Unplugging the first board moves the second from index 1 to index 0, while its path stays the
  // same.
  ASSERT_TRUE(sim->unplug(a));
  ASSERT_TRUE(d->open_path(second));
  EXPECT_EQ(d->path(), second);
  EXPECT_EQ(d->endpoints().size(), 3u);
  ASSERT_TRUE(d->open(0));
  EXPECT_EQ(d->path(), second) << "now first in the listing";
  const std::string pimsa = path_of(p);
  ASSERT_NE(pimsa, "");
  // The pimsa board is present and its path is valid, but `d` was created for the tavix GUID. The
  // refusal also closes the tavix board that was open until now.
  EXPECT_FALSE(d->open_path(pimsa));
  EXPECT_FALSE(d->is_open());
  // A path must match whole: one with a known path as its beginning is refused too.
  EXPECT_FALSE(d->open_path(second + "x"));
  EXPECT_FALSE(d->open_path(""));
}

// Linux only, as the simulator is.
#ifndef _WIN32
TEST_F(Kit, ASecondSimulatorInTheSameNamespaceDoesNotTakeOverBoards) {
  ASSERT_GE(add(), 0);
  auto second = vsim::Simulator::start();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->add_board(vsim::BoardSpec{}), -1);
  // The second simulator ends before the board is opened, so its shutdown must also leave the
  // first one's board in place.
  second.reset();
  open_board();
  EXPECT_EQ(revision(), 20) << "the first simulator still serves its board";
}
#endif

TEST_F(Kit, DescriptorsAndEndpointsOfHighAndFullSpeedBoards) {
  add(Profile::Lundra, false, 12);
  add(Profile::Lundra, true, 12);
  auto d = usbkit::create_device(guid(Profile::Lundra));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(d->open(i));
    // Index 0 is the high-speed board and index 1 the full-speed one, the order in which they were
    // added. Descriptors store the size low byte first: 512 gives 0x00, 0x02 and 64 gives 0x40,
    // 0x00.
    uint16_t mps = i == 0 ? 512 : 64;
    auto dd = d->device_descriptor();
    EXPECT_EQ(dd[0], 18);
    EXPECT_EQ(dd[1], 1);
    // The product ID is little-endian in bytes 10 and 11, so 512 arrives as 0, 2.
    EXPECT_EQ(dd[10] | dd[11] << 8, 512) << "product id is the board type";
    EXPECT_EQ(dd[12], 12) << "device release carries the firmware revision";
    EXPECT_NE(d->usb_address(), 0);
    auto eps = d->endpoints();
    ASSERT_EQ(eps.size(), 3u);
    // The control endpoint has no descriptor of its own in USB; the kit's entry takes its packet
    // size from byte 7 of the device descriptor.
    EXPECT_EQ(eps[0].bytes(), (std::array<uint8_t, 7>{7, 5, 0, 0, dd[7], 0, 0}));
    EXPECT_EQ(eps[1].bytes(),
              (std::array<uint8_t, 7>{7, 5, 0x86, 2, uint8_t(mps & 0xFF), uint8_t(mps >> 8), 0}));
    EXPECT_EQ(eps[2].bytes(),
              (std::array<uint8_t, 7>{7, 5, 0x02, 2, uint8_t(mps & 0xFF), uint8_t(mps >> 8), 0}));
    ASSERT_NE(d->bulk_in(), nullptr);
    ASSERT_NE(d->bulk_out(), nullptr);
    ASSERT_NE(d->control(), nullptr);
    EXPECT_EQ(d->bulk_in()->descriptor().address, 0x86);
    EXPECT_EQ(d->bulk_out()->descriptor().address, 0x02);
    EXPECT_EQ(d->control()->descriptor().max_packet_size, dd[7]);
  }
}

TEST_F(Kit, TransferSizeBelongsToThePipeNotTheObject) {
  const int id = add();
  open_board();
  // The sizes are set through the device's own endpoint objects and read back through `in` and
  // `out`, separate objects for the same pipes.
  dev->bulk_in()->set_transfer_size(2048);
  dev->bulk_out()->set_transfer_size(1024);
  EXPECT_EQ(in->transfer_size(), 2048);
  EXPECT_EQ(out->transfer_size(), 1024);
  ASSERT_TRUE(sim->unplug(id));
  EXPECT_EQ(in->transfer_size(), 0) << "0 when the device cannot be asked";
}

TEST_F(Kit, CommandAndReplyRoundTrip) {
  int id = add(Profile::Tavix, false, 23);
  open_board();
  // Clearing after the open leaves just what revision() causes. The single entry expected below is
  // the command; the bulk read of the reply is not logged.
  sim->clear_log(id);
  EXPECT_EQ(revision(), 23);
  auto log = sim->log(id);
  ASSERT_EQ(log.size(), 1u);
  // 0x40 is host to device, vendor type, device recipient. The command word is big-endian, so 30
  // shows as 0, 30 in the first two data bytes.
  EXPECT_EQ(log[0].request_type, 0x40);
  EXPECT_EQ(log[0].request, 0xB0);
  ASSERT_EQ(log[0].data.size(), 60u);
  EXPECT_EQ(log[0].data[0], 0);
  EXPECT_EQ(log[0].data[1], 30);
  EXPECT_EQ(log[0].command(), 30);
}

TEST_F(Kit, BulkOutMovesEveryByteAndTheBoardLogsThem) {
  int id = add();
  ASSERT_TRUE(sim->set_quirks(id, {.takes_any_bulk_out = true}));
  open_board();
  // 5000 bytes are nine full 512-byte packets and a short one of 392. The board must log them as
  // one entry with the same contents.
  std::vector<uint8_t> data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  int32_t len = static_cast<int32_t>(data.size());
  ASSERT_TRUE(out->transfer(data.data(), len));
  EXPECT_EQ(len, 5000);
  auto log = sim->log(id);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().kind, vsim::LogEntry::Kind::BulkOut);
  EXPECT_EQ(log.back().data, data);
}

TEST_F(Kit, WrongDirectionAndBadArgumentsAreRefused) {
  add();
  open_board();
  int32_t len = -1;
  uint8_t b[4];
  // A negative length is refused as an invalid parameter.
  EXPECT_FALSE(in->transfer(b, len));
  EXPECT_EQ(in->last_error(), usbkit::kErrorInvalidParameter);
  EXPECT_EQ(out->begin_read(b, 4), nullptr) << "queued reads are for IN endpoints";
  // A null transfer, which is what a refused begin_read() returns, may be passed on to wait() and
  // finish(): both fail, and finish() still sets the count to 0.
  EXPECT_FALSE(in->wait(nullptr, 10));
  int32_t got = 99;
  EXPECT_FALSE(in->finish(nullptr, got));
  EXPECT_EQ(got, 0);
}

TEST_F(Kit, ReplyWithoutAnswerTimesOutWith997AndLeavesNoPendingRead) {
  int id = add();
  open_board();
  // The fault leaves the command itself successful; the board just never queues a reply, so the
  // read below has nothing to take.
  sim->inject_fault(id, FaultSpec{Fault::NoReply});
  ASSERT_TRUE(vtest::send_command(*ctl, 30));
  in->set_timeout(300);
  auto t0 = steady_clock::now();
  bool ok;
  auto r = read(*in, 2, &ok);
  auto ms = duration_cast<milliseconds>(steady_clock::now() - t0).count();
  EXPECT_FALSE(ok);
  EXPECT_EQ(in->last_error(), usbkit::kErrorIoPending);
  EXPECT_TRUE(r.empty());
  // The lower bound shows that the read waited its 300 ms; the upper one, below the 2000 ms set by
  // open_board(), shows that the new timeout was the one used.
  EXPECT_GE(ms, 300);
  EXPECT_LT(ms, 1500);
  // The timed-out read was cancelled on the board: it must not take the
  // next reply.
  in->set_timeout(2000);
  EXPECT_EQ(revision(), 20);
}

TEST_F(Kit, QueuedReadsCompleteFirstInFirstOutAcrossConnections) {
  int id = add();
  open_board();
  auto in2 = usbkit::make_bulk_endpoint(dev->handle(), dev->endpoints()[1]);
  ASSERT_TRUE(in2);
  uint8_t a1[4], b1[4], a2[4];
  // Three reads of two 16-bit words each, queued alternately on two connections. The stream counts
  // words from 0, so board-wide queue order gives words 0 and 1 to a1, 2 and 3 to b1, and 4 and 5
  // to a2. The stream starts after the queue is complete, or early words could miss their read.
  auto* t1 = in->begin_read(a1, 4);
  // begin_read() may hold a read back for a batch, and two connections have no order between them.
  // The round trip puts this read in the board's queue before the other connection queues its own.
  sync(*in);
  auto* t2 = in2->begin_read(b1, 4);
  sync(*in2);
  auto* t3 = in->begin_read(a2, 4);
  sync(*in);
  ASSERT_TRUE(t1 && t2 && t3);
  sim->set_raw_stream(id, true);
  int32_t n;
  ASSERT_TRUE(in->wait(t1, 2000));
  ASSERT_TRUE(in->finish(t1, n));
  EXPECT_EQ(n, 4);
  ASSERT_TRUE(in2->wait(t2, 2000));
  ASSERT_TRUE(in2->finish(t2, n));
  ASSERT_TRUE(in->wait(t3, 2000));
  ASSERT_TRUE(in->finish(t3, n));
  auto word = [](const uint8_t* p, int i) { return p[2 * i] | p[2 * i + 1] << 8; };
  EXPECT_EQ(word(a1, 0), 0);
  EXPECT_EQ(word(a1, 1), 1);
  EXPECT_EQ(word(b1, 0), 2);
  EXPECT_EQ(word(b1, 1), 3);
  EXPECT_EQ(word(a2, 0), 4);
}

// 64 reads kept queued, as the acquisition does: every byte of the stream
// lands in order, and the reads go to the board in batches, not one send
// each. Unpaced, a receive takes many completions at once: 1.07 system
// calls per transfer with a send per read, 0.11 with batches.
TEST_F(Kit, DeepQueuesOfReadsGoOutInBatchesAndInOrder) {
  // The slots form a ring: wait for the oldest read, check its data, queue the same buffer again.
  // The check must come before the requeue, since the stream may overwrite the buffer from then
  // on.
  int id = add();
  open_board();
  constexpr int kSlots = 64, kRounds = 20;
  constexpr int32_t kBytes = 2048;
  std::vector<uint8_t> storage(size_t{kSlots} * kBytes);
  std::vector<usbkit::Transfer*> slots(kSlots);
  for (int i = 0; i < kSlots; ++i) slots[i] = in->begin_read(&storage[size_t(i) * kBytes], kBytes);
  sim->set_raw_stream(id, true);
  const uint64_t calls0 = usbkit::backend::sim_transfer_calls();
  // The counter wraps as the stream's 16-bit words do: 64 transfers of 1024 words are 65536, so it
  // is back at 0 at the start of each round.
  uint16_t expect = 0;
  for (int k = 0; k < kSlots * kRounds; ++k) {
    const int d = k % kSlots;
    ASSERT_TRUE(in->wait(slots[d], 2000)) << "transfer " << k;
    int32_t n = 0;
    ASSERT_TRUE(in->finish(slots[d], n)) << "transfer " << k << ", error " << in->last_error();
    ASSERT_EQ(n, kBytes);
    const uint8_t* p = &storage[size_t(d) * kBytes];
    for (int w = 0; w < kBytes / 2; ++w, ++expect)
      ASSERT_EQ(p[2 * w] | p[2 * w + 1] << 8, expect) << "transfer " << k << ", word " << w;
    slots[d] = in->begin_read(&storage[size_t(d) * kBytes], kBytes);
  }
  const double per_transfer =
      double(usbkit::backend::sim_transfer_calls() - calls0) / (kSlots * kRounds);
  // Below 0.5 means fewer than 640 calls for the 1280 transfers, which one send per read could not
  // reach.
  EXPECT_LT(per_transfer, 0.5);
  // The last 64 reads still point into `storage`, which goes away with this test body. They are
  // cancelled and finished first; the results are ignored because some may have completed with
  // data before the abort.
  ASSERT_TRUE(in->abort_pipe());
  for (auto* t : slots) {
    int32_t n = 0;
    in->finish(t, n);
  }
}

// A read still waiting for its batch is sent when someone waits for it,
// with those queued before it, and they fill in queue order.
TEST_F(Kit, WaitingForAReadNotYetSentSendsIt) {
  int id = add();
  open_board();
  constexpr int kSlots = 40;
  uint8_t b[kSlots][4];
  std::vector<usbkit::Transfer*> t(kSlots);
  for (int i = 0; i < kSlots; ++i) t[i] = in->begin_read(b[i], 4);
  sim->set_raw_stream(id, true);
  int32_t n = 0;
  // Waiting for the last read first forces the 39 before it out as well. Each takes two words, so
  // read 39 starts with word 78, which fits in the one byte compared below.
  ASSERT_TRUE(in->wait(t[kSlots - 1], 2000)) << "the last read queued";
  ASSERT_TRUE(in->finish(t[kSlots - 1], n));
  EXPECT_EQ(b[kSlots - 1][0], 2 * (kSlots - 1));
  // The earlier reads are finished after the last one: the order of finish() calls is free and
  // does not change which data each read got.
  for (int i = 0; i + 1 < kSlots; ++i) {
    ASSERT_TRUE(in->wait(t[i], 2000));
    ASSERT_TRUE(in->finish(t[i], n));
    EXPECT_EQ(b[i][0] | b[i][1] << 8, 2 * i) << "read " << i;
  }
}

TEST_F(Kit, AbortCancelsOnlyThisObjectsPendingReads) {
  int id = add();
  open_board();
  auto in2 = usbkit::make_bulk_endpoint(dev->handle(), dev->endpoints()[1]);
  uint8_t a[2048], b[2048], c[8];
  auto* ta = in->begin_read(a, 2048);
  auto* tb = in->begin_read(b, 2048);
  auto* tc = in2->begin_read(c, 8);
  sync(*in2);
  ASSERT_TRUE(ta && tb && tc);
  // Nothing streams yet, so this wait runs out. That does not cancel the read: it stays queued
  // until the abort below.
  EXPECT_FALSE(in->wait(ta, 50));
  EXPECT_EQ(in->last_error(), usbkit::kErrorIoPending) << "a bounded wait that runs out";
  ASSERT_TRUE(in->abort_pipe());
  int32_t n = -1;
  // wait() tells whether the read completed, not whether it succeeded; the failure shows in
  // finish(). The second read is finished without a wait and reports the same cancellation.
  ASSERT_TRUE(in->wait(ta, 1000)) << "an aborted read completes";
  EXPECT_FALSE(in->finish(ta, n));
  EXPECT_EQ(in->last_error(), usbkit::kErrorCancelled);
  EXPECT_EQ(in->usb_status(), usbkit::kUsbdCancelled);
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(in->finish(tb, n));
  EXPECT_EQ(in->last_error(), usbkit::kErrorCancelled);
  sim->set_raw_stream(id, true);
  ASSERT_TRUE(in2->wait(tc, 2000));
  ASSERT_TRUE(in2->finish(tc, n));
  EXPECT_EQ(n, 8);
  EXPECT_EQ(c[0], 0) << "the other connection's read got the stream from its start";
}

TEST_F(Kit, FinishingAReadThatHasNotCompletedCancelsIt) {
  add();
  open_board();
  uint8_t a[2];
  auto* t = in->begin_read(a, 2);
  int32_t n = -1;
  // finish() does not block for the data. It cancels the read and reports it as still pending,
  // where a read ended by abort_pipe() reports kErrorCancelled.
  EXPECT_FALSE(in->finish(t, n));
  EXPECT_EQ(in->last_error(), usbkit::kErrorIoPending);
  EXPECT_EQ(revision(), 20) << "the cancelled read took nothing";
}

TEST_F(Kit, StalledInEndpointReportsHaltUntilPipeReset) {
  int id = add();
  open_board();
  EXPECT_EQ(vtest::endpoint_status(*ctl, 0x86), 0);
  sim->inject_fault(id, FaultSpec{Fault::StallIn});
  bool ok;
  read(*in, 2, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(in->last_error(), usbkit::kErrorGenFailure);
  EXPECT_EQ(in->usb_status(), usbkit::kUsbdStall);
  // GET_STATUS reports the halt in bit 0. It belongs to the one endpoint, so 0x02 still reads 0,
  // and the control endpoint keeps answering.
  EXPECT_EQ(vtest::endpoint_status(*ctl, 0x86), 1);
  EXPECT_EQ(vtest::endpoint_status(*ctl, 0x02), 0);
  ASSERT_TRUE(in->reset_pipe());
  EXPECT_EQ(vtest::endpoint_status(*ctl, 0x86), 0);
  EXPECT_EQ(revision(), 20);
  // usb_status() describes the latest transfer: the successful read inside revision() replaces the
  // stall.
  EXPECT_EQ(in->usb_status(), usbkit::kUsbdSuccess);
}

TEST_F(Kit, StalledOutEndpointRefusesWritesUntilPipeReset) {
  int id = add();
  ASSERT_TRUE(sim->set_quirks(id, {.takes_any_bulk_out = true}));
  open_board();
  sim->inject_fault(id, FaultSpec{Fault::StallOut});
  uint8_t d[16] = {};
  int32_t len = 16;
  EXPECT_FALSE(out->transfer(d, len));
  EXPECT_EQ(len, 0);
  EXPECT_EQ(out->usb_status(), usbkit::kUsbdStall);
  EXPECT_EQ(vtest::endpoint_status(*ctl, 0x02), 1);
  ASSERT_TRUE(out->reset_pipe());
  // The refused write set `len` to 0, so it is given again before the retry.
  len = 16;
  EXPECT_TRUE(out->transfer(d, len));
  EXPECT_EQ(len, 16);
}

TEST_F(Kit, PortResetFailsEveryPendingTransferOfEveryConnection) {
  add();
  open_board();
  auto in2 = usbkit::make_bulk_endpoint(dev->handle(), dev->endpoints()[1]);
  uint8_t a[64], b[64];
  auto* ta = in->begin_read(a, 64);
  auto* tb = in2->begin_read(b, 64);
  // Both reads must have reached the board before the reset, or it would have nothing of theirs to
  // fail.
  sync(*in);
  sync(*in2);
  // The reset comes from a third party, a device object that owns neither read. The endpoints
  // opened before it stay usable, as revision() shows at the end.
  auto other = usbkit::create_device(guid());
  ASSERT_TRUE(other->reset_port());
  int32_t n;
  ASSERT_TRUE(in->wait(ta, 1000));
  EXPECT_FALSE(in->finish(ta, n));
  EXPECT_EQ(in->last_error(), usbkit::kErrorGenFailure);
  ASSERT_TRUE(in2->wait(tb, 1000));
  EXPECT_FALSE(in2->finish(tb, n));
  EXPECT_EQ(revision(), 20) << "the board works again after the reset";
}

TEST_F(Kit, UnplugFailsTransfersAndRemovesTheDeviceReplugBringsItBack) {
  int id = add();
  open_board();
  std::string path = dev->path();
  uint8_t a[4];
  auto* t = in->begin_read(a, 4);
  sync(*in);
  ASSERT_TRUE(sim->unplug(id));
  int32_t n;
  ASSERT_TRUE(in->wait(t, 1000));
  EXPECT_FALSE(in->finish(t, n));
  // An unplug reports kErrorDeviceGone, unlike a port reset, after which pending reads fail with
  // kErrorGenFailure.
  EXPECT_EQ(in->last_error(), usbkit::kErrorDeviceGone);
  EXPECT_FALSE(vtest::send_command(*ctl, 30));
  EXPECT_EQ(usbkit::create_device(guid())->device_count(), 0);
  EXPECT_EQ(usbkit::open_device_path(path), usbkit::kInvalidHandle);
  ASSERT_TRUE(sim->replug(id));
  // The replugged board is reached by its old path, but through a new handle and new endpoint
  // objects. The descriptors come from the old `dev`, which still has them after the unplug.
  usbkit::Handle h = usbkit::open_device_path(path);
  ASSERT_NE(h, usbkit::kInvalidHandle);
  auto ctl2 = usbkit::make_control_endpoint(h, dev->endpoints()[0]);
  auto in3 = usbkit::make_bulk_endpoint(h, dev->endpoints()[1]);
  ASSERT_TRUE(ctl2 && in3);
  ASSERT_TRUE(vtest::send_command(*ctl2, 30));
  std::vector<uint8_t> r(2);
  int32_t len = 2;
  EXPECT_TRUE(in3->transfer(r.data(), len));
  EXPECT_EQ(r[0], 20);
  EXPECT_TRUE(usbkit::close_handle(h));
}

TEST_F(Kit, AbortFromAnotherThreadEndsAWaitAtOnce) {
  add();
  open_board();
  uint8_t buf[2048];
  auto* t = in->begin_read(buf, 2048);
  ASSERT_NE(t, nullptr);
  bool waited = false;
  int64_t ms = -1;
  std::thread waiter([&] {
    auto t0 = steady_clock::now();
    waited = in->wait(t, 10000);
    ms = duration_cast<milliseconds>(steady_clock::now() - t0).count();
  });
  // Gives the waiter time to be inside wait(). Should the abort come first all the same, the wait
  // finds a completed read and the expectations still hold.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(in->abort_pipe());
  // `waited` and `ms` are written by the other thread without a lock; the join makes reading them
  // here well defined.
  waiter.join();
  EXPECT_TRUE(waited);
  EXPECT_LT(ms, 2000) << "the wait must not run to its bound";
  int32_t n;
  EXPECT_FALSE(in->finish(t, n));
  EXPECT_EQ(in->last_error(), usbkit::kErrorCancelled);
}

// As the driver copies a handle: a descriptor duplicated on Linux, a socket
// copied by WSADuplicateSocket under Windows.
TEST_F(Kit, EndpointsFromADuplicatedHandleReachTheSameBoard) {
  int id = add();
  add();
  open_board(1);
  usbkit::Handle dup = usbkit::duplicate_handle(dev->handle());
  ASSERT_NE(dup, usbkit::kInvalidHandle);
  std::string path = dev->path();
  dev.reset();  // the kit's own handle goes; the duplicate stays usable
  // The device object and its descriptors are gone, so the control endpoint is made from an empty
  // descriptor.
  auto c = usbkit::make_control_endpoint(dup, usbkit::EndpointDescriptor{});
  ASSERT_NE(c, nullptr);
  sim->clear_log(id);
  ASSERT_TRUE(vtest::send_command(*c, 30));
  // `id` is the first board, while index 1 was opened: the command must be missing here and appear
  // once in the log of the board whose path was saved.
  EXPECT_TRUE(sim->log(id).empty()) << "board 1 was opened, not board 0";
  for (const auto& b : sim->list()) {
    if (vtest::kit_path(b) == path) {
      EXPECT_EQ(sim->log(b.id).size(), 1u);
    }
  }
  usbkit::close_handle(dup);
}

// Linux only: Unix-domain socket addresses.
#ifndef _WIN32
TEST_F(Kit, BoardsWorkUnderANamespaceTooLongForASocketAddress) {
  // The fixture's simulator serves the short namespace, so it stops before the name changes and a
  // new one starts under the long name.
  sim.reset();
  std::string ns = vtest::fresh_namespace("long") + std::string(90, 'n');
  vtest::use_namespace(ns);
  std::string rt = usbkit::wire::runtime_dir();
  sim = vsim::Simulator::start();
  ASSERT_NE(sim, nullptr);
  int id = add();
  ASSERT_GE(id, 0);
  std::string path = sim->list().at(0).path;
  // A Linux socket address holds 108 bytes of path, so this board's path cannot be put into one
  // whole.
  ASSERT_GT(path.size(), 108u);
  open_board();
  EXPECT_EQ(dev->path(), path);
  EXPECT_EQ(revision(), 20) << "endpoints found the board from the device handle";
  usbkit::Handle h = usbkit::open_device_path(path);
  EXPECT_NE(h, usbkit::kInvalidHandle);
  usbkit::close_handle(h);
  ASSERT_TRUE(sim->unplug(id));
  EXPECT_EQ(usbkit::create_device(guid())->device_count(), 0);
  // The simulator stops before its folder is removed. The error_code form keeps a failed removal
  // from throwing.
  sim.reset();
  std::error_code ec;
  std::filesystem::remove_all(rt, ec);
}
#endif

namespace board_socket = vtest::board_socket;

// A board socket of the test's own whose every bulk IN completion carries
// `carried` bytes (1, 2, 3...) and claims `claimed`: what a backend hands
// back as it likes, not what the simulator would send.
class LyingBoard {
 public:
  LyingBoard(const std::string& path, uint32_t claimed, uint32_t carried)
      : path_(path), listen_(board_socket::listen(path)), claimed_(claimed), carried_(carried) {
    // The socket already listens when the constructor returns, so a client may connect at once,
    // even before the thread first polls.
    if (listening()) t_ = std::thread([this] { serve(); });
  }
  // The thread uses the listening socket, so it is joined before the socket is closed; it notices
  // `stop_` within one 50 ms poll. Removing the path lets the next LyingBoard listen at the same
  // place.
  ~LyingBoard() {
    stop_ = true;
    if (t_.joinable()) t_.join();
    if (listening()) board_socket::close(listen_);
    board_socket::remove(path_);
  }
  bool listening() const { return listen_ != board_socket::kNone; }

 private:
  // One thread serves everything: entry 0 is the listening socket, the entries after it are
  // greeted connections.
  void serve() {
    std::vector<board_socket::PollFd> fds{{listen_, POLLIN, 0}};
    while (!stop_) {
      if (board_socket::poll(fds, 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const board_socket::Fd c = board_socket::accept(listen_, false);
        // The kit's greeting comes first, the simulator's token under
        // Windows: a connection without it is not served.
        std::string greeting(board_socket::kGreeting, '\0');
        if (c != board_socket::kNone &&
            board_socket::recv_all(c, greeting.data(), greeting.size()) && greeting == greeting_)
          fds.push_back({c, POLLIN, 0});
        else if (c != board_socket::kNone)
          board_socket::close(c);
      }
      // A connection accepted in this round has `revents` 0 and is passed over until the next
      // poll.
      for (size_t i = 1; i < fds.size(); ++i) {
        // A hang-up counts as readable, so that recv_all() fails on it and the connection is
        // dropped below.
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        usbkit::wire::Request r;
        std::vector<uint8_t> skip;
        bool ok = board_socket::recv_all(fds[i].fd, &r, sizeof r);
        // The payload is read and thrown away, so that the next request starts where the stream
        // stands.
        if (ok && r.size > 0) {
          skip.resize(r.size);
          ok = board_socket::recv_all(fds[i].fd, skip.data(), skip.size());
        }
        if (!ok) {
          board_socket::close(fds[i].fd);
          // Erasing moves the next connection into this place, so the index steps back to meet the
          // loop's increment: after erasing entry 2, `i` is 1 and then 2 again.
          fds.erase(fds.begin() + static_cast<long>(i--));
          continue;
        }
        // Other requests are consumed without a reply, so nothing that waits for an answer other
        // than a bulk read's can be tried on this board.
        if (static_cast<usbkit::wire::Op>(r.op) != usbkit::wire::Op::BulkIn) continue;
        usbkit::wire::Completion c;
        // `size` is the number of payload bytes that really follow the header, `actual` is the
        // claim; here the two are set independently. The request's tag is returned with them.
        c.size = carried_;
        c.tag = r.tag;
        c.actual = claimed_;
        std::vector<uint8_t> frame(sizeof c + carried_);
        std::memcpy(frame.data(), &c, sizeof c);
        for (uint32_t k = 0; k < carried_; ++k) frame[sizeof c + k] = static_cast<uint8_t>(k + 1);
        (void)board_socket::send_all(fds[i].fd, frame.data(), frame.size());
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) board_socket::close(fds[i].fd);
  }

  std::string path_;
  board_socket::Fd listen_;
  uint32_t claimed_, carried_;
  const std::string greeting_ = board_socket::expected_greeting();
  // Set by the test's thread and read by the serving one, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// A read gets the bytes its completion carried, never more: a completion
// that claims more than it carries leaves the rest of the caller's buffer
// as it was, not data.
TEST_F(Kit, AReadReportsNoMoreBytesThanItsCompletionCarried) {
  // `got` is the smallest of claimed, carried and asked: 64, 4, 64 gives 4; 2, 4, 64 gives 2; 512,
  // 512, 64 gives 64.
  struct Case {
    uint32_t claimed, carried;
    int32_t asked, got;
  };
  const std::string path = vtest::board_socket::board_path(guid(), "dev9000");
  for (const Case c : {Case{64, 4, 64, 4}, Case{8, 0, 8, 0}, Case{4, 4, 64, 4}, Case{2, 4, 64, 2},
                       Case{512, 512, 64, 64}}) {
    SCOPED_TRACE("claims " + std::to_string(c.claimed) + ", carries " + std::to_string(c.carried) +
                 ", " + std::to_string(c.asked) + " asked");
    LyingBoard board(path, c.claimed, c.carried);
    ASSERT_TRUE(board.listening());
    const usbkit::Handle h = usbkit::open_device_path(path);
    ASSERT_NE(h, usbkit::kInvalidHandle);
    auto ep = usbkit::make_bulk_endpoint(
        h, usbkit::EndpointDescriptor{.address = 0x86, .attributes = 2, .max_packet_size = 512});
    ASSERT_NE(ep, nullptr);
    ep->set_timeout(2000);
    // The filler 0xEE is 238, a value the carried bytes do not have within the 64 asked at most,
    // so a counted byte that was never written would show.
    std::vector<uint8_t> b(static_cast<size_t>(c.asked), 0xEE);
    int32_t len = c.asked;
    EXPECT_TRUE(ep->transfer(b.data(), len));
    EXPECT_EQ(len, c.got);
    // The bound keeps the check inside the buffer even if the reported length is too large.
    for (int32_t k = 0; k < std::min(len, c.asked); ++k)
      EXPECT_EQ(b[static_cast<size_t>(k)], k + 1) << "byte " << k;
    // The endpoint goes before its handle, and both before `board` ends with the loop body.
    ep.reset();
    usbkit::close_handle(h);
  }
}

}  // namespace
