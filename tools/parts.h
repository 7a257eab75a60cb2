// A long run written as numbered files (run.csv: run-0001.csv,
// run-0002.csv, ...), each complete in its format, every scan in exactly
// one of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats.h"
#include "scan_output.h"

namespace tool {

// When a run moves on to its next file: after `seconds` of board clock
// (scans / rate), or before the row that would take a file past `bytes`.
struct SplitLimit {
  double seconds = 0;  // 0: by size
  uint64_t bytes = 0;  // 0: by time
};

// --split: SECONDS (a number, fractions allowed) or SIZE (a number with k,
// M or G: 1024, 1024^2, 1024^3 bytes). Empty with a message in `why`.
std::optional<SplitLimit> parse_split(const std::string& text, std::string* why);

// The name of part `part` of `output`: the number goes before the file
// name's last extension, "run.csv" -> "run-0001.csv", "run" -> "run-0001".
std::string part_name(const std::string& output, uint64_t part);

class SplitWriter : public ScanWriter {
 public:
  // The writer of a part's file, which opens it at its first rows.
  using MakePart = std::function<std::unique_ptr<OpenAtFirstRows>(const std::string& path)>;
  struct Part {
    std::string path;
    uint64_t first_scan = 0;
    uint64_t rows = 0;
  };
  SplitWriter(std::string output, SplitLimit limit, uint32_t rate, MakePart make);

  // Opens part 1 before the scan (a new name, so that it fails early);
  // false with why().
  bool open_first_now();
  bool begin(const ScanHeader& h) override;
  bool rows(const ScanRows& r) override;
  bool gap(const vclient::Gap& g) override;
  bool end() override;
  uint64_t rows_written() const override;
  int error() const override;
  uint64_t rows_within(const ScanRows& r, uint64_t limit) override;

  // The parts begun so far with their rows, the current one last.
  std::vector<Part> parts() const;
  size_t part_count() const { return parts_.size(); }
  const std::string& current_path() const { return parts_.back().path; }
  // The file a failure was about, and its account when a part could not
  // be opened (empty for a refused write: error() tells).
  const std::string& failed_path() const { return failed_path_; }
  const std::string& why() const { return why_; }

 private:
  bool start_part(uint64_t first_scan, double t);
  bool close_part();
  bool failed();
  bool deliver_gaps();
  // First scan of the next time slot after `scan`.
  uint64_t slot_end(uint64_t scan);

  std::string output_;
  SplitLimit limit_;
  double scans_per_part_ = 0;
  MakePart make_;
  ScanHeader header_;
  std::unique_ptr<OpenAtFirstRows> cur_;
  std::vector<Part> parts_;
  uint64_t part_end_ = 0;  // by time: the first scan of the next part
  uint64_t slot_ = 0;      // by time: the slot part_end_ ends
  uint64_t part_rows_ = 0;
  uint64_t closed_rows_ = 0;
  std::vector<vclient::Gap> pending_;  // marks of the next row, for its part
  int error_ = 0;
  std::string failed_path_, why_;
};

}  // namespace tool
