// Counter and generators (synthesised and divider).
#include <cmath>

#include "io_calls.h"

namespace drv::io {
namespace {

constexpr uint32_t kDividerClock = 4000000;
constexpr uint16_t kGeneratorChannels = 2;

// Only counter 0 exists; its callers run this before they build a command.
Status check_counter(uint16_t counter) { return counter != 0 ? kBadComponent : kOk; }

// Selections outside 1 to 4 are not refused but fall back to 4 MHz, the same as selection 2.
uint32_t synth_clock(uint16_t clock_select) {
  switch (clock_select) {
    case 1:
      return 2000000;
    case 2:
      return 4000000;
    case 3:
      return 10000000;
    case 4:
      return 25000000;
    default:
      return 4000000;
  }
}

}  // namespace

Status cinit(uint16_t config_word, uint16_t counter, uint16_t board_type, uint16_t board) {
  return board_call(board_type, board, [&](BoardContext& ctx) -> Status {
    if (Status s = check_counter(counter); s != kOk) return s;
    using C = protocol::CounterInit;
    return write_command(
        ctx, board,
        CommandBlock(C::kNumber).put(C::kConfig, config_word).put(C::kCounter, counter));
  });
}

Status cstop(uint16_t counter, uint16_t board_type, uint16_t board) {
  return board_call(board_type, board, [&](BoardContext& ctx) -> Status {
    if (Status s = check_counter(counter); s != kOk) return s;
    using C = protocol::CounterStop;
    return write_command(ctx, board, CommandBlock(C::kNumber).put(C::kCounter, counter));
  });
}

Status cread32(uint32_t* count, uint16_t counter, uint16_t board_type, uint16_t board) {
  return board_call(board_type, board, [&](BoardContext& ctx) -> Status {
    if (Status s = check_counter(counter); s != kOk) return s;
    using C = protocol::CounterRead;
    uint8_t reply[C::kReply];
    // On a failed transfer `*count` stays unchanged.
    if (Status s =
            query(ctx, CommandBlock(C::kNumber).put(C::kCounter, counter), reply, sizeof reply);
        s != kOk)
      return s;
    *count = le32(reply);
    // Bytes 0 to 3 hold the count and bytes 4 and 5 the board's status. The count is already
    // stored when this status is returned.
    return board_status(le16(reply + 4));
  });
}

Status ginit(uint32_t frequency, uint16_t generator, uint16_t mode, uint16_t board_type,
             uint16_t board) {
  return board_call(board_type, board, [&](BoardContext& ctx) -> Status {
    // 0 Hz has no divider; a frequency error tells the caller so.
    if (frequency == 0) return kBadFrequency;
    // Integer division drops the remainder, so the output only approximates a frequency that does
    // not divide 4000000.
    const uint32_t q = kDividerClock / frequency;
    // Raises the prescaler until the divider fits 16 bits. At 1000 Hz q is 4000, giving prescaler
    // 2 and divider 2000. At 1 Hz q is 4000000, and the loop stops at prescaler 62 with divider
    // 64516, since 61 would still give 65573.
    uint32_t prescaler = 2;
    while (q / prescaler > 0xFFFF) ++prescaler;
    const uint32_t divider = q / prescaler;
    using C = protocol::DividerStart;
    return write_command(ctx, board,
                         CommandBlock(C::kNumber)
                             .put(C::kGenerator, generator)
                             .put(C::kDivider, static_cast<uint16_t>(divider))
                             .put(C::kPrescaler, static_cast<uint16_t>(prescaler))
                             .mode(mode));
  });
}

Status gs_init(uint16_t channel, uint16_t mode, uint16_t clock_select, uint16_t aux,
               uint32_t frequency, uint16_t board_type, uint16_t board) {
  return board_call(board_type, board, [&](BoardContext& ctx) -> Status {
    const uint32_t clock = synth_clock(clock_select);
    // The order of these tests decides the status when several arguments are bad: channel first,
    // then frequency, then mode.
    if (channel >= kGeneratorChannels) return kBadChannel;
    // Accepts up to half the clock, so 2000000 Hz is the highest value at 4 MHz. The clock
    // selection must be resolved before this test.
    if (frequency > clock / 2) return kBadFrequency;
    // At least one of the low six mode bits must be set; the full mode word is still what goes
    // into the command.
    if ((mode & 0x3F) == 0) return kUnknownMode;
    // The constant is 2 to the power 28, so the word is that fraction of the clock: 1000 Hz at 4
    // MHz gives 67.108864 * 1000, truncated to 67108.
    const float k = 268435456.0f / static_cast<float>(clock);
    const auto word = static_cast<uint32_t>(std::trunc(k * static_cast<float>(frequency)));
    // Scales by 11 and keeps the low 16 bits: 100 is sent as 1100.
    const auto aux_word =
        static_cast<uint16_t>(static_cast<int32_t>(static_cast<float>(aux) * 11.0f) & 0xFFFF);
    using C = protocol::SynthStart;
    return write_command(ctx, board,
                         CommandBlock(C::kNumber)
                             .put(C::kAux, aux_word)
                             .put(C::kChannel, channel)
                             .put32(C::kWordHigh, C::kWordLow, word)
                             .mode(mode));
  });
}

Status gs_stop(uint16_t channel, uint16_t board_type, uint16_t board) {
  return board_call(board_type, board, [&](BoardContext& ctx) -> Status {
    // Same channel limit as gs_init, 0 or 1, tested after the board is acquired.
    if (channel >= kGeneratorChannels) return kBadChannel;
    using C = protocol::SynthStop;
    return write_command(ctx, board, CommandBlock(C::kNumber).put(C::kChannel, channel));
  });
}

}  // namespace drv::io
