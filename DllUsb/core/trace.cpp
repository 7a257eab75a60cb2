// The export half of the debug trace: names paired with values, the result.
#include <cstdarg>
#include <cstdio>

#include "core.h"

namespace drv {

void ExportTrace::Arguments::put_name() {
  // `names` runs "a, b, c": take the next one.
  while (*names == ' ' || *names == ',') ++names;
  const char* end = names;
  while (*end != '\0' && *end != ',') ++end;
  put("%s%.*s=", at == 0 ? "" : ", ", static_cast<int>(end - names), names);
  names = end;
}

void ExportTrace::Arguments::put(const char* format, ...) {
  if (at + 1 >= sizeof text) return;
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(text + at, sizeof text - at, format, ap);
  va_end(ap);
  if (n > 0) at = std::min(sizeof text - 1, at + static_cast<size_t>(n));
}

void ExportTrace::finish() noexcept {
  if (trace_detail::last_c_status == kNoStatus)
    vplat::trace("status", "%s returned", name_);
  else
    vplat::trace("status", "%s %d", name_, static_cast<int>(trace_detail::last_c_status));
}

}  // namespace drv
