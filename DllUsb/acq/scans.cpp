// Ainscan, Ainfscan, Multiscan, Multifscan: checks in their fixed order, the
// scan command, then the blocking read or the background start.
#include "scans.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "../io/io.h"
#include "acq.h"

namespace drv {
namespace {

// Byte totals are computed in 64 bits and compared with this before they are narrowed to
// `uint32_t`.
constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();

bool is_float(ScanKind k) { return k == ScanKind::Ainf || k == ScanKind::Multif; }
bool is_multi(ScanKind k) { return k == ScanKind::Multi || k == ScanKind::Multif; }

// The scanned columns must lie inside one row of the caller's matrix. With a row length of 8 and
// an offset of 6, two channels fit and three give kBadChannelCount.
Status check_column_window(const ScanArgs& a) {
  if (a.column_offset >= a.row_length) return kBadChannel;
  if (uint32_t(a.column_offset) + a.channel_count > a.row_length) return kBadChannelCount;
  return kOk;
}

// Steps 5 to 7 for the multi-position scans; the frequency sits between the
// channel rule and the column window.
Status check_multi(const ScanArgs& a) {
  const uint32_t first = a.first_channel, count = a.channel_count;
  if (profile::kMultiscanChecksChannels) {
    const uint16_t limit = (a.mode & kModeDifferential) ? profile::kMultiscanChannelLimitDiff
                                                        : profile::kMultiscanChannelLimit;
    if (first >= limit) return kBadChannel;
    if (count < profile::kMultiscanMinCount || count > limit) return kBadChannelCount;
  }
  // Applies even when the profile turns the channel checks above off.
  if (first + count > profile::kMultiscanMaxEnd) return kBadChannelCount;
  if (profile::kMultiscanChecksGains) {
    // Only the low byte of an entry is judged, so 0x0103 passes as 3. All 16 entries are read,
    // whichever channels are scanned.
    for (int i = 0; i < 16; ++i)
      if ((a.gains[i] & 0xFF) > 3) return kBadGain;
  }
  // The extra positions do not count towards the aggregate rate. The clamp to 0 keeps the unsigned
  // subtraction from wrapping; with 0 channels only the lowest frequency is still tested.
  const uint32_t rate_channels =
      count > profile::kMultiscanExtraChannels ? count - profile::kMultiscanExtraChannels : 0;
  if (Status s = check_rate(*a.frequency, rate_channels); s != kOk) return s;
  return check_column_window(a);
}

// The order decides which status a call with several bad arguments gets: start channel and column
// first, then the counts, the gains and last the rate.
Status check_single(ScanKind kind, const ScanArgs& a) {
  const uint32_t limit = channel_limit(a.mode);
  const uint32_t first = a.first_channel, count = a.channel_count;
  if (first >= limit || a.column_offset >= a.row_length) return kBadChannel;
  if (count > limit) return kBadChannelCount;
  // Ainf must end within the channel limit of its mode, while Ain may run up to the profile's
  // span.
  const uint32_t span = kind == ScanKind::Ainf ? limit : profile::kScanChannelSpan;
  if (first + count > span) return kBadChannelCount;
  if (uint32_t(a.column_offset) + count > a.row_length) return kBadChannelCount;
  for (int i = 0; i < profile::kScanGainEntriesChecked; ++i)
    if (a.gains[i] >= uint16_t(profile::kGainCodeCount)) return kBadGain;
  return check_rate(*a.frequency, count);
}

// Both scan commands carry the same fields at positions their own `Command` type defines. The
// count is a separate argument because it can differ from `a.channel_count`.
template <class Command>
CommandBlock scan_block(const ScanArgs& a, uint16_t count) {
  return CommandBlock(Command::kNumber)
      .put(Command::kFirst, a.first_channel)
      .put(Command::kCount, count)
      .gains(a.gains)
      .put32(Command::kScansHigh, Command::kScansLow, a.scan_count)
      .put32(Command::kRateHigh, Command::kRateLow, *a.frequency)
      .mode(a.mode);
}

// A multi-position command leaves the extra positions out of its count, yet the byte totals in
// run_scan use the full `channel_count`, because the samples of those positions arrive too.
CommandBlock scan_block(ScanKind kind, const ScanArgs& a) {
  if (!is_multi(kind)) return scan_block<protocol::Scan>(a, a.channel_count);
  return scan_block<protocol::Multiscan>(
      a, static_cast<uint16_t>(a.channel_count - profile::kMultiscanExtraChannels));
}

// The board's own error code (last error, selector 0) after a failed chunk.
Status board_error_after(BoardContext& ctx, Status read_status) {
  Status s = send_command(ctx, CommandBlock(protocol::LastError::kNumber));
  // When the query itself fails, its status replaces that of the failed read.
  if (s != kOk) return s;
  uint8_t reply[protocol::LastError::kReply] = {};
  uint32_t len = sizeof reply;
  s = bulk_read(&ctx, reply, len, 1);
  if (s != kOk) return s;
  // The second word wins when it is not 0; the first is looked at only otherwise.
  if (le16(reply + 2) != 0) return board_status(le16(reply + 2));
  // A board that reports no error must not turn the failed read into success.
  const Status code = board_status(le16(reply));
  return code != kOk ? code : read_status;
}

// Walks the samples of a blocking scan into the caller's matrix.
class MatrixWriter {
 public:
  MatrixWriter(ScanKind kind, const ScanArgs& a, uint16_t* codes, float* values)
      : kind_(kind),
        a_(a),
        codes_(codes),
        values_(values),
        channel_(a.first_channel),
        base_(a.column_offset),
        last_channel_(uint16_t(a.first_channel + a.channel_count - 1)),
        fast_(kind == ScanKind::Ainf && fast_gain_rule(*a.frequency, a.channel_count)),
        left_(uint64_t(a.channel_count) * a.scan_count) {}

