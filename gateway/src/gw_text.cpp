/*
 * Formats printf-style messages and converts the finished Latin-1 text to UTF-8 in a single step,
 * whether it goes out as a Scilab error or as console output.
 */
#include "gw_text.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

extern "C" {
#include "Scierror.h"
#include "sciprint.h"
}

namespace vgw {

std::string latin1_to_utf8(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p < 0x80) {
      out += static_cast<char>(*p);
    } else {
      // Two-byte form: the top two bits go into the lead byte, the low six into the next, so 0xEA
      // becomes 0xC3 0xAA.
      out += static_cast<char>(0xC0 | (*p >> 6));
      out += static_cast<char>(0x80 | (*p & 0x3F));
    }
  }
  return out;
}

namespace {

std::string vformat(const char* format, va_list args) {
  // The measuring pass uses up its va_list, so it gets a copy and `args` stays fresh for the
  // second pass.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  std::vsnprintf(buf.data(), buf.size(), format, args);
  return latin1_to_utf8(buf.data());
}

}  // namespace

// Returns normally, so the caller has to leave its function itself.
void raise(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string msg = vformat(format, args);
  va_end(args);
  Scierror(999, "%s", msg.c_str());
}

void print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string msg = vformat(format, args);
  va_end(args);
  sciprint("%s", msg.c_str());
}

}  // namespace vgw
