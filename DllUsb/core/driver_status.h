// The driver's status: every internal step returns one, and a caller that
// drops it without saying so does not compile. The codes are the one table
// of vantrel/status.h; a board's own status word enters through
// board_status(), and a status leaves the library only through to_c().
#pragma once

#include <cstdint>

#include <vantrel/platform/trace.h>
#include <vantrel/status.h>

namespace drv {

#define VTL_STATUS_X_ENUMERATOR_(name, cxx_name, code) cxx_name = code,
// clang-format off
enum class [[nodiscard]] Status : int16_t { VTL_STATUS_CODES(VTL_STATUS_X_ENUMERATOR_) };
// clang-format on
#undef VTL_STATUS_X_ENUMERATOR_
using enum Status;  // kOk, kBadAddress, ... in the whole driver

// The word the board sent as its status, passed on as it came: above 0x7FFF
// it reads as a warning, as the 16-bit C result always did.
constexpr Status board_status(uint16_t word) {
  return static_cast<Status>(static_cast<int16_t>(word));
}
namespace trace_detail {
// The last C result of this thread, for the trace of the export it leaves.
inline thread_local int32_t last_c_status = 0;
}  // namespace trace_detail

// The C result of an export.
inline int16_t to_c(Status s) {
  const auto c = static_cast<int16_t>(s);
  if (vplat::tracing(vplat::TraceLevel::kExports)) trace_detail::last_c_status = c;
  return c;
}

}  // namespace drv
