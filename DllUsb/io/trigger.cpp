// The software trigger wait, the trigger and full-scale settings of the
// process, and the callback registration calls.
#include "io_calls.h"

namespace drv::io {
namespace {

bool line_high(uint16_t port_value) { return (port_value & profile::kTriggerMask) != 0; }

// Ends the wait: the event carries the outcome, the caller gets the status.
Status finish(uint16_t board, uint32_t outcome, Status s) {
  raise_trigger_event(board, outcome);
  return s;
}

// A digital edge: the line must first leave the active level, then reach it,
// so a condition already true when the wait starts is not taken.
Status wait_edge(BoardContext& ctx, uint16_t board, uint16_t waited, bool rising, uint16_t value) {
  Status s = kOk;
  bool left_active = false;
  for (;;) {
    const bool active = line_high(value) == rising;
    if (!active) left_active = true;
    if (active && left_active) return finish(board, 0, kOk);
    s = read_port(ctx, profile::kTriggerPort, 0, &value);
    if (s != kOk) return finish(board, waited, s);
    if (vplat::key_query(vplat::Key::Escape)) return finish(board, waited, kEscape);
  }
}

// An analog level of the trigger channel; a level already met ends at once.
Status wait_level(BoardContext& ctx, uint16_t board, uint16_t mode, uint16_t waited, bool rising) {
  const ConfigRecord& c = config();
  const auto channel = static_cast<uint16_t>(c.i16(cfg::kTriggerChannel));
  const float level = c.f32(cfg::kTriggerLevel);
  float value = 0.0f;
  Status s = convert_single(ctx, channel, 0, mode, &value);
  if (s != kOk) return finish(board, waited, s);
  for (;;) {
    const bool met = rising ? !(value < level) : !(value > level);
    if (met) return finish(board, 0, kOk);
    s = convert_single(ctx, channel, 0, mode, &value);
    if (s != kOk) return finish(board, waited, s);
    if (vplat::key_query(vplat::Key::Escape)) return finish(board, waited, kEscape);
  }
}

}  // namespace

Status trigger_wait(uint16_t board, uint16_t mode) {
  BoardContext* ctx = context(board);
  if (ctx == nullptr || !ctx->open()) return finish(board, 0, kBadAddress);
  if (mode & kDigitalTriggerBits) {
    uint16_t value = 0;
    const Status s = read_port(*ctx, profile::kTriggerPort, 0, &value);
    if (s != kOk) return finish(board, 0, s);
    if (mode & kRisingEdge) return wait_edge(*ctx, board, kRisingEdge, true, value);
    if (mode & kFallingEdge) return wait_edge(*ctx, board, kFallingEdge, false, value);
    return finish(board, 0, kUnknownMode);  // bits 0x0001/0x0002 name no edge
  }
  if (mode & kRisingLevel) return wait_level(*ctx, board, mode, kRisingLevel, true);
  if (mode & kFallingLevel) return wait_level(*ctx, board, mode, kFallingLevel, false);
  return finish(board, 0, kUnknownMode);
}

Status set_trigger(uint16_t channel, float level, uint16_t board_type, uint16_t board) {
  return board_call(board_type, board, [&](BoardContext&) -> Status {
    config().set_f32(cfg::kTriggerLevel, level);
    config().set_i16(cfg::kTriggerChannel, static_cast<int16_t>(channel));
    return kOk;
  });
}

Status get_trigger(uint16_t* channel, float* level, uint16_t board_type, uint16_t board) {
  return board_call(board_type, board, [&](BoardContext&) -> Status {
    *channel = static_cast<uint16_t>(config().i16(cfg::kTriggerChannel));
    *level = config().f32(cfg::kTriggerLevel);
    return kOk;
  });
}

Status test_trigger(uint16_t mode, uint16_t board_type, uint16_t board) {
  // The wait makes the open-device test itself (and raises the event for it).
  BoardGuard guard;
  if (const Status s = guard.acquire(board_type, board); s != kOk) return s;
  return trigger_wait(board, mode);
}

namespace {
struct ScaleFields {
  size_t full_scale, range;
  uint16_t limit;
};
ScaleFields fields(Direction d) {
  if (d == Direction::AnalogIn) {
    return {cfg::kAdFullScale, cfg::kAdRange, profile::kAdFullScaleIndexLimit};
  }
  return {cfg::kDaFullScale, cfg::kDaRange, profile::kDaFullScaleIndexLimit};
}
}  // namespace

Status get_full_scale(Direction d, float* full_scale, int16_t* range_code, uint16_t index,
                      uint16_t board_type, uint16_t board) {
  return board_call(board_type, board, [&](BoardContext&) -> Status {
    const ScaleFields f = fields(d);
    if (index >= f.limit) return kBadChannel;
    *full_scale = config().f32(f.full_scale);
    *range_code = config().i16(f.range + 2u * index);
    return kOk;
  });
}

Status set_full_scale(Direction d, float full_scale, int16_t range_code, uint16_t index,
                      uint16_t board_type, uint16_t board) {
  return board_call(board_type, board, [&](BoardContext&) -> Status {
    const ScaleFields f = fields(d);
    if (index >= f.limit) return kBadChannel;
    config().set_f32(f.full_scale, full_scale);
    config().set_i16(f.range + 2u * index, range_code);
    return kOk;
  });
}

Status set_callback(uint16_t board_type, uint16_t board, uint16_t event_type,
                    EventCallback callback, uint64_t user_value) {
  // Only a board the guard can open accepts registrations; the device need
  // not stay open for them.
  BoardGuard guard;
  if (const Status s = guard.acquire(board_type, board); s != kOk) return s;
  return event_set(board, event_type, callback, user_value);
}

Status get_callback(uint16_t board_type, uint16_t board, uint16_t event_type,
                    EventCallback* callback, uint64_t* user_value) {
  BoardGuard guard;
  if (const Status s = guard.acquire(board_type, board); s != kOk) return s;
  return event_get(board, event_type, callback, user_value) ? kOk : kInternalBug;
}

}  // namespace drv::io
