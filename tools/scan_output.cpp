/*
 * Cuts batches of scan rows without copying samples, by moving counts and pointers, and turns
 * POSIX seconds into UTC text.
 */
#include "scan_output.h"

#include <cstdio>
#include <ctime>

namespace tool {

ScanRows ScanRows::head(uint64_t n) const {
  ScanRows r = *this;
  r.scans = n < scans ? n : scans;
  return r;
}

ScanRows ScanRows::tail(uint64_t n) const {
  ScanRows r = *this;
  if (n > scans) n = scans;
  // The pointers move by values, not rows: dropping 3 rows of 4 channels skips 12 values, while
  // first_scan and t_row advance by 3.
  const uint64_t skip = n * uint64_t(channels);
  r.first_scan += n;
  r.scans -= n;
  r.t_row += n;
  if (volts != nullptr) r.volts += skip;
  if (codes != nullptr) r.codes += skip;
  return r;
}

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
