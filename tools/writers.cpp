/*
 * Turns scan batches into CSV text and writes it to a descriptor, keeping count of the bytes and
 * rows that went in whole. format() builds a batch in text_ with the row ends in ends_, and
 * write_rows() does the output for rows and comment lines alike. The first failure stays in
 * error_, and every later write is then refused. A caller with a size limit may ask rows_within()
 * first; the next rows() call reuses that text.
 */
#include "writers.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string_view>

namespace tool {

size_t write_most(int fd, const void* data, size_t n, int* err) {
  const auto* p = static_cast<const char*>(data);
  size_t done = 0;
  *err = 0;
  while (done < n) {
    ssize_t w = ::write(fd, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so it is reported as EIO; otherwise the loop could
    // spin without progress.
    if (w <= 0) {
      *err = w < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(w);
  }
  return done;
}

void cut_back(int fd, uint64_t size) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    (void)!::ftruncate(fd, static_cast<off_t>(size));
}

CsvWriter::CsvWriter(int fd, bool time_column, std::function<bool()> give_up)
    : fd_(fd), time_(time_column), give_up_(std::move(give_up)) {
  struct stat st {};
  pipe_ = ::fstat(fd_, &st) == 0 && S_ISFIFO(st.st_mode);
}

bool CsvWriter::write_rows(const char* data, size_t size, uint64_t rows) {
  if (error_ != 0) return false;
  const std::string_view text(data, size);
  size_t done = 0;
  while (done < text.size()) {
    size_t n = text.size() - done;
    if (pipe_ && give_up_) {
      // Room for PIPE_BUF bytes: a write of at most that much does not block.
      pollfd p{fd_, POLLOUT, 0};
      bool cancelled = false;
      // Each 100 ms without room, or a signal, asks give_up_ again. Any other poll error leaves
      // the loop uncancelled, and the write below then reports what is wrong.
      for (int r; (r = ::poll(&p, 1, 100)) <= 0;)
        if ((r < 0 && errno != EINTR) || (cancelled = give_up_())) break;
      if (cancelled) {
        error_ = ECANCELED;
        break;
      }
      // Whole rows only, so that giving up never leaves half a row.
      if (n > PIPE_BUF) {
        // With a PIPE_BUF of 4096 and done 0, a last newline at index 4089 gives n = 4090. The
        // search can run back before done, hence the check; a row longer than PIPE_BUF goes out in
        // pieces.
        const size_t end = text.rfind('\n', done + PIPE_BUF - 1);
        n = end != std::string_view::npos && end >= done ? end + 1 - done : PIPE_BUF;
      }
    }
    ssize_t w = ::write(fd_, text.data() + done, n);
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
  // Text passed with rows 0 is comments or column names, whose newlines must not count as rows. If
  // 6 bytes of "1,2\n3,4\n" went in, whole is 4: one row counts and 2 bytes are cut. Without any
  // newline, npos + 1 wraps to 0.
  if (rows != 0)
    for (size_t i = 0; i < whole; ++i)
      if (text[i] == '\n') ++rows_;
  offset_ += whole;
  struct stat st {};
  // offset_ counts only this writer's bytes, so the cut relies on the file having been empty at
  // the start.
  if (whole != done && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode))
    (void)!::ftruncate(fd_, static_cast<off_t>(offset_));
  return false;
}

bool CsvWriter::put_text(const std::string& s) { return write_rows(s.data(), s.size(), 0); }

bool CsvWriter::begin(const ScanHeader& h) {
  std::string t;
  if (h.comments)
    t = "# vantrel scan\n# profile " + h.profile + ", board " + std::to_string(h.board) +
        "\n# channels " + h.channel_text + ", gain codes " + h.gains + "\n# rate " +
        std::to_string(h.rate) + " Hz, " + (h.background ? "background" : "blocking") +
        "\n# start " + iso_time(h.start_utc) + "\n";
  if (h.comments && h.part != 0)
    t += "# part " + std::to_string(h.part) + ", first scan " + std::to_string(h.first_scan) + "\n";
  if (time_) t += "t_s";
  for (int j = 0; j < h.channels; ++j) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
    // "literal" + std::string.
    if (time_ || j) t += ',';
    t += "ch";
    t += std::to_string(h.first_channel + j);
  }
  return put_text(t + "\n");
}

void CsvWriter::format(const ScanRows& r) {
  text_.clear();
  ends_.clear();
  char buf[40];
  for (uint64_t i = 0; i < r.scans; ++i) {
    if (time_) {
      std::snprintf(buf, sizeof buf, "%.6f,", r.time(i));
      text_ += buf;
    }
    for (int j = 0; j < r.channels; ++j) {
      // Samples lie scan by scan: with 3 channels, scan 2, channel 1 is at index 7.
      const uint64_t k = i * uint64_t(r.channels) + uint64_t(j);
      const char* sep = j + 1 < r.channels ? "," : "\n";
      if (r.volts != nullptr)
        std::snprintf(buf, sizeof buf, "%.6f%s", double(r.volts[k]), sep);
      else
        std::snprintf(buf, sizeof buf, "%u%s", r.codes[k], sep);
      text_ += buf;
    }
    ends_.push_back(text_.size());
  }
}

uint64_t CsvWriter::rows_within(const ScanRows& r, uint64_t limit) {
  format(r);
  prepared_ = true;
  // ends_ ascends, so upper_bound counts the rows ending at or before room: ends 10, 20, 30 with
  // room 20 give 2.
  const uint64_t room = limit > offset_ ? limit - offset_ : 0;
  return uint64_t(std::upper_bound(ends_.begin(), ends_.end(), room) - ends_.begin());
}

bool CsvWriter::rows(const ScanRows& r) {
  // After rows_within(), `r` is the head of the batch it formatted.
  if (!prepared_ || r.scans > ends_.size()) format(r);
  // Cleared even for an empty batch, so that a later batch is never written from old text.
  prepared_ = false;
  if (r.scans == 0) return error_ == 0;
  return write_rows(text_.data(), ends_[r.scans - 1], r.scans);
}

// Shared by gap() and gap_bytes(), so the size announced matches the line written.
std::string CsvWriter::gap_line(const vclient::Gap& g) const {
  char buf[200];
  std::snprintf(buf, sizeof buf,
                "# gap: after %llu scans, a new board scan started at %s (t_s %.6f); about "
                "%.6f s without scans\n",
                static_cast<unsigned long long>(g.scan), iso_time(g.utc).c_str(), g.t_s,
                g.missed_s);
  return buf;
}

bool CsvWriter::gap(const vclient::Gap& g) { return put_text(gap_line(g)); }

}  // namespace tool
