/*
 * Sits between the transport and a firmware, passing calls through in both directions and altering
 * a few as the quirks ask. Commands and bulk OUT data are changed on the way in, replies and
 * samples on the way out through the private Bus side.
 */
#include "fw_quirks.h"

#include <algorithm>
#include <array>

#include "fw_protocol.h"

namespace vsim {

// bus_ and q_ are declared before inner_, so both are ready if make already uses this wrapper as a
// bus.
QuirkFirmware::QuirkFirmware(Bus& bus, const Make& make) : bus_(bus), inner_(make(*this)) {}

bool QuirkFirmware::control_out(uint8_t request, uint16_t value, uint16_t index,
                                const uint8_t* data, size_t n) {
  namespace w = fw::wire;
  const bool scan =
      request == w::kCommandRequest && n == w::kBlockSize && data[0] == 0 && data[1] == w::kScan;
  if (!scan || q_.scans_times == 1) return inner_->control_out(request, value, index, data, n);
  std::array<uint8_t, w::kBlockSize> b;
  std::copy_n(data, b.size(), b.begin());
  const size_t at = w::at::kScanCount;
  uint32_t scans =
      uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
  // The board's counter wraps as a 32-bit one would.
  scans *= q_.scans_times;
  // Back to big-endian: 3 scans doubled are stored as 0, 0, 0, 6.
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(scans >> (24 - 8 * i));
  return inner_->control_out(request, value, index, b.data(), n);
}

size_t QuirkFirmware::bulk_out(const uint8_t* data, size_t n) {
  const size_t took = inner_->bulk_out(data, n);
  // A partial count passes unchanged; only a zero becomes n.
  return took == 0 && q_.takes_any_bulk_out ? n : took;
}

void QuirkFirmware::in_write(const uint8_t* data, size_t n, bool end_transfer, bool is_reply) {
  // A scan's short last transfer is the only data write that ends one.
  if (q_.keeps_the_tail && !is_reply && end_transfer && n > 0) return;
  bus_.in_write(data, n, end_transfer, is_reply);
}

void QuirkFirmware::in_flush() {
  if (!q_.keeps_unread) bus_.in_flush();
}

}  // namespace vsim
