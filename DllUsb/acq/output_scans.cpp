// Aoutscan and Aoutfscan: the output scan command, then the samples streamed block by
// block on bulk OUT, each block converted just before it is written, and
// the board's end-of-scan report.
#include "output_scans.h"

#include <algorithm>
#include <limits>
#include <new>

#include "../io/io.h"
#include "acq.h"
#include "scans.h"

namespace drv {
namespace {

// The order of the tests decides which status a call with several bad arguments gets.
Status check_output(const OutputScanArgs& a) {
  // A row length of 0 is refused here too, since no column is below it.
  if (a.first_channel >= 2 || a.first_column >= a.row_length) return kBadChannel;
  if (a.channel_count < 1 || a.channel_count > 2) return kBadChannelCount;
  if (a.first_channel + a.channel_count > 2) return kBadChannelCount;
  // Keeps a row's samples inside that row: with row length 4 and 2 channels, first column 2 passes
  // (4 > 4 is false) and 3 is refused.
  if (uint32_t(a.first_column) + a.channel_count > a.row_length) return kBadChannelCount;
  if (a.frequency == nullptr) return kBadParameter;
  if (*a.frequency < profile::kAoutScanMinRate || *a.frequency > profile::kAoutScanMaxRate)
    return kBadFrequency;
  return kOk;
}

// Wire code of sample `i` of the stream (row-major, channels in order).
uint16_t wire_code(const OutputScanArgs& a, uint64_t i) {
  const uint64_t row = i / a.channel_count;
  const uint16_t j = static_cast<uint16_t>(i % a.channel_count);
  // With first column 1, row length 4 and 2 channels, sample 5 is row 2, j 1, and so element 1 + 8
  // + 1 = 10.
  const size_t at = a.first_column + row * a.row_length + j;
  // Volts win if both pointers are set.
  if (a.volts != nullptr)
    return io::aoutfscan_wire_code(a.volts[at], uint16_t(a.first_channel + j));
  return io::aout_wire_code(a.codes[at]);
}

Status stream(BoardContext& ctx, const OutputScanArgs& a, uint32_t total, uint32_t block_size,
              uint32_t factor, Status* escape) {
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[block_size]);
  if (!block) return kAllocFailed;
  uint64_t byte = 0;  // position in the stream; each code goes out big-endian
  // Lives outside the block loop so that a code split by an odd block size still has its low byte
  // for the next block.
  uint16_t code = 0;
  while (byte < total) {
    const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(block_size, total - byte));
    for (uint32_t k = 0; k < len; ++k, ++byte) {
      if ((byte & 1) == 0) {
        code = wire_code(a, byte / 2);
        block[k] = static_cast<uint8_t>(code >> 8);
      } else {
        block[k] = static_cast<uint8_t>(code & 0xFF);
      }
    }
    uint32_t moved = len;
    if (Status s = bulk_write(&ctx, block.get(), moved, factor); s != kOk) return s;
    // F10 ends the stream here; Escape is only noted, and the remaining blocks still go out.
    if (Status s = wait_step(ctx, escape); s != kOk) return s;
  }
  return kOk;
}

}  // namespace

Status run_output_scan(const OutputScanArgs& a) {
  return board_call(a.board_type, a.board, [&](BoardContext& ctx) -> Status {
    Status s = check_output(a);
    if (s != kOk) return s;
    // An empty scan succeeds before mode and data pointers are looked at, and nothing is sent.
    if (a.point_count == 0) return kOk;
    if (!(a.mode & kModeScan)) return kUnknownMode;
    if (a.codes == nullptr && a.volts == nullptr) return kBadParameter;
    // Computed in 64 bits because the product can pass 32: 2 channels allow at most 1073741823
    // points (4294967292 bytes).
    const uint64_t total = uint64_t(a.point_count) * a.channel_count * 2;
    if (total > std::numeric_limits<uint32_t>::max()) return kBadParameter;
    const uint32_t block_size = transfer_size_of(ctx.bulk_out.get());
    const uint32_t in_size = transfer_size_of(ctx.bulk_in.get());
    // Checked before the command goes out; a block size of 0 would also keep the stream loop from
    // ever advancing.
    if (block_size == 0 || in_size == 0) return kNoTransferSize;

    using C = protocol::OutputScan;
    s = send_command(ctx, CommandBlock(C::kNumber)
                              .put(C::kFirst, a.first_channel)
                              .put(C::kCount, a.channel_count)
                              .put32(C::kPointsHigh, C::kPointsLow, a.point_count)
                              .put32(C::kRateHigh, C::kRateLow, *a.frequency)
                              .mode(a.mode));
    if (s != kOk) return s;

    // A rate of 200 gives 5; from 1000 upwards it is 1.
    const uint32_t factor = static_cast<uint32_t>(ms_per_sample(*a.frequency));
    Status escape = kOk;
    s = stream(ctx, a, static_cast<uint32_t>(total), block_size, factor, &escape);
    if (s != kOk) return s;

    // The end-of-scan report: 4000 ms + 2 x factor x the IN transfer size.
    uint8_t report[protocol::kStatusWordBytes] = {};
    uint32_t len = sizeof report;
    s = bulk_read(&ctx, report, len, factor * in_size);
    if (s == kOk) s = board_status(le16(report));
    // A noted Escape replaces even a failed report, but not a stream error, which has returned
    // already.
    return escape != kOk ? escape : s;
  });
}

}  // namespace drv
