#include "writers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tool {

CsvWriter::CsvWriter(int fd, int first, int count, uint32_t rate, bool time_column)
    : fd_(fd), first_(first), count_(count), rate_(rate), time_(time_column) {}

bool CsvWriter::write_rows(const std::string& text, uint64_t rows) {
  if (error_ != 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = ::write(fd_, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      error_ = w < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(w);
  }
  if (error_ == 0) {
    offset_ += text.size();
    rows_ += rows;
    return true;
  }
  // A file size limit or a full disk can take part of a row: count the rows
  // that went in whole and cut the rest off, so the file ends with a row.
  const size_t whole = done == 0 ? 0 : text.rfind('\n', done - 1) + 1;
  for (size_t i = 0; i < whole; ++i)
    if (text[i] == '\n') ++rows_;
  offset_ += whole;
  struct stat st {};
  if (whole != done && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode))
    (void)!::ftruncate(fd_, static_cast<off_t>(offset_));
  return false;
}

bool CsvWriter::put_text(const std::string& s) { return write_rows(s, 0); }

bool CsvWriter::header() {
  std::string h = time_ ? "t_s" : "";
  for (int j = 0; j < count_; ++j)
    h += (time_ || j ? "," : "") + std::string("ch") + std::to_string(first_ + j);
  return put_text(h + "\n");
}

bool CsvWriter::put(const float* v, size_t n) {
  text_.clear();
  uint64_t complete = 0;
  char buf[40];
  for (size_t i = 0; i < n; ++i) {
    if (column_ == 0 && time_) {
      std::snprintf(buf, sizeof buf, "%.6f,", double(formed_) / double(rate_));
      row_ += buf;
    }
    std::snprintf(buf, sizeof buf, "%.6f", double(v[i]));
    row_ += buf;
    if (++column_ == count_) {
      text_ += row_;
      text_ += '\n';
      row_.clear();
      column_ = 0;
      ++formed_;
      ++complete;
    } else {
      row_ += ',';
    }
  }
  if (text_.empty()) return error_ == 0;
  return write_rows(text_, complete);
}

}  // namespace tool
