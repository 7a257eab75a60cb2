// Potentiometer instructions (write and read commands) and the two procedures built
// on them: trimming against measured inputs, and restoring a saved set.
#include <array>

#include "io_calls.h"

namespace drv::io {
namespace {

constexpr uint32_t kPotPauseMs = 100;
constexpr int kMeasurements = 100;
constexpr int kMaxSteps = 256;

constexpr uint16_t kFrame = 0x00, kOpen = 0x80;
constexpr uint16_t kReached = 0x20, kReadCurrent = 0xA0, kSet = 0xB0;
// Indexed by option / 2 (0 or 2).
constexpr std::array<uint16_t, 2> kSaveTo = {0x32, 0x34};
constexpr std::array<uint16_t, 2> kReadSaved = {0x92, 0x94};
// Step instructions by potentiometer: average below / above the target.
constexpr std::array<uint16_t, 2> kStepUp = {0xE0, 0x61};
constexpr std::array<uint16_t, 2> kStepDown = {0x60, 0xE1};

// The instructions that change stored settings need the potentiometer's
// write time.
bool needs_pause(uint16_t instruction) {
  switch ((instruction & 0xFF) >> 4) {
    case 0x2:
    case 0x3:
    case 0x8:
    case 0xB:
      return true;
    default:
      return false;
  }
}

bool saves(uint16_t option) { return option == 0 || option == 2; }

// Instruction 0 read right after an 0xA_/0x9_ instruction yields the value.
Status read_back(BoardContext& ctx, uint16_t board, uint16_t announce, uint16_t* value) {
  if (Status s = pot_write(ctx, board, 0, announce); s != kOk) return s;
  return pot_read(ctx, value, kFrame);
}

Status restore(BoardContext& ctx, uint16_t board, uint16_t option) {
  if (Status s = pot_write(ctx, board, 0, kFrame); s != kOk) return s;
  if (Status s = pot_write(ctx, board, 0, kOpen); s != kOk) return s;
  for (uint16_t p = 0; p < 2; ++p) {
    uint16_t setting = 0;
    if (Status s = read_back(ctx, board, kReadSaved[option / 2] + p, &setting); s != kOk) return s;
    if (Status s = pot_write(ctx, board, setting, kSet + p); s != kOk) return s;
    if (Status s = pot_write(ctx, board, 0, kReached + p); s != kOk) return s;
  }
  return pot_write(ctx, board, 0, kFrame);
}

Status measure(BoardContext& ctx, uint16_t channel, float* average) {
  float sum = 0.0f;
  for (int i = 0; i < kMeasurements; ++i) {
    float v = 0.0f;
    if (Status s = convert_single(ctx, channel, 0, kModeMeasure, &v); s != kOk) return s;
    sum += v;
  }
  *average = sum / static_cast<float>(kMeasurements);
  return kOk;
}

// Steps potentiometer `p` until the average of `channel` crosses or meets
// `target`, then saves the setting when `option` names a set.
Status trim_stage(BoardContext& ctx, uint16_t board, uint16_t p, uint16_t channel, float target,
                  uint16_t option) {
  float previous = 0.0f;
  for (int steps = 0;;) {
    float average = 0.0f;
    if (Status s = measure(ctx, channel, &average); s != kOk) return s;
    if (steps == 0) previous = average;
    const bool crossed =
        (previous <= target && target <= average) || (previous >= target && target >= average);
    if (crossed) break;
    previous = average;
    const uint16_t step = average < target ? kStepUp[p] : kStepDown[p];
    if (Status s = pot_write(ctx, board, 0, step); s != kOk) return s;
    if (++steps == kMaxSteps) return kCalibrationFailed;
  }
  if (!saves(option)) return kOk;
  if (Status s = pot_write(ctx, board, 0, kReached + p); s != kOk) return s;
  uint16_t setting = 0;
  if (Status s = read_back(ctx, board, kReadCurrent + p, &setting); s != kOk) return s;
  return pot_write(ctx, board, setting, kSaveTo[option / 2] + p);
}

Status trim(BoardContext& ctx, uint16_t board, uint16_t option, float target) {
  if (Status s = pot_write(ctx, board, 0, kFrame); s != kOk) return s;
  if (Status s = pot_write(ctx, board, 0, kOpen); s != kOk) return s;
  Status s = trim_stage(ctx, board, 0, 1, 0.0f, option);
  if (s == kOk) s = trim_stage(ctx, board, 1, 0, target, option);
  (void)pot_write(ctx, board, 0, kFrame);  // closes the sequence; its status is not the call's
  return s;
}

}  // namespace

Status pot_write(BoardContext& ctx, uint16_t board, uint16_t data, uint16_t instruction) {
  if (!ctx.open()) return kBadAddress;
  using C = protocol::PotWrite;
  const Status sent = send_command(
      ctx, CommandBlock(C::kNumber).put(C::kData, data).put(C::kInstruction, instruction));
  if (sent != kOk) return sent;
  const Status ack = read_ack(ctx, board);
  if (needs_pause(instruction)) vplat::sleep_ms(kPotPauseMs);
  return ack;
}

Status pot_read(BoardContext& ctx, uint16_t* value, uint16_t instruction) {
  if (!ctx.open()) return kBadAddress;
  using C = protocol::PotRead;
  const ValueReply r = query_value(ctx, CommandBlock(C::kNumber).put(C::kInstruction, instruction));
  if (r.transfer != kOk) return r.transfer;
  *value = r.value;
  return r.board;
}

Status write_pot(uint16_t data, uint16_t instruction, uint16_t board_type, uint16_t board) {
  return board_call(board_type, board,
                    [&](BoardContext& ctx) { return pot_write(ctx, board, data, instruction); });
}

Status read_pot(uint16_t* value, uint16_t instruction, uint16_t board_type, uint16_t board) {
  return board_call(board_type, board,
                    [&](BoardContext& ctx) { return pot_read(ctx, value, instruction); });
}

Status calibrate(uint16_t mode, uint16_t option, float target, uint16_t board_type,
                 uint16_t board) {
  return board_call(board_type, board, [&](BoardContext&) -> Status {
    // The procedures start from a board in its reset state; the reset's own
    // result does not decide the call's.
    (void)board_reset(board, 0);
    BoardContext* ctx = context(board);
    const bool usable = ctx != nullptr && ctx->open();
    if (mode == 1) {
      if (!saves(option)) return kBadParameter;
      return usable ? restore(*ctx, board, option) : kBadAddress;
    }
    if (mode == 4) return usable ? trim(*ctx, board, option, target) : kBadAddress;
    return kBadParameter;
  });
}

}  // namespace drv::io
