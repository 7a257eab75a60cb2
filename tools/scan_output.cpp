#include "scan_output.h"

#include <cstdio>
#include <ctime>

namespace tool {

std::string iso_time(double utc) {
  const auto secs = static_cast<time_t>(utc);
  const auto ms = static_cast<long>((utc - double(secs)) * 1000);
  tm t{};
  gmtime_r(&secs, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms);
  return buf;
}

}  // namespace tool
