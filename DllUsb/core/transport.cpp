// The four transport primitives and the command shapes built on them.
// The commands themselves live with their callers (commands.cpp for the core's).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "state.h"

namespace drv {

namespace {
uint32_t timeout_for(uint32_t len, uint32_t factor) {
  const uint64_t ms = uint64_t(len) * factor + 4000u;
  return static_cast<uint32_t>(std::min<uint64_t>(ms, vplat::kInfinite - 1));
}

int32_t as_kit_length(uint32_t len) {
  return static_cast<int32_t>(std::min<uint32_t>(len, INT32_MAX));
}
}  // namespace

Status map_last_error(uint32_t kit_error) {
  return kit_error == usbkit::kErrorIoPending ? kTimeout : kIoctlFailed;
}

namespace {
void trace_board_bytes(const char* kind, uint16_t board, const uint8_t* data, size_t n) {
  char prefix[24];
  std::snprintf(prefix, sizeof prefix, "board %u ", board);
  vplat::trace_bytes(kind, prefix, data, n);
}

// One blocking transfer of any endpoint: 0, the mapped kit error, or `wrong_length`.
Status transfer(usbkit::Endpoint& ep, uint8_t* buf, uint32_t& len, uint32_t factor,
                Status wrong_length) {
  ep.set_timeout(timeout_for(len, factor));
  const uint32_t asked = len;
  int32_t moved = as_kit_length(len);
  const bool ok = ep.transfer(buf, moved);
  len = static_cast<uint32_t>(std::max(moved, 0));
  if (!ok) return map_last_error(ep.last_error());
  return len == asked ? kOk : wrong_length;
}
}  // namespace

Status vendor_out(BoardContext* ctx, uint8_t request, uint8_t* buf, uint32_t& len,
                  uint32_t factor) {
  if (ctx == nullptr) return kNoDevice;
  // A copy: StopScan sends the abort request without the board guard.
  const std::shared_ptr<usbkit::ControlEndpoint> control = ctx->endpoints().control;
  if (!control) return kNoDevice;
  usbkit::ControlEndpoint& c = *control;
  c.target = usbkit::ControlEndpoint::Target::Device;
  c.req_type = usbkit::ControlEndpoint::ReqType::Vendor;
  c.direction = usbkit::ControlEndpoint::Direction::ToDevice;
  c.req_code = request;
  c.value = 0;
  c.index = 0;
  return transfer(c, buf, len, factor, kVendorRequestIo);
}

uint8_t endpoint_halted(usbkit::ControlEndpoint* control, int direction) {
  if (control == nullptr) return static_cast<uint8_t>(to_c(kVendorRequestIo));
  control->target = usbkit::ControlEndpoint::Target::Endpoint;
  control->req_type = usbkit::ControlEndpoint::ReqType::Standard;
  control->direction = usbkit::ControlEndpoint::Direction::FromDevice;
  control->req_code = protocol::kRequestGetStatus;
  control->value = 0;
  control->index = direction == 1 ? protocol::kBulkIn : protocol::kBulkOut;
  uint8_t status[protocol::kGetStatusBytes] = {};
  int32_t len = sizeof status;
  if (!control->transfer(status, len)) return 0;
  return status[0];
}

Status bulk_read(BoardContext* ctx, uint8_t* buf, uint32_t& len, uint32_t factor) {
  if (ctx == nullptr) return kNoDevice;
  const Endpoints eps = ctx->endpoints();
  if (!eps.bulk_in) return kNoDevice;
  usbkit::Endpoint& in = *eps.bulk_in;
  const Status s = transfer(in, buf, len, factor, kBulkReadIo);
  if (vplat::tracing(vplat::TraceLevel::kCommands)) {
    char prefix[48];
    std::snprintf(prefix, sizeof prefix, "board %u status %d ", ctx->board, static_cast<int>(s));
    vplat::trace_bytes("reply", prefix, buf, len);
  }
  if (s == kOk) return kOk;
  // A halt is cleared before the abort, so that the next read starts clean.
  if (endpoint_halted(eps.control.get(), 1) == 1) in.reset_pipe();
  in.abort_pipe();
  return s;
}

Status bulk_write(BoardContext* ctx, uint8_t* buf, uint32_t& len, uint32_t factor) {
  if (ctx == nullptr) return kNoDevice;
  const Endpoints eps = ctx->endpoints();
  if (!eps.bulk_out) return kNoDevice;
  usbkit::Endpoint& out = *eps.bulk_out;
  if (vplat::tracing(vplat::TraceLevel::kCommands))
    trace_board_bytes("data-out", ctx->board, buf, len);
  const Status s = transfer(out, buf, len, factor, kBulkWriteIo);
  if (s == kOk) return kOk;
  out.abort_pipe();
  if (endpoint_halted(eps.control.get(), 0) == 1) out.reset_pipe();
  return s;
}

namespace {
// Up to this much data left in the pipe is read away before a command.
constexpr int kDrainReads = 256;
// How long a read waits for more: the board answers an abort at once.
constexpr uint32_t kDrainWaitMs = 50;
// The same after an abort sent to a board whose scan had ended: nothing
// streams, and the sim's board answers nothing at all. 50 ms there cost
// every first command after such a StopScan 50 ms.
constexpr uint32_t kIdleDrainWaitMs = 5;

std::atomic_ref<uint8_t> in_unread(const BoardContext& ctx) {
  static uint8_t no_slot = 0;  // a context outside the shared tables (tests)
  SharedState* sh = shared();
  return std::atomic_ref<uint8_t>(
      sh != nullptr && ctx.board < kMaxBoards ? sh->slots[ctx.board].in_unread : no_slot);
}

// Reads what the pipe holds until a transfer ends short (the board's answer
// to the abort closes what it sent) or nothing more comes.
void drain_in(BoardContext& ctx, uint32_t wait_ms) {
  const std::shared_ptr<usbkit::Endpoint> in = ctx.endpoints().bulk_in;
  if (!in) return;
  std::vector<uint8_t> sink(kTransferSize);
  for (int i = 0; i < kDrainReads; ++i) {
    in->set_timeout(wait_ms);
    int32_t len = static_cast<int32_t>(sink.size());
    if (!in->transfer(sink.data(), len) || len < static_cast<int32_t>(sink.size())) return;
  }
}
}  // namespace

namespace {
Status abort_request(BoardContext& ctx) {
  if (vplat::tracing(vplat::TraceLevel::kCommands))
    vplat::trace("cmd", "board %u abort", ctx.board);
  uint32_t len = 0;
  return vendor_out(&ctx, protocol::kRequestAbort, nullptr, len, 1);
}
}  // namespace

Status send_command(BoardContext& ctx, CommandBlock block) {
  const uint8_t unread = in_unread(ctx).exchange(0);
  // A dead owner's scan may still stream: stopped first, so that what it
  // sent ends and is read away with the answer to the abort. A board that
  // refuses the abort still gets the command, whose own status tells.
  if (unread == kStreamLeft) (void)abort_request(ctx);
  if (unread != 0) drain_in(ctx, unread == kIdleAbortUnread ? kIdleDrainWaitMs : kDrainWaitMs);
  uint32_t len = protocol::kBlockBytes;
  if (vplat::tracing(vplat::TraceLevel::kCommands))
    trace_board_bytes("cmd", ctx.board, block.data(), len);
  return vendor_out(&ctx, protocol::kRequestCommand, block.data(), len, 1);
}

Status send_abort_request(BoardContext& ctx, bool scan_ended) {
  in_unread(ctx).store(scan_ended ? kIdleAbortUnread : kAbortAnswerUnread);
  return abort_request(ctx);
}

void abort_answer_taken(BoardContext& ctx) { in_unread(ctx).store(0); }

Status read_ack(BoardContext& ctx, uint16_t board) {
  if (profile::kAckFirmwareAbove >= 0 && firmware_revision(board) <= profile::kAckFirmwareAbove)
    return kOk;
  uint8_t reply[protocol::kAckBytes] = {};
  uint32_t len = sizeof reply;
  const Status s = bulk_read(&ctx, reply, len, 1);
  return s != kOk ? s : board_status(le16(reply));
}

Status write_command(BoardContext& ctx, uint16_t board, CommandBlock block) {
  const Status s = send_command(ctx, block);
  return s != kOk ? s : read_ack(ctx, board);
}

}  // namespace drv
