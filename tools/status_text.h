// Status texts for the tool's messages: the system's French text, with the
// status code, trailing spaces trimmed for a terminal.
#pragma once
#include <cstdint>
#include <string>

#include <vantrel/common/status.h>

namespace tool {
inline std::string status_text(int16_t status) {
  std::string s = vtl::status_message(status);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}
}  // namespace tool
