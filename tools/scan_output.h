// What the scan loop hands to its output: rows as they come, each boundary
// of a chained acquisition, the end. CSV is one writer (writers.h); another
// format is another ScanWriter.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <vantrel/client.h>

namespace tool {

// `scans` rows of `channels` values, scan `first_scan` first; one of volts
// and codes is set (row after row). Row i is at t0 + i / rate seconds.
struct ScanRows {
  uint64_t first_scan = 0;
  uint64_t scans = 0;
  int channels = 0;
  const float* volts = nullptr;
  const uint16_t* codes = nullptr;
  double t0 = 0;
  double rate = 0;
};

// What is known once the acquisition has started.
struct ScanHeader {
  std::string profile;
  int board = 0;
  int first_channel = 0, channels = 0;
  std::string channel_text;  // as given, e.g. "0-3"
  std::string gains;         // gain codes, "0,1"
  uint32_t rate = 0;
  bool background = false;
  double start_utc = 0;
  bool comments = false;  // --header: the lines above also as comments
};

class ScanWriter {
 public:
  virtual ~ScanWriter() = default;
  virtual bool begin(const ScanHeader& h) = 0;
  // Each returns false once the output refused a write (error() tells why).
  virtual bool rows(const ScanRows& r) = 0;
  // A new board scan begins with the next rows.
  virtual bool gap(const vclient::Gap& g) = 0;
  virtual bool end() = 0;
  virtual uint64_t rows_written() const = 0;  // rows that reached the output whole
  virtual int error() const = 0;              // errno of the failed write, 0 while none
};

// "2026-12-30T02:40:00.123Z" of POSIX seconds.
std::string iso_time(double utc);

}  // namespace tool