  // Places the chunk's samples; the word after the last sample is the
  // trailing status word.
  void take(const uint8_t* chunk, uint32_t len, uint16_t* status_word) {
    // Stops before an odd last byte, so le16 never reads past the chunk. The position carries over
    // between calls, so a row may span two chunks.
    for (uint32_t i = 0; i + 1 < len; i += 2) {
      const uint16_t code = le16(chunk + i);
      if (left_ == 0) {
        *status_word = code;
        continue;
      }
      place(code);
      --left_;
    }
  }

 private:
  void place(uint16_t code) {
    // With first channel 2, three channels, column offset 1 and row length 8, channels 2, 3 and 4
    // go to indexes 1, 2 and 3, and the next row starts at 9. Columns outside the window are left
    // untouched.
    const size_t at = base_ + (channel_ - a_.first_channel);
    if (is_float(kind_)) {
      values_[at] = scan_value(code, gain_code(), channel_, a_.mode, last_channel_);
    } else {
      codes_[at] = code;
    }
    if (channel_ == last_channel_) {
      channel_ = a_.first_channel;
      base_ += a_.row_length;
    } else {
      ++channel_;
    }
  }
  uint16_t gain_code() const {
    // The mask drops the higher bits before the rule is applied: an entry of 0x21 converts with
    // gain code 1.
    if (kind_ == ScanKind::Multif) return multif_gain_code(gain_entry(a_.gains, channel_) & 0x1F);
    return ainf_gain_code(a_.gains, channel_, fast_);
  }

