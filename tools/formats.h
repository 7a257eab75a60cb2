// The scan's binary formats, beside CSV (writers.h): the board's own codes
// with a JSON description, and HDF5 for long runs.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scan_output.h"

namespace tool {

// How a code becomes volts, per channel, as the driver converts a float scan
// of this profile, gains and rate: volts = code * scale + offset, the code
// read as `signed` (two's complement) or unsigned 16-bit. Codes at or above
// `clamp_from` (unsigned) read as `offset` (pimsa's single-ended inputs).
struct CodeScale {
  int channel = 0;
  int gain_code = 0;
  double divisor = 1;
  double scale = 0, offset = 0;
  bool is_signed = true;
  std::optional<uint32_t> clamp_from;
};
std::vector<CodeScale> code_scales(const ScanHeader& h);

// The metadata both formats carry: profile, board, channels, gains, rate,
// start time, mode and the scale to volts of each channel.
nlohmann::json scan_metadata(const ScanHeader& h);

// The board's 16-bit codes, little-endian, a scan after another, channels
// interleaved; `sidecar` (the data file's name + ".json") describes them.
// Written at the start, rewritten at the end with the scans and gaps.
class RawWriter : public ScanWriter {
 public:
  RawWriter(int fd, std::string sidecar) : fd_(fd), sidecar_(std::move(sidecar)) {}
  bool begin(const ScanHeader& h) override;
  bool rows(const ScanRows& r) override;
  bool gap(const vclient::Gap& g) override;
  bool end() override;
  uint64_t rows_written() const override { return rows_; }
  int error() const override { return error_; }
  // The codes file's bytes; its description is not counted.
  uint64_t rows_within(const ScanRows& r, uint64_t limit) override;

 private:
  bool write_sidecar(bool done);
  int fd_;
  std::string sidecar_;
  nlohmann::json meta_;
  nlohmann::json gaps_ = nlohmann::json::array();
  std::vector<uint8_t> bytes_;
  int channels_ = 0;
  int error_ = 0;
  uint64_t rows_ = 0;
  uint64_t offset_ = 0;
};

// One dataset "volts", scans x channels of float32, chunked and extended as
// rows come; the metadata as attributes. Flushed about every second, so
// that a killed run leaves a file readable up to its last flush.
class Hdf5Writer : public ScanWriter {
 public:
  // `fd`: the file as open_output opened it (checked, truncated); HDF5
  // opens that same file again through /proc/self/fd, never by the name.
  Hdf5Writer(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~Hdf5Writer() override;
  Hdf5Writer(const Hdf5Writer&) = delete;
  Hdf5Writer& operator=(const Hdf5Writer&) = delete;
  // Creates the HDF5 structure in the file; false with `why`.
  bool open(std::string* why);
  bool begin(const ScanHeader& h) override;
  bool rows(const ScanRows& r) override;
  bool gap(const vclient::Gap& g) override;
  bool end() override;
  uint64_t rows_written() const override { return rows_; }
  int error() const override { return error_; }
  // The file as it stood after begin() and a whole chunk (64 KiB) for each
  // begun; the chunk index and the closing attributes come on top.
  uint64_t rows_within(const ScanRows& r, uint64_t limit) override;

 private:
  bool failed();
  void close();
  bool reserve(uint64_t more_rows);
  int fd_;
  std::string path_;
  hid_t file_ = -1, dataset_ = -1;
  int channels_ = 0;
  int error_ = 0;
  uint64_t rows_ = 0;
  std::vector<uint64_t> gaps_;
  double last_flush_ = 0;
  uint64_t base_bytes_ = 0;  // the file after begin()
  uint64_t chunk_rows_ = 0;
  uint64_t reserved_ = 0;  // bytes of disk held for the file
  bool reserving_ = true;  // false where the file system cannot hold space
};

// An output file that exists is kept until the acquisition delivers its
// first rows: only then is it opened (truncated) and the writer made, so a
// scan refused by the board leaves yesterday's data in place. The file is
// this writer's: closed with it.
class OpenAtFirstRows : public ScanWriter {
 public:
  // Makes the writer once the file is open; null with `why`.
  using Make = std::function<std::unique_ptr<ScanWriter>(int fd, std::string* why)>;
  // `exclusive`: a file that exists by then is refused (--no-clobber).
  OpenAtFirstRows(std::string path, Make make, bool exclusive = false)
      : path_(std::move(path)), make_(std::move(make)), exclusive_(exclusive) {}
  ~OpenAtFirstRows() override;
  OpenAtFirstRows(const OpenAtFirstRows&) = delete;
  OpenAtFirstRows& operator=(const OpenAtFirstRows&) = delete;
  // Opens the file before any rows (a new name, which fails early); false
  // with why().
  bool open_now();
  bool begin(const ScanHeader& h) override;
  bool rows(const ScanRows& r) override;
  bool gap(const vclient::Gap& g) override;
  bool end() override;
  uint64_t rows_written() const override { return inner_ ? inner_->rows_written() : 0; }
  int error() const override { return inner_ ? inner_->error() : error_; }
  // Opens the file: rows are in hand.
  uint64_t rows_within(const ScanRows& r, uint64_t limit) override;
  uint64_t gap_bytes(const vclient::Gap& g) const override;
  // Why the file could not be opened; empty once it was, or before.
  const std::string& why() const { return why_; }
  bool opened() const { return inner_ != nullptr; }

 private:
  bool open_file();
  bool open();
  std::string path_;
  Make make_;
  bool exclusive_;
  std::unique_ptr<ScanWriter> inner_;
  bool begun_ = false;  // begin() reached the writer
  ScanHeader header_;
  std::vector<vclient::Gap> gaps_;
  int fd_ = -1;
  int error_ = 0;
  std::string why_;
};

}  // namespace tool
