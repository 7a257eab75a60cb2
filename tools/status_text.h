// The system's own text of a status, trailing spaces trimmed for a
// terminal. The English reading is the client layer's, shared with Python
// (vclient::status_summary).
#pragma once
#include <cstdint>
#include <string>

#include <vantrel/common/status_messages.h>

namespace tool {
// Only trailing spaces go; leading and inner ones stay. The empty test comes first because back()
// must not be called on an empty string, which is what a text made only of spaces becomes.
inline std::string status_text(int16_t status) {
  std::string s = vtl::status_message(status);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace tool