  ScanKind kind_;
  // Held by reference, so the arguments must outlive the writer.
  const ScanArgs& a_;
  uint16_t* codes_;
  float* values_;
  uint16_t channel_;
  size_t base_;
  uint16_t last_channel_;
  bool fast_;
  // Samples still expected; once it is 0, further words are status.
  uint64_t left_;
};

// Up to this many chunk reads stay queued ahead of the one being placed, so
// that the board's stream does not wait for a round trip per chunk; as many
// as a background scan keeps, as the stream is as fast. Chunks are still
// taken, placed and followed by the wait step one at a time.
constexpr uint32_t kReadAhead = kSlotCount;

// Keeps a circle of kReadAhead buffers, each with its transfer. For each k in rising order the
// caller runs queue_through(k), then take(k), and then uses buffer(k). The next queue_through may
// reuse that buffer, so its samples must have been placed by then.
class ChunkReader {
 public:
  // `chunk_size` must not be 0. The chunk count is rounded up without an addition that could
  // overflow: 1025 bytes in chunks of 512 make 3, the last of 1 byte.
  ChunkReader(BoardContext& ctx, uint32_t total, uint32_t chunk_size)
      : ep_(*ctx.bulk_in),
        ctx_(ctx),
        total_(total),
        chunk_(chunk_size),
        count_(total / chunk_size + (total % chunk_size != 0)) {}
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;
  // Runs before `storage_` is freed, so no queued transfer is left to write into released memory,
  // whichever way the read ends.
  ~ChunkReader() { cancel(); }

  bool allocate() {
    storage_.reset(new (std::nothrow) uint8_t[size_t(chunk_) * kReadAhead]);
    return storage_ != nullptr;
  }
  uint32_t count() const { return count_; }
  uint32_t length(uint32_t k) const { return std::min(chunk_, total_ - k * chunk_); }
  uint8_t* buffer(uint32_t k) { return storage_.get() + size_t(k % kReadAhead) * chunk_; }

  // Queues chunks up to k + kReadAhead - 1; a failure shows at the wait.
  void queue_through(uint32_t k) {
    // `next_` only moves forward, so no chunk is queued twice. The first call fills the circle and
    // later ones add one chunk each.
    for (; next_ < count_ && next_ < k + kReadAhead; ++next_)
      slots_[next_ % kReadAhead] =
          ep_.begin_read(buffer(next_), static_cast<int32_t>(length(next_)));
  }
  // Chunk k, complete: 0, or the transfer status (the pipe then cleared).
  Status take(uint32_t k, uint32_t factor) {
    usbkit::Transfer*& t = slots_[k % kReadAhead];
    const uint32_t len = length(k);
    Status s = kOk;
    int32_t got = static_cast<int32_t>(len);
    // An empty slot means the read could not be started. The time limit grows with the chunk:
    // factor 1 and 512 bytes give 4512. After a failed wait the slot stays set, so that cancel()
    // still finishes the transfer.
    if (t == nullptr || !ep_.wait(t, factor * len + 4000)) {
      s = map_last_error(ep_.last_error());
    } else {
      const bool ok = ep_.finish(t, got);
      // Cleared before the result is judged, or cancel() would finish the same transfer twice. A
      // short chunk counts as an error, since the samples after it would land in the wrong places.
      t = nullptr;
      if (!ok)
        s = map_last_error(ep_.last_error());
      else if (got != static_cast<int32_t>(len))
        s = kBulkReadIo;
    }
    if (s != kOk) {
      cancel();
      if (endpoint_halted(ctx_.control.get(), 1) == 1) ep_.reset_pipe();
      ep_.abort_pipe();
    }
    return s;
  }
  void cancel() {
    bool any = false;
    for (auto& t : slots_) any = any || t != nullptr;
    // After a complete read nothing is outstanding and the pipe is left alone.
    if (!any) return;
    // The abort comes first so that the waits below end soon; their results no longer matter.
    ep_.abort_pipe();
    for (auto& t : slots_) {
      if (t == nullptr) continue;
      int32_t len = 0;
      ep_.wait(t, 2000);
      ep_.finish(t, len);
      t = nullptr;
    }
  }

