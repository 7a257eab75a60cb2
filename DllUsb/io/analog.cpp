// Single-shot analog input (one channel or a range) and analog output.
#include "io_calls.h"

namespace drv::io {
namespace {

using Range = protocol::RangeConversion;
// Sizes the reply buffer in range_conversion: one code for each entry of the gain table, with the
// status word added there.
constexpr uint16_t kChannelsInBlock = protocol::kGainEntries;

// First channel, count and range, then the gain entries.
Status check_range(uint16_t first, uint16_t count, const uint16_t* gains, uint16_t mode) {
  // The channel limit depends on mode, so the same first channel can pass in one mode and give
  // kBadChannel in another.
  const uint16_t limit = channel_limit(mode);
  if (first >= limit) return kBadChannel;
  // The operands are promoted to int, so first + count can't wrap at 16 bits. A zero count is
  // refused here, so the conversion always has at least one code to fetch.
  if (count == 0 || count > limit || first + count > profile::kScanChannelSpan)
    return kBadChannelCount;
  // Checks a fixed number of entries from gains[0], whatever first and count are. The caller's
  // array must therefore hold at least that many, with valid codes even for channels outside the
  // range.
  for (uint16_t i = 0; i < profile::kScanGainEntriesChecked; ++i) {
    if (gains[i] >= profile::kGainCodeCount) return kBadGain;
  }
  return kOk;
}

CommandBlock range_block(uint16_t first, uint16_t count, const uint16_t* gains, uint16_t mode) {
  return CommandBlock(Range::kNumber)
      .put(Range::kFirst, first)
      .put(Range::kCount, count)
      .gains(gains)
      .mode(mode);
}

// The range conversion after the checks and the trigger wait; `store` receives the
// codes once the whole reply is there. The result is the trailing status word.
template <class Store>
Status range_conversion(BoardContext* ctx, uint16_t board, uint16_t first, uint16_t count,
                        const uint16_t* gains, uint16_t mode, uint16_t trigger_bits,
                        Store&& store) {
  Status s = check_range(first, count, gains, mode);
  if (s != kOk) return s;
  const CommandBlock block = range_block(first, count, gains, mode);
  // Only the bits in trigger_bits start a wait, but the block was built with the whole mode. The
  // wait comes after the checks, so a bad argument returns at once instead of blocking on a
  // trigger.
  if (mode & trigger_bits) {
    s = trigger_wait(board, mode);
    if (s != kOk) return s;
  }
  // ctx may be null when the call comes through guarded. Testing it this late lets argument errors
  // take precedence over kBadAddress.
  if (ctx == nullptr || !ctx->open()) return kBadAddress;
  uint8_t reply[kChannelsInBlock * Range::kReplyPerChannel + protocol::kStatusWordBytes];
  s = query(*ctx, block, reply, count * Range::kReplyPerChannel + protocol::kStatusWordBytes);
  if (s != kOk) return s;
  for (uint16_t i = 0; i < count; ++i) store(i, le16(reply + Range::kReplyPerChannel * i));
  // The status word follows the last code, so its offset depends on count. The codes have been
  // stored by now, so the caller's array is filled even when this status reports an error.
  return board_status(le16(reply + Range::kReplyPerChannel * count));
}

}  // namespace

Status convert_single(BoardContext& ctx, uint16_t channel, uint16_t gain, uint16_t mode,
                      float* value) {
  const ValueReply r = single_conversion(&ctx, channel, gain, mode);
  if (r.transfer != kOk) return r.transfer;
  *value = code_to_value(r.value, gain, channel, mode);
  return r.board;
}

Status ain(uint16_t* value, uint16_t channel, uint16_t gain, uint16_t mode, uint16_t board_type,
           uint16_t board) {
  return guarded(board_type, board, [&](BoardContext* ctx) -> Status {
    const ValueReply r = single_conversion(ctx, channel, gain, mode);
    if (r.transfer != kOk) return r.transfer;
    *value = r.value;
    return r.board;
  });
}

Status ainf(float* value, uint16_t channel, uint16_t gain, uint16_t mode, uint16_t board_type,
            uint16_t board) {
  return guarded(board_type, board, [&](BoardContext* ctx) -> Status {
    // convert_single takes a reference, so a null context goes straight to single_conversion,
    // whose transfer status becomes the result; value stays untouched.
    if (ctx == nullptr) return single_conversion(ctx, channel, gain, mode).transfer;
    return convert_single(*ctx, channel, gain, mode, value);
  });
}

Status ainv(uint16_t* values, uint16_t first, uint16_t count, const uint16_t* gains, uint16_t mode,
            uint16_t board_type, uint16_t board) {
  return guarded(board_type, board, [&](BoardContext* ctx) -> Status {
    // Only a digital trigger delays this call; analog trigger bits in mode are sent to the board
    // without a wait here.
    return range_conversion(ctx, board, first, count, gains, mode, kDigitalTriggerBits,
                            [&](uint16_t i, uint16_t code) { values[i] = code; });
  });
}

Status ainfv(float* values, uint16_t first, uint16_t count, const uint16_t* gains, uint16_t mode,
             uint16_t board_type, uint16_t board) {
  return board_call(board_type, board, [&](BoardContext& ctx) -> Status {
    return range_conversion(&ctx, board, first, count, gains, mode,
                            kDigitalTriggerBits | kAnalogTriggerBits,
                            [&](uint16_t i, uint16_t code) {
                              // gains and the sensor table are indexed by channel, values by
                              // position: with first = 4, i = 2 is channel 6, which uses gains[6]
                              // and fills values[2].
                              const auto channel = static_cast<uint16_t>(first + i);
                              values[i] = code_to_value(code, gains[channel], channel, mode);
                            });
  });
}

namespace {
constexpr uint16_t kOutputChannels = 2;

Status write_output(BoardContext& ctx, uint16_t board, uint16_t code, uint16_t channel,
                    uint16_t mode) {
  using C = protocol::AnalogOutput;
  return write_command(ctx, board,
                       CommandBlock(C::kNumber)
                           .put(C::kCode, aout_wire_code(code))
                           .put(C::kChannel, channel)
                           .mode(mode));
}
}  // namespace

Status aout(uint16_t code, uint16_t channel, uint16_t mode, uint16_t board_type, uint16_t board) {
  return board_call(board_type, board, [&](BoardContext& ctx) -> Status {
    // Checked before anything is sent, so a bad channel leaves both outputs as they were.
    if (channel >= kOutputChannels) return kBadChannel;
    return write_output(ctx, board, code, channel, mode);
  });
}

Status aoutf(float volts, uint16_t channel, uint16_t mode, uint16_t board_type, uint16_t board) {
  return board_call(board_type, board, [&](BoardContext& ctx) -> Status {
    // Must precede aoutf_code, which looks only at the channel's lowest bit: channel 2 would be
    // converted with channel 0's range.
    if (channel >= kOutputChannels) return kBadChannel;
    // Volts beyond full scale are clamped, not refused. With range code 1, 0 V gives 32768, minus
    // full scale 0 and plus full scale 65535; write_output then applies the wire shift.
    uint16_t code = 0;
    // A NaN names no voltage; sending some code for it would move the output.
    if (!aoutf_code(volts, channel, &code)) return kBadParameter;
    return write_output(ctx, board, code, channel, mode);
  });
}

}  // namespace drv::io
