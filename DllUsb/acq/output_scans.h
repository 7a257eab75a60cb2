// Analog output scans (the work behind Aoutscan and Aoutfscan).
#pragma once

#include <cstdint>

#include "../core/core.h"

namespace drv {

struct OutputScanArgs {
  uint16_t first_column = 0, first_channel = 0, row_length = 0, channel_count = 0;
  uint32_t point_count = 0;
  const uint32_t* frequency = nullptr;
  uint16_t mode = 0;
  const uint16_t* codes = nullptr;  // Aoutscan
  const float* volts = nullptr;     // Aoutfscan
  uint16_t board_type = 0, board = 0;
};

Status run_output_scan(const OutputScanArgs& a);

}  // namespace drv
