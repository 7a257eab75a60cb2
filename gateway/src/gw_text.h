// Text at the boundary to Scilab: libvantrel's texts and our French gain
// message are single-byte Latin-1, Scilab 6 reads UTF-8.
#pragma once

#include <string>

namespace vgw {

inline constexpr const char* kBoardNumberMessage =
    "%s: Invalid value for input argument #%d: An _positive_ integer expected for a board "
    "number.\n";
inline constexpr const char* kChannelNumberMessage =
    "%s: Invalid value for input argument #%d: An _positive_ integer expected for a channel "
    "number.\n";

std::string latin1_to_utf8(const char* text);

// Raises a Scilab error with number 999. `format` and its string arguments
// are Latin-1; the formatted message is converted once before it reaches
// Scilab, and is never itself used as a format.
void raise(const char* format, ...) __attribute__((format(printf, 1, 2)));

// sciprint with the same conversion.
void print(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vgw
