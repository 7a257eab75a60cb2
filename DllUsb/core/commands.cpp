// Board commands the core sends itself: the revision read at enumeration,
// the I/O reset of a board reset and the single conversion that measures the
// link; the analog calls share that conversion and its channel rule.
#include <algorithm>

#include "state.h"

namespace drv {

// Sends command blocks and, where the command has a reply, reads it back over bulk IN on the same
// context. None of these functions takes the board guard, so the caller must hold it to keep a
// command and its reply paired. A reply is decoded only after its read succeeded.
uint16_t channel_limit(uint16_t mode) {
  return (mode & kModeDifferential) != 0 ? profile::kSingleChannelsDiff : profile::kSingleChannels;
}

ValueReply single_conversion(BoardContext* ctx, uint16_t channel, uint16_t gain, uint16_t mode) {
  using C = protocol::SingleConversion;
  ValueReply r;
  // Arguments are tested before the context, so a bad channel answers kBadChannel even when ctx is
  // null.
  if (channel >= channel_limit(mode)) {
    r.transfer = kBadChannel;
  } else if (gain >= profile::kGainCodeCount) {
    r.transfer = kBadGain;
  } else if (ctx == nullptr || !ctx->open()) {
    r.transfer = kBadAddress;
  } else if ((r.transfer = send_command(*ctx, CommandBlock(C::kNumber)
                                                  .put(C::kChannel, channel)
                                                  .put(C::kGain, gain)
                                                  .mode(mode))) == kOk) {
    uint8_t reply[C::kReply] = {};
    uint32_t len = sizeof reply;
    r.transfer = bulk_read(ctx, reply, len, 1);
    if (r.transfer == kOk) {
      // Words arrive low byte first: bytes 34 12 (hex) give 0x1234. The value stays set even if
      // the status word reports an error.
      r.value = le16(reply);
      r.board = board_status(le16(reply + 2));
    }
  }
  return r;
}

Status firmware_revision_read(BoardContext& ctx, uint8_t* revision) {
  if (!ctx.open()) return kBadAddress;
  using C = protocol::FirmwareRevision;
  Status s = send_command(ctx, CommandBlock(C::kNumber));
  if (s != kOk) return s;
  uint8_t reply[C::kReply] = {};
  uint32_t len = sizeof reply;
  s = bulk_read(&ctx, reply, len, 1);
  if (s != kOk) return s;
  *revision = reply[0];
  return kOk;
}

Status io_reset(uint16_t param, uint16_t board) {
  BoardContext* ctx = context(board);
  if (ctx == nullptr || !ctx->open()) return kBadAddress;
  const Status s = send_command(
      *ctx, CommandBlock(protocol::IoReset::kNumber).put(protocol::IoReset::kParam, param));
  // Marked even when the send failed; context() has already bounded board for slot().
  std::fill(std::begin(slot(board).reserved), std::end(slot(board).reserved), uint8_t(0xFF));
  return s != kOk ? kVendorRequestIo : kOk;
}

}  // namespace drv
