// Clocked input scans, output scans and the abort request.
#include <gtest/gtest.h>

#include <numeric>

#include "fake_bus.h"
#include "fw_model.h"

namespace fwtest {
namespace {

using vsim::AbortReaction;
using vsim::Profile;
using Bytes = std::vector<uint8_t>;

// Builds an input scan block with gain code 0 in all 16 positions. The frequency counts scans, not
// conversions: 16 channels at 15625 Hz make 250000 conversions a second. Scans and frequency are
// 32-bit, high word first.
Cmd scan(uint16_t cmd, uint16_t first, uint16_t count, uint32_t scans, uint32_t freq,
         uint16_t mode) {
  return Cmd(cmd).w(8, first).w(10, count).d(44, scans).d(48, freq).mode(mode);
}

// Counts from the log of writes rather than from pending, so the figure survives take() and
// in_flush(). Replies such as the trailing status are left out.
size_t data_bytes(const FakeBus& bus) {
  size_t n = 0;
  for (const auto& w : bus.writes)
    if (!w.is_reply) n += w.data.size();
  return n;
}

// Microseconds from now until the trailing status word (or end-of-scan
// report) appears, ticking every millisecond; also checks that the board
// never streams samples ahead of their time.
uint64_t time_to_status(Board& board, uint32_t freq, size_t scan_bytes, uint64_t limit_us) {
  // Needs a board that has not replied to anything yet: the log is not cleared, so an earlier
  // reply at its end would be taken for the status.
  const uint64_t start = board.bus.now;
  while (board.bus.now - start < limit_us) {
    board.run_for_us(1000);
    // Whole scans due by now, rounded down. At 10000 Hz, 1000 us give 10 scans, and the check
    // below allows one scan more.
    const uint64_t due = (board.bus.now - start) * freq / 1000000;
    EXPECT_LE(data_bytes(board.bus), due * scan_bytes + scan_bytes) << "ahead of time";
    if (!board.bus.writes.empty() && board.bus.writes.back().is_reply) return board.bus.now - start;
  }
  // No status in time gives the limit itself, which the caller's tolerance then rejects.
  return limit_us;
}

TEST(InputScan, BlockingStreamIsScanAfterScanThenStatus) {
  Board board(Profile::Tavix);
  for (int ch = 2; ch <= 4; ++ch) board.fw->set_signal(ch, constant(ch - 1.0));
  EXPECT_EQ(board.command(scan(12, 2, 3, 5, 1000, 0x10)), Bytes{});
  // A scan takes 1 ms here, so 2.5 ms complete two of them: 12 bytes for three channels. The
  // half-finished third must not show.
  board.run_for_us(2500);
  EXPECT_EQ(board.bus.pending.size(), 2u * 3 * 2);  // two scans due so far
  board.run_for_us(2500);
  const Bytes data = board.bus.take();
  // Five scans of three 16-bit codes are 30 bytes, and the status word follows at offset 30 in the
  // same stream.
  ASSERT_EQ(data.size(), 5u * 3 * 2 + 2);
  for (size_t i = 0; i < 15; ++i) {
    const double expect = static_cast<double>(i % 3) + 1.0;  // channels 2, 3, 4 in order
    EXPECT_NEAR(driver_volts(Profile::Tavix, le16(data, 2 * i), 1, false), expect, 20.0 / 65536);
  }
  EXPECT_EQ(le16(data, 30), 0);
  EXPECT_TRUE(board.bus.writes.back().end_transfer);
  EXPECT_TRUE(board.bus.writes.back().is_reply);
  // Well past the end, nothing may follow the status.
  board.run_for_us(10000);
  EXPECT_TRUE(board.bus.pending.empty());
}

struct PaceCase {
  Profile profile;
  uint16_t channels;
  uint32_t scans, freq;
};

class Pacing : public testing::TestWithParam<PaceCase> {};

TEST_P(Pacing, NScansAtFHertzTakeNOverF) {
  const PaceCase& c = GetParam();
  Board board(c.profile);
  board.command(scan(12, 0, c.channels, c.scans, c.freq, 0x10));
  const double expect_us = 1e6 * c.scans / c.freq;
  // The limit is twice the expected time, so a scan that does not end in time fails the 5% check
  // instead of hanging the test.
  const uint64_t took =
      time_to_status(board, c.freq, c.channels * 2u, static_cast<uint64_t>(expect_us * 2));
  EXPECT_NEAR(static_cast<double>(took), expect_us, expect_us * 0.05);
  // Checks the amount as well as the time, since a scan that dropped samples could still end
  // punctually.
  EXPECT_EQ(data_bytes(board.bus), size_t{c.scans} * c.channels * 2);
}

// The 16-channel Tavix case and the Pimsa case run right at their conversion limits, 16 x 15625 =
// 250000 and 2 x 5000 = 10000. Lundra runs at 62 Hz, its lowest accepted rate.
INSTANTIATE_TEST_SUITE_P(Rates, Pacing,
                         testing::Values(PaceCase{Profile::Tavix, 1, 1000, 10000},
                                         PaceCase{Profile::Tavix, 16, 3000, 15625},
                                         PaceCase{Profile::Lundra, 4, 200, 62},
                                         PaceCase{Profile::Pimsa, 2, 500, 5000}));

// ---------------------------------------------------------------- background and abort

class AbortReactions : public testing::TestWithParam<AbortReaction> {};

TEST_P(AbortReactions, BackgroundSendsWholeTransfersThenTheReaction) {
  Board board(Profile::Tavix);
  board.fw->set_abort_reaction(GetParam());
  // Mode 0x2010 asks for a background scan, which sends its samples in blocks of 2048 bytes
  // instead of scan by scan.
  board.command(scan(12, 0, 1, 3000, 100000, 0x2010));  // 6000 bytes
  board.run_for_us(25000);  // 2500 scans in: 2 transfers out, 904 bytes held
  EXPECT_EQ(board.bus.take().size(), 4096u);
  for (const auto& w : board.bus.writes)
    EXPECT_EQ(w.data.size() % 2048, 0u) << "whole transfers only while it runs";
  // Marks the end of the log before the abort, so that what follows can be put down to the abort
  // alone.
  const size_t before = board.bus.writes.size();
  board.abort();
  const std::vector<FakeBus::Write> after(
      board.bus.writes.begin() + static_cast<std::ptrdiff_t>(before), board.bus.writes.end());
  switch (GetParam()) {
    case AbortReaction::ZeroLength:
      ASSERT_EQ(after.size(), 1u);
      EXPECT_TRUE(after[0].data.empty());
      EXPECT_TRUE(after[0].end_transfer);
      break;
    case AbortReaction::ShortTransfer:
      ASSERT_EQ(after.size(), 1u);
      // The samples held back for the third transfer go out: 2500 scans make 5000 bytes, of which
      // 4096 had left.
      EXPECT_EQ(after[0].data.size(), 5000u - 4096u);
      EXPECT_TRUE(after[0].end_transfer);
      break;
    case AbortReaction::Silence:
      EXPECT_TRUE(after.empty());
      break;
  }
  // Drops what the abort itself sent, so the next check sees samples from a scan that kept
  // running.
  board.bus.take();
  board.run_for_us(100000);
  EXPECT_TRUE(board.bus.pending.empty()) << "the scan is over";
  // An abort the host asked for is not an error: command 37 reports 0, unlike the 54 and 24 of the
  // other early endings below.
  EXPECT_EQ(board.command(Cmd(37)), (Bytes{0, 0, 0, 0}));
}

// The last transfer of a background scan is short when the scan does not
// fill it, and goes out as soon as the last scan is in; a scan that fills its
// transfers exactly ends with its last full one.
TEST(BackgroundEnd, TheRemainderGoesOutShortAtTheEnd) {
  // 3000 scans are 6000 bytes, two full transfers and a short one of 1904. 2048 scans are 4096
  // bytes and fill two exactly.
  for (const uint32_t scans : {3000u, 2048u}) {
    SCOPED_TRACE(scans);
    Board board(Profile::Korvel);
    board.command(scan(12, 0, 1, scans, 100000, 0x2010));
    board.run_for_us(40000);
    // The reference stays good across take(), which empties pending but leaves the log alone.
    const auto& w = board.bus.writes;
    EXPECT_EQ(board.bus.take().size(), 2u * scans);
    ASSERT_FALSE(w.empty());
    for (size_t i = 0; i + 1 < w.size(); ++i) EXPECT_FALSE(w[i].end_transfer);
    // A full transfer needs no end mark, so a scan of 2048 ends without one, and no empty write is
    // added after it.
    EXPECT_EQ(w.back().end_transfer, scans % 1024 != 0);
    board.run_for_us(100000);
    EXPECT_TRUE(board.bus.pending.empty()) << "nothing after the scan";
  }
}

INSTANTIATE_TEST_SUITE_P(Reactions, AbortReactions,
                         testing::Values(AbortReaction::ZeroLength, AbortReaction::ShortTransfer,
                                         AbortReaction::Silence));

TEST(Abort, BlockingScanDropsUnreadDataAndSendsAShortTransfer) {
  Board board(Profile::Korvel);
  board.fw->set_abort_reaction(AbortReaction::ShortTransfer);
  board.command(scan(12, 0, 3, 100000, 1000, 0x10));
  board.run_for_us(50000);
  ASSERT_FALSE(board.bus.pending.empty());
  board.abort();
  // 50 ms at 1000 Hz left about 300 bytes unread. They are flushed, and the board sends a single
  // scan of three channels, 6 bytes, in their place.
  EXPECT_EQ(board.bus.take().size(), 6u) << "one scan, short, never empty";
  EXPECT_TRUE(board.bus.writes.back().end_transfer);
}

TEST(Abort, WithoutAScanChangesNothing) {
  Board board(Profile::Tavix);
  board.abort();
  // With no scan to end, not even a zero-length write may appear, because the host would take it
  // for the next command's reply.
  EXPECT_TRUE(board.bus.writes.empty());
  EXPECT_EQ(board.command(Cmd(30)), (Bytes{20, 0}));
}

TEST(InputScan, UnpacedFillsWhatTheHostAsksForWithoutTheClock) {
  Board board(Profile::Tavix);
  board.fw->set_unpaced(true);
  board.command(scan(12, 0, 2, 1'000'000, 1, 0x2010));  // a day and more when paced
  // In unpaced mode the amount comes from in_demand(): each tick fills up to 64 transfers. The
  // test calls tick() directly, so the clock stands still throughout.
  board.bus.demand = 64 * 2048;
  for (int round = 0; round < 3; ++round) {
    board.fw->tick();
    EXPECT_EQ(board.bus.take().size(), 64u * 2048) << "round " << round;
  }
  // The scan is far from over, at 98304 of a million scans, but without demand nothing may be
  // produced.
  board.bus.demand = 0;
  board.fw->tick();
  EXPECT_TRUE(board.bus.pending.empty());
}

TEST(InputScan, FifoOverflowEndsTheScanWithDataLost) {
  Board board(Profile::Tavix);
  board.command(scan(12, 0, 16, 1'000'000, 15625, 0x10));  // 500 kB/s, the host never reads
  board.run_for_us(3'000'000);
  // The backlog stops growing at the FIFO's size, though three seconds would bring 1.5 MB.
  EXPECT_LE(board.bus.pending.size(), vsim::fw::kInFifoBytes);
  ASSERT_FALSE(board.bus.writes.empty());
  // The host learns of the end from an empty closing write, not from a status word. The reason,
  // 24, has to be asked for with command 37.
  EXPECT_TRUE(board.bus.writes.back().data.empty() && board.bus.writes.back().end_transfer);
  EXPECT_EQ(board.command(Cmd(37)), (Bytes{24, 0, 0, 0}));
}

TEST(InputScan, ACommandWhileStreamingEndsTheScan) {
  Board board(Profile::Tavix);
  board.command(scan(12, 0, 1, 100000, 1000, 0x10));
  board.run_for_us(20000);
  // Exactly four bytes come back, so the 40 or so bytes of unread samples were dropped before the
  // reply was written. The 54 reports that a command cut the scan short.
  EXPECT_EQ(board.command(Cmd(37)), (Bytes{54, 0, 0, 0}));
  board.run_for_us(20000);
  EXPECT_TRUE(board.bus.pending.empty());
}

struct RefusalCase {
  const char* name;
  Profile profile;
  Cmd block;
  uint16_t status;  // 0: accepted, streams
};

class ScanChecks : public testing::TestWithParam<RefusalCase> {};

TEST_P(ScanChecks, RefusedWithATrailingStatusOnly) {
  const RefusalCase& c = GetParam();
  Board board(c.profile, 20);
  // Taken before the clock moves: a refusal has to answer within the command itself, while an
  // accepted scan has nothing to say yet.
  const Bytes r = board.command(c.block);
  // Long enough for the slowest accepted case, 62 Hz, to produce about three scans.
  board.run_for_us(50000);
  if (c.status == 0) {
    EXPECT_TRUE(r.empty());
    EXPECT_FALSE(board.bus.pending.empty());
    return;
  }
  EXPECT_EQ(r, (Bytes{static_cast<uint8_t>(c.status), 0}));
  EXPECT_TRUE(board.bus.pending.empty());
}

// The limits come in pairs around the edge: 16 x 15626 is 250016 conversions a second and refused,
// 16 x 15625 is accepted. Gain4 sets position 15 of a one-channel scan, so gains are checked
// beyond the count. Differential limits the first channel to 7 but lets the range run past it.
// Command 33 takes 9 + 8 = 17 positions where command 12 refuses 4 + 13. On Lundra it looks at a
// gain's low byte only: 0x0104 fails, 0x0103 passes.
INSTANTIATE_TEST_SUITE_P(
    Blocks, ScanChecks,
    testing::Values(
        RefusalCase{"First16", Profile::Tavix, scan(12, 16, 1, 10, 100, 0x10), 5},
        RefusalCase{"DiffFirst8", Profile::Tavix, scan(12, 8, 1, 10, 100, 0x4010), 5},
        RefusalCase{"DiffFirst4Count8", Profile::Tavix, scan(12, 4, 8, 10, 100, 0x4010), 0},
        RefusalCase{"Count0", Profile::Tavix, scan(12, 0, 0, 10, 100, 0x10), 6},
        RefusalCase{"PastChannel15", Profile::Tavix, scan(12, 4, 13, 10, 100, 0x10), 6},
        RefusalCase{"Gain4", Profile::Tavix, scan(12, 0, 1, 10, 100, 0x10).w(12 + 30, 4), 9},
        RefusalCase{"Rate250001", Profile::Tavix, scan(12, 0, 16, 10, 15626, 0x10), 12},
        RefusalCase{"Rate250000", Profile::Tavix, scan(12, 0, 16, 10, 15625, 0x10), 0},
        RefusalCase{"Freq0", Profile::Tavix, scan(12, 0, 1, 10, 0, 0x10), 12},
        RefusalCase{"NoScanBit", Profile::Tavix, scan(12, 0, 1, 10, 100, 0x2000), 15},
        RefusalCase{"NoScans", Profile::Tavix, scan(12, 0, 1, 0, 100, 0x10), 51},
        RefusalCase{"Lundra61", Profile::Lundra, scan(12, 0, 1, 10, 61, 0x10), 12},
        RefusalCase{"Lundra62", Profile::Lundra, scan(12, 0, 1, 10, 62, 0x10), 0},
        RefusalCase{"Pimsa9Channels", Profile::Pimsa, scan(12, 0, 9, 10, 100, 0x10), 6},
        RefusalCase{"PimsaGain7", Profile::Pimsa, scan(12, 0, 1, 10, 100, 0x10).gains(7), 0},
        RefusalCase{"PimsaRate", Profile::Pimsa, scan(12, 0, 2, 10, 5001, 0x10), 12},
        RefusalCase{"Multi9Plus8", Profile::Tavix, scan(33, 9, 8, 10, 100, 0x10), 0},
        RefusalCase{"Multi10Plus8", Profile::Tavix, scan(33, 10, 8, 10, 100, 0x10), 6},
        RefusalCase{"LundraMultiGainLowByte", Profile::Lundra,
                    scan(33, 0, 2, 10, 100, 0x10).w(12, 0x0104), 9},
        RefusalCase{"LundraMultiHighByteFree", Profile::Lundra,
                    scan(33, 0, 2, 10, 100, 0x10).w(12, 0x0103), 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Multiscan, LundraAddsTwoPositions) {
  Board board(Profile::Lundra);
  board.command(scan(33, 0, 2, 3, 100, 0x10));
  board.run_for_us(30000);
  // Two channels were asked for, yet a scan holds four codes: 3 x 4 x 2 = 24 bytes plus the status
  // word.
  EXPECT_EQ(board.bus.take().size(), 3u * 4 * 2 + 2);
}

TEST(Multiscan, GainFromTheLowFiveBits) {
  Board board(Profile::Korvel);
  board.fw->set_signal(0, constant(1.0));
  board.fw->set_signal(1, constant(1.0));
  // 0x23 and 0x24 keep 3 and 4 in their low five bits. Code 3 divides by 8 and code 4 by 1, as the
  // two conversions below expect. Taken whole, the words would be 35 and 36.
  board.command(scan(33, 0, 2, 1, 100, 0x10).w(12, 0x23).w(14, 0x24));
  board.run_for_us(10000);
  const Bytes data = board.bus.take();
  ASSERT_EQ(data.size(), 6u);
  // One code is worth an eighth of the voltage at gain 8, so the tolerance shrinks with it.
  EXPECT_NEAR(driver_volts(Profile::Korvel, le16(data, 0), 8, false), 1.0, 20.0 / 65536 / 8);
  EXPECT_NEAR(driver_volts(Profile::Korvel, le16(data, 2), 1, false), 1.0, 20.0 / 65536);
}

TEST(InputScan, PimsaPeriodInputOnTheLastChannel) {
  Board board(Profile::Pimsa, 5);
  board.fw->set_signal(1, constant(25.0));  // a 25 Hz signal on the period input
  board.command(scan(12, 0, 2, 2, 100, 0x5010));
  board.run_for_us(20000);
  const Bytes data = board.bus.take();
  ASSERT_EQ(data.size(), 2u * 2 * 2 + 2);
  // 25 Hz is a period of 40 ms, which reads as 400, so a count is 0.1 ms. Offsets 2 and 6 are the
  // second channel of the first and second scan.
  EXPECT_EQ(le16(data, 2), 400);
  EXPECT_EQ(le16(data, 6), 400);
}

// Every signal kind on every profile, paced and unpaced, with mixed gains,
// clipping, differential and period inputs: the bytes a scan streams are
// those the model has always streamed (FNV-1a digests of the whole stream).
struct StreamCase {
  Profile profile;
  uint16_t cmd, count, mode;
  bool unpaced;
  uint64_t digest;
};

class ScanStream : public testing::TestWithParam<StreamCase> {};

// The multiplication is meant to wrap at 64 bits. The digest depends on order, so two swapped
// samples change it as surely as a wrong one.
uint64_t fnv1a(const Bytes& b) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (uint8_t c : b) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

// The same stream from the loop for any x86-64 and from its wider-vector
// copy, where this CPU has one.
Bytes stream_of(const StreamCase& c, bool wide) {
  // The switch is static and applies to the whole process, hence it is set before the board exists
  // and put back to true before returning. Otherwise later tests would run on the narrow loop.
  vsim::fw::FirmwareModel::allow_wide_vectors(wide);
  Board board(c.profile);
  const vsim::Signal::Kind kinds[] = {vsim::Signal::Kind::Sine,     vsim::Signal::Kind::Ramp,
                                      vsim::Signal::Kind::Square,   vsim::Signal::Kind::Noise,
                                      vsim::Signal::Kind::Loopback, vsim::Signal::Kind::Constant};
  // Covers each position a scan can have, cycling through the six kinds. Offsets repeat every
  // three channels and the looped output alternates, so neighbours differ in more than their kind.
  for (int ch = 0; ch < vsim::fw::kMaxPositions; ++ch) {
    vsim::Signal s;
    s.kind = kinds[ch % 6];
    s.amplitude = 3.5 + 2.25 * ch;  // the larger ones clip
    s.offset = 0.37 * (ch % 3) - 0.4;
    s.frequency = 13.7 * (ch + 1);
    s.loop_output = ch % 2;
    board.fw->set_signal(ch, s);
  }
  board.command(Cmd(4).w(2, 0x9234).w(8, 1));  // analog output 1 for the looped-back inputs
  // Both potentiometers off their middle: channels 0 and 1 shift.
  board.command(Cmd(39).w(2, 0x91).w(4, 0xB0));
  board.command(Cmd(39).w(2, 0x5C).w(4, 0xB1));
  board.fw->set_unpaced(c.unpaced);
  Cmd cmd = scan(c.cmd, 0, c.count, 3000, 1000, c.mode);
  // Gain codes 0 to 3 in turn fill all 16 positions, including those outside the scan, as these
  // are checked too.
  for (size_t i = 0; i < 16; ++i) cmd.w(12 + 2 * i, static_cast<uint16_t>(i % 4));
  board.bus.take();
  board.command(cmd);
  Bytes all;
  // 40 rounds of 100 ms make 4 s, enough for 3000 scans at 1000 Hz with a second to spare.
  for (int round = 0; round < 40; ++round) {
    // 6150 bytes is three transfers and 6 bytes, not a whole number of scans in the unpaced cases,
    // so filling has to cope with uneven requests.
    board.bus.demand = 2048 * 3 + 6;
    board.run_for_us(100000);
    const Bytes got = board.bus.take();
    all.insert(all.end(), got.begin(), got.end());
  }
  vsim::fw::FirmwareModel::allow_wide_vectors(true);
  return all;
}

TEST_P(ScanStream, CodesOfEverySignalKindStayAsTheyWere) {
  const StreamCase& c = GetParam();
  for (bool wide : {false, true}) {
    const Bytes all = stream_of(c, wide);
    // A lower bound only: a blocking stream adds its status word, and Lundra's command 33 adds two
    // positions to a scan.
    EXPECT_GE(all.size(), 3000u * c.count * 2);  // every scan, a background one's tail too
    // On failure the message prints the digest found in hex and says which of the two loops
    // produced it.
    EXPECT_EQ(fnv1a(all), c.digest) << std::hex << "0x" << fnv1a(all) << (wide ? " wide" : "");
  }
}

// The first two cases share a digest on purpose: on Tavix neither pacing nor the differential bit
// may change what channels 0 to 7 stream.
INSTANTIATE_TEST_SUITE_P(
    Profiles, ScanStream,
    testing::Values(StreamCase{Profile::Tavix, 12, 8, 0x0010, false, 0x7edf036420ed501dULL},
                    StreamCase{Profile::Tavix, 12, 8, 0x4010, true, 0x7edf036420ed501dULL},
                    StreamCase{Profile::Korvel, 33, 16, 0x0010, false, 0x40837e659f558faULL},
                    StreamCase{Profile::Lundra, 12, 6, 0x0010, true, 0xa17134021efb74d7ULL},
                    StreamCase{Profile::Lundra, 33, 14, 0x0010, false, 0x48efd77ef0c91600ULL},
                    StreamCase{Profile::Pimsa, 12, 8, 0x0010, false, 0x91e2e4ec8a980411ULL},
                    StreamCase{Profile::Pimsa, 12, 4, 0x4010, true, 0x220ba7927426347eULL},
                    StreamCase{Profile::Pimsa, 12, 3, 0x1010, false, 0xad2772a40920be10ULL},
                    StreamCase{Profile::Pimsa, 12, 4, 0x2010, true, 0xbe6bd924404b92c1ULL}));

// ---------------------------------------------------------------- output scans

Cmd out_scan(uint16_t first, uint16_t count, uint32_t points, uint32_t rate, uint16_t mode = 0x10) {
  // Points counts rows, so the host owes count x points codes of two bytes: two channels and three
  // points are 12 bytes.
  return Cmd(15).w(8, first).w(10, count).d(44, points).d(48, rate).mode(mode);
}

// Output codes travel high byte first, the opposite of the input stream that le16 reads.
Bytes big_endian(std::initializer_list<uint16_t> codes) {
  Bytes b;
  for (uint16_t c : codes) {
    b.push_back(static_cast<uint8_t>(c >> 8));
    b.push_back(static_cast<uint8_t>(c & 0xFF));
  }
  return b;
}

TEST(OutputScan, PlaysRowsInChannelOrderThenReports) {
  Board board(Profile::Tavix);
  EXPECT_EQ(board.command(out_scan(0, 2, 3, 100)), Bytes{});
  const Bytes stream = big_endian({0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x6000});
  EXPECT_EQ(board.fw->bulk_out(stream.data(), stream.size()), stream.size());
  // The first row is out as soon as the data arrives, before any tick. Later rows follow at 10 ms
  // intervals.
  EXPECT_EQ(board.fw->analog_output(0), 0x1000);
  EXPECT_EQ(board.fw->analog_output(1), 0x2000);
  // At 15 ms the second row, due at 10 ms, is playing. At 30 ms the third has had its full 10 ms
  // too, so the report may go out then but not now.
  board.run_for_us(15000);
  EXPECT_EQ(board.fw->analog_output(0), 0x3000);
  EXPECT_TRUE(board.bus.pending.empty());
  board.run_for_us(15000);
  EXPECT_EQ(board.fw->analog_output(0), 0x5000);
  EXPECT_EQ(board.fw->analog_output(1), 0x6000);
  EXPECT_EQ(board.bus.take(), (Bytes{0, 0}));
  EXPECT_EQ(board.fw->bulk_out(stream.data(), stream.size()), 0u) << "no scan expects data";
}

TEST(OutputScan, TakesTheStreamAtTheRequestedRate) {
  Board board(Profile::Lundra);
  const uint32_t points = 20000, rate = 40000;  // 0.5 s
  board.command(out_scan(1, 1, points, rate));
  Bytes stream(size_t{points} * 2);
  // Fills the low bytes only, so codes run 0 to 255 and repeat. The last one is 19999 mod 256 =
  // 31, which the final check looks for.
  for (size_t i = 0; i < points; ++i) stream[2 * i + 1] = static_cast<uint8_t>(i);
  size_t sent = 0;
  const uint64_t start = board.bus.now;
  uint64_t took = 0;
  while (board.bus.now - start < 2'000'000 && took == 0) {
    // The host retries the rest of its block on every tick, as the transport does.
    sent += board.fw->bulk_out(stream.data() + sent, std::min<size_t>(2048, stream.size() - sent));
    // The board may take what it has played, counting the row at time zero, plus one full FIFO.
    // More would mean it swallowed data ahead of the rate.
    EXPECT_LE(sent, ((board.bus.now - start) * rate / 1000000 + 1) * 2 + vsim::fw::kOutFifoBytes);
    board.run_for_us(1000);
    if (!board.bus.pending.empty()) took = board.bus.now - start;
  }
  EXPECT_EQ(sent, stream.size());
  EXPECT_NEAR(static_cast<double>(took), 500000.0, 25000.0);
  EXPECT_EQ(board.bus.take(), (Bytes{0, 0}));
  EXPECT_EQ(board.fw->analog_output(1), static_cast<uint8_t>(points - 1))
      << "the last code as sent";
}

TEST(OutputScan, RefusedScanDrainsTheDataAndReportsWhy) {
  Board board(Profile::Tavix);
  // The rate of 901 is refused, but the host sends its 6000 bytes regardless. The board must take
  // and discard them, or the host's transfer would hang.
  board.command(out_scan(0, 1, 3000, 901));
  const Bytes stream(6000, 0x11);
  EXPECT_EQ(board.fw->bulk_out(stream.data(), 4000), 4000u);
  // With 2000 bytes still to come the report is held back. It goes out once the promised amount
  // has arrived.
  EXPECT_TRUE(board.bus.pending.empty());
  EXPECT_EQ(board.fw->bulk_out(stream.data(), 2000), 2000u);
  EXPECT_EQ(board.bus.take(), (Bytes{12, 0}));
  EXPECT_EQ(board.fw->analog_output(0), 0x8000) << "nothing played";
}

TEST(OutputScan, AbortEndsItWithoutReport) {
  Board board(Profile::Tavix);
  board.command(out_scan(0, 1, 5000, 1));
  const Bytes stream(10000, 0);
  // At one point a second the FIFO cannot drain, so of the 10000 bytes offered it takes just its
  // own size and the rest stays with the host.
  EXPECT_EQ(board.fw->bulk_out(stream.data(), stream.size()), vsim::fw::kOutFifoBytes);
  board.abort();
  board.run_for_us(5000);
  EXPECT_TRUE(board.bus.pending.empty());
  // The FIFO is full when the abort comes. A return of 0 after it shows that the scan is gone, not
  // waiting for room, together with the missing report above.
  EXPECT_EQ(board.fw->bulk_out(stream.data(), stream.size()), 0u);
}

}  // namespace
}  // namespace fwtest
