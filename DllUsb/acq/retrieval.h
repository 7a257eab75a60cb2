// Buffered retrieval calls (the work behind Ainscan_buff, Ainfscan_buff,
// Multiscan_buff, Multifscan_buff and Test_buff).
#pragma once

#include <cstdint>

#include "../core/core.h"

namespace drv {

// Raw codes out of the ring; `*count` in: wanted, out: delivered.
Status read_codes(uint16_t* buffer, uint32_t* count, uint16_t* ended, int32_t timeout,
                  uint16_t board);
// Converted values; `multi` selects Multifscan_buff's gain rule.
Status read_values(bool multi, uint16_t first_channel, uint16_t channel_count,
                   const uint16_t* gains, float* buffer, uint32_t* count, const uint32_t* frequency,
                   uint16_t* ended, int32_t timeout, uint16_t board);
Status test_buffer(uint32_t* available, uint16_t* ended, uint16_t board);

}  // namespace drv
