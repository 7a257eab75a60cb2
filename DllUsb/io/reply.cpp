// The one decoder of the I/O calls' replies: little-endian words read from
// bulk IN after a command block.
#include "io_calls.h"

namespace drv::io {

Status query(BoardContext& ctx, CommandBlock block, uint8_t* reply, uint32_t length) {
  Status s = send_command(ctx, block);
  if (s != kOk) return s;
  // The read fails (kBulkReadIo) on a short reply, so the missing bytes are never
  // taken for values.
  return bulk_read(&ctx, reply, length, 1);
}

ValueReply query_value(BoardContext& ctx, CommandBlock block) {
  uint8_t reply[protocol::kValueReply] = {};
  ValueReply r;
  r.transfer = query(ctx, block, reply, sizeof reply);
  if (r.transfer == kOk) {
    r.value = le16(reply);
    r.board = board_status(le16(reply + 2));
  }
  return r;
}

}  // namespace drv::io
