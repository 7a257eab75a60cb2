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
// and codes is set (row after row). Row i is at t0 + (t_row + i) / rate
// seconds: a batch cut in two keeps the times of the whole.
struct ScanRows {
  uint64_t first_scan = 0;
  uint64_t scans = 0;
  int channels = 0;
  const float* volts = nullptr;
  const uint16_t* codes = nullptr;
  double t0 = 0;
  double rate = 0;
  uint64_t t_row = 0;

  ScanRows head(uint64_t n) const;  // the first n rows
  ScanRows tail(uint64_t n) const;  // all after the first n
  double time(uint64_t i) const { return t0 + double(t_row + i) / rate; }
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
  // A run written in parts: this part's number (from 1; 0 when not split)
  // and the run's index of its first scan. start_utc is then the part's.
  int part = 0;
  uint64_t first_scan = 0;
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
  // For a run split by size: how many of the first rows of `r` can follow
  // without the output passing `limit` bytes in all, counting what it holds.
  virtual uint64_t rows_within(const ScanRows& r, uint64_t limit) = 0;
  // Bytes the mark of `g` takes in the output (0 where it is no line).
  virtual uint64_t gap_bytes(const vclient::Gap& g) const {
    (void)g;
    return 0;
  }
};

// "2026-12-30T02:40:00.123Z" of POSIX seconds.
std::string iso_time(double utc);

}  // namespace tool
