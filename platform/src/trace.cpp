// The debug trace: one formatted line per event, written with a single
// stdio call so that lines of concurrent threads never interleave.
#include <vantrel/platform/platform.h>
#include <vantrel/platform/trace.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace vplat {

namespace {

int level_from_environment() {
  const char* v = std::getenv("VANTREL_DEBUG");
  if (v == nullptr || v[0] < '0' || v[0] > '9' || v[1] != '\0') return 0;
  return v[0] - '0' > 3 ? 3 : v[0] - '0';
}

using Clock = std::chrono::steady_clock;

struct Sink {
  std::FILE* out = stderr;
  Clock::time_point start = Clock::now();
};

// Opened on the first line, not at load, so that a process that never
// traces never creates the file.
Sink& sink() {
  static Sink s = [] {
    Sink made;
    const char* path = std::getenv("VANTREL_DEBUG_FILE");
    if (path != nullptr && path[0] != '\0') {
#ifdef _WIN32
      const char* mode = "a";
#else
      const char* mode = "ae";  // not handed to programs this process starts
#endif
      if (std::FILE* f = std::fopen(path, mode)) {
        std::setvbuf(f, nullptr, _IOLBF, 0);
        made.out = f;
      } else {
        std::fprintf(stderr,
                     "vantrel: cannot open VANTREL_DEBUG_FILE %s; tracing to standard error\n",
                     path);
      }
    }
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    char when[32] = "?";
#ifdef _WIN32
    const bool have_utc = gmtime_s(&utc, &now) == 0;
#else
    const bool have_utc = gmtime_r(&now, &utc) != nullptr;
#endif
    if (have_utc) std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::fprintf(made.out, "0.000000 %d %llu trace-start %s level %d\n", current_pid(),
                 static_cast<unsigned long long>(current_thread_id()), when,
                 g_trace_level.load(std::memory_order_relaxed));
    return made;
  }();
  return s;
}

void write_line(const char* kind, const char* detail) {
  Sink& s = sink();
  const double t = std::chrono::duration<double>(Clock::now() - s.start).count();
  char line[1024];
  const int n = std::snprintf(line, sizeof line, "%.6f %d %llu %s %s\n", t, current_pid(),
                              static_cast<unsigned long long>(current_thread_id()), kind, detail);
  if (n <= 0) return;
  size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
  line[len - 1] = '\n';  // a cut line still ends as a line
  std::fwrite(line, 1, len, s.out);
}

}  // namespace

std::atomic<int> g_trace_level{level_from_environment()};

void set_trace_level(int level) {
  g_trace_level.store(level < 0 ? 0 : level > 3 ? 3 : level, std::memory_order_relaxed);
}

void trace(const char* kind, const char* format, ...) {
  char detail[900];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(detail, sizeof detail, format, ap);
  va_end(ap);
  write_line(kind, detail);
}

void trace_bytes(const char* kind, const char* prefix, const uint8_t* data, size_t n) {
  constexpr size_t kShown = 64;
  char detail[900];
  int at = std::snprintf(detail, sizeof detail, "%s", prefix);
  for (size_t i = 0; i < n && i < kShown && at > 0 && size_t(at) + 3 < sizeof detail; ++i)
    at += std::snprintf(detail + at, sizeof detail - size_t(at), "%02x", data[i]);
  if (n > kShown && at > 0 && size_t(at) < sizeof detail)
    std::snprintf(detail + at, sizeof detail - size_t(at), " +%zu", n - kShown);
  write_line(kind, detail);
}

}  // namespace vplat