 private:
  usbkit::Endpoint& ep_;
  BoardContext& ctx_;
  uint32_t total_, chunk_, count_;
  uint32_t next_ = 0;
  std::unique_ptr<uint8_t[]> storage_;
  std::array<usbkit::Transfer*, kReadAhead> slots_{};
};

Status blocking_read(BoardContext& ctx, ScanKind kind, const ScanArgs& a, uint32_t total,
                     uint32_t chunk_size, uint16_t* codes, float* values) {
  if (!ctx.bulk_in) return kNoDevice;
  ChunkReader reader(ctx, total, chunk_size);
  if (!reader.allocate()) return kAllocFailed;
  const uint32_t factor = static_cast<uint32_t>(ms_per_sample(*a.frequency));
  MatrixWriter writer(kind, a, codes, values);
  uint16_t status_word = 0;
  Status escape = kOk;
  for (uint32_t k = 0; k < reader.count(); ++k) {
    reader.queue_through(k);
    const Status s = reader.take(k, factor);
    // take() has already cancelled the queued reads, so the pipe is free for the board's reply.
    if (s != kOk) return board_error_after(ctx, s);
    writer.take(reader.buffer(k), reader.length(k), &status_word);
    // F10 ends the scan at once and leaves the queued reads to the reader's destructor. Any other
    // escape is only remembered: the matrix is still filled, and the escape then takes precedence
    // over the board's status word.
    if (wait_step(ctx, &escape) == kF10Break) return kF10Break;
  }
  return escape != kOk ? escape : board_status(status_word);
}

Status background_start(BoardContext& ctx, ScanKind kind, const ScanArgs& a, uint32_t ring_bytes,
                        BoardGuard& guard) {
  ctx.acq->requested_ring_size = ring_bytes;
  const Status s = acq_start(ctx, a.board, a.priority, *a.frequency,
                             2ull * a.channel_count * a.scan_count, guard);
  // read_values continues from this channel and mode when it converts the ring's samples. A failed
  // start leaves the earlier values in place.
  if (s == kOk && kind != ScanKind::Multi) {
    ctx.acq->next_channel = a.first_channel;
    ctx.acq->saved_mode = a.mode;
  }
  return s;
}

}  // namespace

Status check_rate(uint32_t frequency, uint32_t channels) {
  if (frequency < profile::kScanMinFrequency || frequency == 0) return kBadFrequency;
  // Multiplied in 64 bits: 100000 Hz on 65535 channels would wrap in 32 and could pass.
  if (uint64_t(frequency) * channels > profile::kScanMaxAggregate) return kBadFrequency;
  return kOk;
}

bool fast_gain_rule(uint32_t frequency, uint32_t channels) {
  return profile::kFastScanGainEntry0 &&
         uint64_t(frequency) * channels > profile::kFastScanGainThreshold;
}

uint16_t ainf_gain_code(const uint16_t* gains, uint16_t channel, bool fast) {
  return fast ? gains[0] : gain_entry(gains, channel);
}

float scan_value(uint16_t code, uint16_t gain_code, uint16_t channel, uint16_t mode,
                 uint16_t last_channel) {
  // All but the period input take the ordinary conversion. A period code of 100 gives 1 / (100 /
  // 10000) = 100, and code 0 gives 0 instead of a division by zero.
  if (!(profile::kPeriodChannel && (mode & kModePeriod) && channel == last_channel))
    return io::code_to_value(code, gain_code, channel, mode);
  float v = code == 0 ? 0.0f : 1.0f / (static_cast<float>(code) / 10000.0f);
  const uint8_t* table = sensor_table();
  if (table != nullptr) {
    // Each channel has 84 bytes in the table; the fields are copied out because they need not be
    // aligned.
    const uint8_t* e = table + size_t(channel) * 84;
    int16_t enabled;
    float slope, offset;
    std::memcpy(&enabled, e, 2);
    std::memcpy(&slope, e + 8, 4);
    std::memcpy(&offset, e + 12, 4);
    if (enabled != 0) v = slope * v + offset;
  }
  return v;
}

uint16_t scan_values(const uint16_t* codes, float* values, uint32_t n, const uint16_t* gain_codes,
                     uint16_t first, uint16_t last, uint16_t channel, uint16_t mode) {
  const uint32_t count = uint32_t(last) - first + 1;
  // The position table below holds 32 entries. Longer lists, and those whose channel numbers wrap
  // past 65535, are converted one by one; there the cast to `uint16_t` keeps the index right
  // across the wrap.
  if (last < first || count > 32) {
    for (uint32_t i = 0; i < n; ++i) {
      values[i] = scan_value(codes[i], gain_codes[uint16_t(channel - first)], channel, mode, last);
      channel = channel == last ? first : uint16_t(channel + 1);
    }
    return channel;
  }
  io::ScalePosition positions[32];
  for (uint32_t p = 0; p < count; ++p) positions[p] = {uint16_t(first + p), gain_codes[p]};
  // `channel` must lie within first..last.
  const uint32_t start = uint32_t(channel) - first;
  io::codes_to_values(codes, values, n, positions, uint16_t(count), uint16_t(start), mode);
  if (profile::kPeriodChannel && (mode & kModePeriod)) {
    // The period input of the last channel has its own rule.
    for (uint32_t i = (count - 1 - start) % count; i < n; i += count)
      values[i] = scan_value(codes[i], gain_codes[count - 1], last, mode, last);
  }
  // With channels 0 to 3, a start at 1 and 6 codes, the run covers 1, 2, 3, 0, 1, 2 and the result
  // is (1 + 6 % 4) % 4 = 3.
  return uint16_t(first + (start + n % count) % count);
}

Status run_scan(ScanKind kind, const ScanArgs& a, uint16_t* codes, float* values) {
  if (a.row_length == 0 || a.channel_count == 0) return kBadParameter;
  // A scan of nothing succeeds before the pointers or the board are looked at.
  if (a.scan_count == 0) return kOk;
  if (a.gains == nullptr || a.frequency == nullptr) return kBadParameter;
  const bool background = (a.mode & kModeBackground) != 0;

  return board_call(a.board_type, a.board, [&](BoardContext& ctx, BoardGuard& guard) -> Status {
    Status s = is_multi(kind) ? check_multi(a) : check_single(kind, a);
    if (s != kOk) return s;
    if (!(a.mode & kModeScan)) return kUnknownMode;
    const uint64_t sample_bytes = 2ull * a.channel_count * a.scan_count;
    const uint32_t chunk_size = transfer_size_of(ctx.bulk_in.get());
    uint64_t total = 0;
    if (background) {
      if (sample_bytes < chunk_size) return kBadBufferSize;
      // Sized by the whole row, not by the channels scanned: 4 channels in rows of 8 over 1000
      // scans get a ring of 16000 bytes for 8000 bytes of samples.
      total = 2ull * a.row_length * a.scan_count;  // the ring
      if (!ctx.acq) acq_prepare(ctx);
    } else {
      total = sample_bytes + protocol::kStatusWordBytes;
      // ChunkReader divides by the chunk size.
      if (chunk_size == 0) return kNoTransferSize;
      if ((is_float(kind) ? static_cast<void*>(values) : codes) == nullptr) return kBadParameter;
    }
    if (total > kMax32) return kBadParameter;

    const CommandBlock block = scan_block(kind, a);
    const uint16_t trigger_bits =
        kind == ScanKind::Ainf ? (kDigitalTriggerBits | kAnalogTriggerBits) : kDigitalTriggerBits;
    // The wait comes before the command is sent, so a failed wait leaves the board without a scan.
    // Only Ainf reacts to the analog trigger bits.
    if (a.mode & trigger_bits) {
      s = io::trigger_wait(a.board, a.mode);
      if (s != kOk) return s;
    }
    s = send_command(ctx, block);
    if (s != kOk) return s;
    if (background) return background_start(ctx, kind, a, static_cast<uint32_t>(total), guard);
    return blocking_read(ctx, kind, a, static_cast<uint32_t>(total), chunk_size, codes, values);
  });
}

}  // namespace drv
