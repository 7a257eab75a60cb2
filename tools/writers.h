// Where a scan's samples go: rows written to a file or a pipe as they come,
// counted only once they have reached it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tool {

// Rows of CSV out of a stream of samples that may end inside a scan: each
// put() writes every complete row with one write, so a reader of the file
// or of the pipe sees rows as they come.
class CsvWriter {
 public:
  CsvWriter(int fd, int first, int count, uint32_t rate, bool time_column);

  // Lines that are not rows (comments, column names).
  bool put_text(const std::string& s);
  bool header();
  // Takes n samples; false once the output refused a write (error() tells why).
  bool put(const float* v, size_t n);

  // Rows that reached the output whole.
  uint64_t rows() const { return rows_; }
  int fd() const { return fd_; }
  // errno of the failed write, 0 while all went in.
  int error() const { return error_; }

 private:
  // Writes `text` holding `rows` whole rows; on a failure part-way, a
  // regular file is cut back to the end of its last whole row.
  bool write_rows(const std::string& text, uint64_t rows);

  int fd_, first_, count_;
  uint32_t rate_;
  bool time_;
  int error_ = 0;
  uint64_t rows_ = 0;    // rows written
  uint64_t formed_ = 0;  // rows formatted (the time column counts these)
  uint64_t offset_ = 0;  // bytes written
  int column_ = 0;
  std::string row_, text_;
};

}  // namespace tool
