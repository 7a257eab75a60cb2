#include "parts.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tool {

std::optional<SplitLimit> parse_split(const std::string& text, std::string* why) {
  const std::string what = "--split '" + text + "': ";
  const std::string forms =
      "give SECONDS (e.g. 3600) or SIZE with k, M or G, 1024-based (e.g. 500M)";
  if (text.empty()) {
    *why = "--split: the value is empty";
    return std::nullopt;
  }
  size_t i = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  size_t digits = i;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    digits += i - digits - 1;
  }
  if (digits == 0) {
    *why = what + (text[0] == '-' ? "must be above 0" : "not a number; " + forms);
    return std::nullopt;
  }
  const std::string suffix = text.substr(i);
  double unit = 0;
  if (suffix == "k" || suffix == "K")
    unit = 1024.0;
  else if (suffix == "M")
    unit = 1024.0 * 1024;
  else if (suffix == "G")
    unit = 1024.0 * 1024 * 1024;
  else if (!suffix.empty()) {
    *why = what + "unknown suffix '" + suffix + "'; " + forms;
    return std::nullopt;
  }
  // Only digits and one point are left: strtod reads them whole.
  const double number = std::strtod(text.substr(0, i).c_str(), nullptr);
  if (!(number > 0)) {
    *why = what + "must be above 0";
    return std::nullopt;
  }
  SplitLimit limit;
  if (unit == 0) {
    if (number > 1e9) {
      *why = what + "out of range (at most 1000000000 seconds)";
      return std::nullopt;
    }
    limit.seconds = number;
    return limit;
  }
  const double bytes = std::floor(number * unit);
  // Below 2^63, which a double holds exactly and a file offset can reach.
  if (bytes >= 9223372036854775808.0) {
    *why = what + "out of range (at most 8589934591G)";
    return std::nullopt;
  }
  if (bytes < 1) {
    *why = what + "must be at least one byte";
    return std::nullopt;
  }
  limit.bytes = static_cast<uint64_t>(bytes);
  return limit;
}

std::string part_name(const std::string& output, uint64_t part) {
  const size_t slash = output.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = output.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string::npos || dot <= base) dot = output.size();
  char number[32];
  std::snprintf(number, sizeof number, "-%04llu", static_cast<unsigned long long>(part));
  return output.substr(0, dot) + number + output.substr(dot);
}

SplitWriter::SplitWriter(std::string output, SplitLimit limit, uint32_t rate, MakePart make)
    : output_(std::move(output)), limit_(limit), make_(std::move(make)) {
  scans_per_part_ = limit_.seconds * double(rate);
}

bool SplitWriter::failed() {
  if (error_ == 0) error_ = cur_ && cur_->error() != 0 ? cur_->error() : EIO;
  if (cur_ && why_.empty()) why_ = cur_->why();
  if (failed_path_.empty() && !parts_.empty()) failed_path_ = parts_.back().path;
  return false;
}

uint64_t SplitWriter::slot_end(uint64_t scan) {
  // The slot of a scan at board time t is floor(t / seconds): part n starts
  // at the first scan at or after (n - 1) * seconds. The small tolerance
  // keeps 0.1 s at 1000 Hz at 100 scans.
  for (;;) {
    ++slot_;
    const double end = std::ceil(double(slot_) * scans_per_part_ - 1e-6);
    if (end > double(scan)) return static_cast<uint64_t>(end);
  }
}

bool SplitWriter::open_first_now() {
  if (!cur_) {
    cur_ = make_(part_name(output_, 1));
    parts_.push_back({part_name(output_, 1), 0, 0});
  }
  if (cur_->open_now()) return true;
  return failed();
}

bool SplitWriter::start_part(uint64_t first_scan, double t) {
  const uint64_t n = parts_.size() + 1;
  parts_.push_back({part_name(output_, n), first_scan, 0});
  cur_ = make_(parts_.back().path);
  part_rows_ = 0;
  if (limit_.seconds > 0) part_end_ = slot_end(first_scan);
  ScanHeader h = header_;
  h.part = int(n);
  h.first_scan = first_scan;
  h.start_utc = header_.start_utc + t;
  if (!cur_->begin(h)) return failed();
  return true;
}

bool SplitWriter::close_part() {
  const bool ok = cur_->end();
  const uint64_t n = cur_->rows_written();
  closed_rows_ += n;
  parts_.back().rows = n;
  if (!ok) failed();
  cur_.reset();  // closes the file
  return ok;
}

bool SplitWriter::begin(const ScanHeader& h) {
  header_ = h;
  ScanHeader first = h;
  first.part = 1;
  first.first_scan = 0;
  if (!cur_) {
    cur_ = make_(part_name(output_, 1));
    parts_.push_back({part_name(output_, 1), 0, 0});
  }
  if (limit_.seconds > 0) part_end_ = slot_end(0);
  if (!cur_->begin(first)) return failed();
  return true;
}

bool SplitWriter::deliver_gaps() {
  for (const auto& g : pending_)
    if (!cur_->gap(g)) return failed();
  pending_.clear();
  return true;
}

bool SplitWriter::rows(const ScanRows& all) {
  if (error_ != 0 || !cur_) return false;
  ScanRows r = all;
  while (r.scans > 0) {
    uint64_t k = 0;
    if (limit_.seconds > 0) {
      if (r.first_scan < part_end_) k = std::min(r.scans, part_end_ - r.first_scan);
      if (k == 0 && part_rows_ == 0) {
        // Scans numbered past this part's slot (none are skipped today):
        // its slot moves on with them.
        part_end_ = slot_end(r.first_scan);
        continue;
      }
      if (k != 0 && !deliver_gaps()) return false;
    } else if (part_rows_ == 0) {
      // A part holds one row at least, whatever its size.
      if (!deliver_gaps()) return false;
      k = std::max<uint64_t>(1, cur_->rows_within(r, limit_.bytes));
      if (!cur_->why().empty() || cur_->error() != 0) return failed();
    } else {
      // A gap's mark goes with the row after it, into the same part.
      uint64_t marks = 0;
      for (const auto& g : pending_) marks += cur_->gap_bytes(g);
      k = cur_->rows_within(r, limit_.bytes > marks ? limit_.bytes - marks : 0);
      if (k != 0 && !deliver_gaps()) return false;
    }
    if (k == 0) {
      if (!close_part() || !start_part(r.first_scan, r.time(0))) return false;
      continue;
    }
    if (!cur_->rows(r.head(k))) return failed();
    part_rows_ += k;
    r = r.tail(k);
  }
  return true;
}

bool SplitWriter::gap(const vclient::Gap& g) {
  if (error_ != 0) return false;
  pending_.push_back(g);
  return true;
}

bool SplitWriter::end() {
  if (!cur_) return error_ == 0;
  if (error_ != 0) {
    // What the part holds is still described (raw's sidecar).
    (void)cur_->end();
    return false;
  }
  if (!deliver_gaps()) return false;
  return close_part();
}

uint64_t SplitWriter::rows_written() const {
  return closed_rows_ + (cur_ ? cur_->rows_written() : 0);
}

int SplitWriter::error() const {
  if (error_ != 0) return error_;
  return cur_ ? cur_->error() : 0;
}

uint64_t SplitWriter::rows_within(const ScanRows& r, uint64_t limit) {
  (void)limit;
  return r.scans;  // a new part takes what does not fit
}

std::vector<SplitWriter::Part> SplitWriter::parts() const {
  std::vector<Part> out = parts_;
  if (cur_ && !out.empty()) out.back().rows = cur_->rows_written();
  return out;
}

}  // namespace tool
