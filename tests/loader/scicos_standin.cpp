// A stand-in for scicos's library: its Coserror counts the calls and keeps
// the last message, so a test can load it before or after libvantrel, as
// Scilab loads scicos at its first use.
#include <cstdarg>
#include <cstdio>

#include "library.h"

#define STANDIN_API VTEST_EXPORT

namespace {
int g_calls = 0;
char g_last[512] = {};
}  // namespace

STANDIN_API void Coserror(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(g_last, sizeof g_last, fmt, ap);
  va_end(ap);
  ++g_calls;
}

STANDIN_API int standin_coserror_calls() { return g_calls; }
STANDIN_API const char* standin_coserror_last() { return g_last; }
