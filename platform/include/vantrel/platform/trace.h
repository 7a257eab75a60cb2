// The debug trace a user switches on for a bug report. VANTREL_DEBUG=1
// traces the driver exports with their arguments and statuses, 2 also the
// board commands and replies, 3 also the USB kit's requests and
// completions; lines go to standard error, or are appended to the file that
// VANTREL_DEBUG_FILE names. Each line is one event, its fields separated by
// single spaces, so that a program can read a trace back:
//   <seconds since the trace began> <pid> <thread id> <kind> <detail...>
// Kinds: "export" (name and arguments), "status" (an export's result),
// "cmd" / "reply" (board number and bytes in hex), "kit-submit" (tag,
// operation, endpoint, length) and "kit-done" (tag, error, length). The first
// line of a trace names its start in UTC.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vplat {

enum class TraceLevel : int { kOff = 0, kExports = 1, kCommands = 2, kTransfers = 3 };

// Read from VANTREL_DEBUG when the platform library loads.
extern std::atomic<int> g_trace_level;

// One relaxed load, so a trace that is off costs nothing worth measuring.
inline bool tracing(TraceLevel level) {
  return g_trace_level.load(std::memory_order_relaxed) >= static_cast<int>(level);
}
// Raises or lowers the level for this process (the tool's --verbose).
void set_trace_level(int level);

// Writes one line of `kind` with the printf-formatted detail.
void trace(const char* kind, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same with `prefix` followed by `n` bytes in hex (at most 64 shown,
// then the count of the rest).
void trace_bytes(const char* kind, const char* prefix, const uint8_t* data, size_t n);

}  // namespace vplat
