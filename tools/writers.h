// Where a scan's samples go: rows written to a file or a pipe as they come,
// counted only once they have reached it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "scan_output.h"

namespace tool {

// Writes as much of `data` as the output takes, retrying after signals: the
// bytes written, with the errno of the refusal in *err (0 when all went in).
size_t write_most(int fd, const void* data, size_t n, int* err);
// Cuts a regular file back to `size` bytes (the end of its last whole row)
// after a write that stopped inside a row; other outputs are left alone.
void cut_back(int fd, uint64_t size);

// CSV of volts: a row per scan (t_s first with `time_column`), each batch of
// rows in one write so that a reader of the file or of the pipe sees rows as
// they come, and a '#' comment line at each boundary of a chained scan.
class CsvWriter : public ScanWriter {
 public:
  // `give_up`, asked while a pipe is full: true ends the write (ECANCELED),
  // so that a reader that stopped taking rows cannot hold the tool for ever.
  CsvWriter(int fd, bool time_column, std::function<bool()> give_up = {});

  bool begin(const ScanHeader& h) override;
  bool rows(const ScanRows& r) override;
  bool gap(const vclient::Gap& g) override;
  bool end() override { return error_ == 0; }
  uint64_t rows_within(const ScanRows& r, uint64_t limit) override;
  uint64_t gap_bytes(const vclient::Gap& g) const override { return gap_line(g).size(); }

  // Lines that are not rows (comments, column names).
  bool put_text(const std::string& s);
  // Rows that reached the output whole.
  uint64_t rows_written() const override { return rows_; }
  // errno of the failed write, 0 while all went in.
  int error() const override { return error_; }

 private:
  // Writes `text` holding `rows` whole rows; on a failure part-way, a
  // regular file is cut back to the end of its last whole row.
  bool write_rows(const char* text, size_t size, uint64_t rows);
  // The rows of `r` as text into text_, where each ends into ends_.
  void format(const ScanRows& r);
  std::string gap_line(const vclient::Gap& g) const;

  int fd_;
  bool time_;
  bool pipe_ = false;
  std::function<bool()> give_up_;
  int error_ = 0;
  uint64_t rows_ = 0;    // rows written
  uint64_t offset_ = 0;  // bytes written
  std::string text_;
  std::vector<size_t> ends_;
  // rows_within() formatted the batch that rows() writes next: formatted once.
  bool prepared_ = false;
};

}  // namespace tool
