#include "formats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <vantrel/common/profiles.h>

#include "outfile.h"
#include "tool_util.h"
#include "writers.h"

namespace tool {

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::vector<CodeScale> code_scales(const ScanHeader& h) {
  std::vector<CodeScale> out;
  const vtl::ProfileDescription* p = vtl::find_profile(h.profile);
  if (p == nullptr) return out;
  std::vector<int> gains;
  for (const auto& g : split_list(h.gains)) gains.push_back(std::atoi(g.c_str()));
  // The scan converts with the library's defaults (the tool changes neither
  // the full scale nor the range code).
  const float span = static_cast<float>(p->ad_range_default + 1) * p->ad_full_scale;
  const double step = double(span * 1.52587890625e-05f);
  // Fast scans convert every channel with gain entry 0; the client has
  // refused mixed gains there, so each channel's own divisor is that one.
  for (int j = 0; j < h.channels; ++j) {
    CodeScale s;
    s.channel = h.first_channel + j;
    s.gain_code = size_t(j) < gains.size() ? gains[size_t(j)] : 0;
    if (p->single_ended_conversion) {
      // Single-ended inputs: no gain division, a quarter of the span below.
      s.is_signed = false;
      s.scale = step;
      s.offset = double(span * -0.25f);
      s.clamp_from = 0x8000;
    } else {
      s.divisor = double(p->gain_divisors[size_t(s.gain_code)]);
      s.scale = step / s.divisor;
    }
    out.push_back(s);
  }
  return out;
}

nlohmann::json scan_metadata(const ScanHeader& h) {
  nlohmann::json chans = nlohmann::json::array();
  for (const CodeScale& s : code_scales(h)) {
    nlohmann::json c = {{"channel", s.channel},
                        {"gain_code", s.gain_code},
                        {"scale", s.scale},
                        {"offset", s.offset},
                        {"code_signed", s.is_signed}};
    if (s.clamp_from) c["codes_from_read_as_offset"] = *s.clamp_from;
    chans.push_back(c);
  }
  nlohmann::json m = {
      {"profile", h.profile},
      {"board", h.board},
      {"first_channel", h.first_channel},
      {"channels", h.channels},
      {"gain_codes", h.gains},
      {"rate_hz", h.rate},
      {"mode", h.background ? "background" : "blocking"},
      {"start", iso_time(h.start_utc)},
      {"volts", "code * scale + offset, the code read as signed 16-bit where code_signed"},
      {"scales", chans}};
  if (h.part != 0) {
    m["part"] = h.part;
    m["first_scan"] = h.first_scan;
  }
  return m;
}

// ---------------------------------------------------------------- raw

bool RawWriter::write_sidecar(bool done) {
  if (sidecar_.empty()) return true;
  nlohmann::json j = meta_;
  j["format"] = "uint16 little-endian, scans x channels, channels interleaved";
  j["complete"] = done;
  if (done) j["scans"] = rows_;
  j["gaps"] = gaps_;
  const std::string text = j.dump(2) + "\n";
  AtomicOutput out;
  std::string why;
  if (!out.open(sidecar_, &why) || !write_all(out.fd(), text.data(), text.size()) ||
      !out.commit(&why)) {
    error_ = errno != 0 ? errno : EIO;
    return false;
  }
  return true;
}

bool RawWriter::begin(const ScanHeader& h) {
  channels_ = h.channels;
  meta_ = scan_metadata(h);
  return write_sidecar(false);
}

bool RawWriter::rows(const ScanRows& r) {
  if (error_ != 0) return false;
  if (r.codes == nullptr) {
    error_ = EINVAL;
    return false;
  }
  const size_t n = size_t(r.scans) * size_t(r.channels);
  bytes_.resize(n * 2);
  for (size_t i = 0; i < n; ++i) {
    bytes_[2 * i] = static_cast<uint8_t>(r.codes[i] & 0xFF);
    bytes_[2 * i + 1] = static_cast<uint8_t>(r.codes[i] >> 8);
  }
  const size_t done = write_most(fd_, bytes_.data(), bytes_.size(), &error_);
  const size_t row_bytes = size_t(r.channels) * 2;
  const size_t whole = done / row_bytes * row_bytes;
  rows_ += whole / row_bytes;
  offset_ += whole;
  // A file cut by a size limit or a full disk ends with a whole scan.
  if (whole != done) cut_back(fd_, offset_);
  return error_ == 0;
}

uint64_t RawWriter::rows_within(const ScanRows& r, uint64_t limit) {
  const uint64_t row_bytes = uint64_t(r.channels) * 2;
  const uint64_t room = limit > offset_ ? limit - offset_ : 0;
  return std::min(r.scans, room / row_bytes);
}

bool RawWriter::gap(const vclient::Gap& g) {
  gaps_.push_back({{"scan", g.scan}, {"utc", iso_time(g.utc)}, {"missed_seconds", g.missed_s}});
  return error_ == 0;
}

bool RawWriter::end() {
  const int before = error_;
  error_ = 0;
  const bool ok = write_sidecar(true);
  if (before != 0) error_ = before;
  return ok && error_ == 0;
}

// ---------------------------------------------------------------- HDF5

Hdf5Writer::~Hdf5Writer() { close(); }

void Hdf5Writer::close() {
  if (dataset_ >= 0) H5Dclose(dataset_);
  if (file_ >= 0) H5Fclose(file_);
  dataset_ = file_ = -1;
}

bool Hdf5Writer::failed() {
  if (error_ == 0) error_ = errno != 0 ? errno : EIO;
  return false;
}

bool Hdf5Writer::open(std::string* why) {
  // A file whose close failed (a full disk) stays open in the library, and
  // its clean-up at exit closes it again and crashes. Every file is closed
  // by its writer; the exit has nothing left to do. Before any other call.
  static const bool no_exit_clean_up = H5dont_atexit() >= 0;
  (void)no_exit_clean_up;
  // The library's own error stack would print on standard error; the tool
  // reports the failure itself.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  errno = 0;
  const std::string same_file = "/proc/self/fd/" + std::to_string(fd_);
  file_ = H5Fcreate(same_file.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  if (file_ < 0) {
    *why = "cannot write " + path_ + ": " +
           (errno != 0 ? std::string(std::strerror(errno)) : std::string("not an HDF5 file"));
    return false;
  }
  return true;
}

namespace {

void attribute(hid_t obj, const char* name, const std::string& value) {
  hid_t type = H5Tcopy(H5T_C_S1);
  H5Tset_size(type, value.empty() ? 1 : value.size());
  hid_t space = H5Screate(H5S_SCALAR);
  hid_t a = H5Acreate2(obj, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
  H5Awrite(a, type, value.empty() ? "" : value.c_str());
  H5Aclose(a);
  H5Sclose(space);
  H5Tclose(type);
}

template <class T>
void attribute(hid_t obj, const char* name, const std::vector<T>& values, hid_t type) {
  const hsize_t n = values.size();
  hid_t space = H5Screate_simple(1, &n, nullptr);
  hid_t a = H5Acreate2(obj, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
  H5Awrite(a, type, values.data());
  H5Aclose(a);
  H5Sclose(space);
}

void attribute(hid_t obj, const char* name, double value) {
  attribute(obj, name, std::vector<double>{value}, H5T_NATIVE_DOUBLE);
}

}  // namespace

bool Hdf5Writer::begin(const ScanHeader& h) {
  if (file_ < 0) return failed();
  channels_ = h.channels;
  const hsize_t dims[2] = {0, hsize_t(channels_)};
  const hsize_t maxdims[2] = {H5S_UNLIMITED, hsize_t(channels_)};
  // About 64 KiB a chunk: large enough for the rate, small enough that a
  // flush leaves little behind.
  const hsize_t chunk[2] = {std::max<hsize_t>(1, 16384 / hsize_t(channels_)), hsize_t(channels_)};
  chunk_rows_ = chunk[0];
  hid_t space = H5Screate_simple(2, dims, maxdims);
  hid_t props = H5Pcreate(H5P_DATASET_CREATE);
  H5Pset_chunk(props, 2, chunk);
  dataset_ = H5Dcreate2(file_, "volts", H5T_IEEE_F32LE, space, H5P_DEFAULT, props, H5P_DEFAULT);
  H5Pclose(props);
  H5Sclose(space);
  if (dataset_ < 0) return failed();
  const nlohmann::json m = scan_metadata(h);
  attribute(dataset_, "units", "V");
  attribute(dataset_, "profile", h.profile);
  attribute(dataset_, "board", double(h.board));
  attribute(dataset_, "first_channel", double(h.first_channel));
  std::vector<int> channels, gains;
  std::vector<double> scales, offsets;
  for (const auto& c : m["scales"]) {
    channels.push_back(c["channel"].get<int>());
    gains.push_back(c["gain_code"].get<int>());
    scales.push_back(c["scale"].get<double>());
    offsets.push_back(c["offset"].get<double>());
  }
  attribute(dataset_, "channels", channels, H5T_NATIVE_INT);
  attribute(dataset_, "gain_codes", gains, H5T_NATIVE_INT);
  attribute(dataset_, "code_scale", scales, H5T_NATIVE_DOUBLE);
  attribute(dataset_, "code_offset", offsets, H5T_NATIVE_DOUBLE);
  attribute(dataset_, "rate_hz", double(h.rate));
  attribute(dataset_, "start", iso_time(h.start_utc));
  attribute(dataset_, "mode", h.background ? "background" : "blocking");
  attribute(dataset_, "metadata", m.dump());
  if (h.part != 0) {
    attribute(dataset_, "part", double(h.part));
    attribute(dataset_, "first_scan", double(h.first_scan));
  }
  if (H5Fflush(file_, H5F_SCOPE_GLOBAL) < 0) return failed();
  last_flush_ = now_s();
  struct stat st {};
  if (::fstat(fd_, &st) == 0) base_bytes_ = uint64_t(st.st_size);
  return true;
}

// Disk space for the chunks the next rows begin, the chunk index and the
// closing attributes is taken before the library writes any of it: a file
// system that fills up then refuses rows not yet written, and the file is
// closed whole, instead of failing the library's own late writes, which left
// a file that no reader could open.
bool Hdf5Writer::reserve(uint64_t more_rows) {
  if (!reserving_) return true;
  const uint64_t chunk_bytes = chunk_rows_ * uint64_t(channels_) * 4;
  const uint64_t chunks = (rows_ + more_rows + chunk_rows_ - 1) / chunk_rows_;
  const uint64_t want = base_bytes_ + chunks * (chunk_bytes + 256) + 128 * 1024 + gaps_.size() * 8;
  if (want <= reserved_) return true;
  // A step ahead keeps the calls few; the exact need when the step is too much.
  for (const uint64_t ahead : {uint64_t(1) << 20, uint64_t(0)}) {
    if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, off_t(want + ahead)) == 0) {
      reserved_ = want + ahead;
      return true;
    }
    if (errno == EOPNOTSUPP || errno == ENOSYS) {
      reserving_ = false;  // as before: the library's writes find out
      return true;
    }
    if (errno != ENOSPC) break;
  }
  return failed();
}

uint64_t Hdf5Writer::rows_within(const ScanRows& r, uint64_t limit) {
  if (chunk_rows_ == 0) return 0;
  // Chunks take their whole size in the file from their first row.
  const uint64_t chunk_bytes = chunk_rows_ * uint64_t(channels_) * 4;
  const uint64_t room = limit > base_bytes_ ? limit - base_bytes_ : 0;
  const uint64_t fit = room / chunk_bytes * chunk_rows_;
  return fit > rows_ ? std::min(r.scans, fit - rows_) : 0;
}

bool Hdf5Writer::rows(const ScanRows& r) {
  if (error_ != 0 || dataset_ < 0) return false;
  if (r.volts == nullptr) {
    error_ = EINVAL;
    return false;
  }
  if (r.scans == 0) return true;
  if (!reserve(r.scans)) return false;
  errno = 0;
  const hsize_t size[2] = {rows_ + r.scans, hsize_t(channels_)};
  if (H5Dset_extent(dataset_, size) < 0) return failed();
  hid_t file_space = H5Dget_space(dataset_);
  const hsize_t start[2] = {rows_, 0}, count[2] = {r.scans, hsize_t(channels_)};
  H5Sselect_hyperslab(file_space, H5S_SELECT_SET, start, nullptr, count, nullptr);
  hid_t mem_space = H5Screate_simple(2, count, nullptr);
  const herr_t w =
      H5Dwrite(dataset_, H5T_NATIVE_FLOAT, mem_space, file_space, H5P_DEFAULT, r.volts);
  H5Sclose(mem_space);
  H5Sclose(file_space);
  if (w < 0) return failed();
  rows_ += r.scans;
  if (now_s() - last_flush_ >= 1.0) {
    if (H5Fflush(file_, H5F_SCOPE_GLOBAL) < 0) return failed();
    last_flush_ = now_s();
  }
  return true;
}

bool Hdf5Writer::gap(const vclient::Gap& g) {
  gaps_.push_back(g.scan);
  return error_ == 0;
}

bool Hdf5Writer::end() {
  if (dataset_ >= 0) {
    attribute(dataset_, "scans", double(rows_));
    std::vector<double> gaps(gaps_.begin(), gaps_.end());
    attribute(dataset_, "gap_scans", gaps, H5T_NATIVE_DOUBLE);
  }
  errno = 0;
  if (file_ >= 0 && H5Fflush(file_, H5F_SCOPE_GLOBAL) < 0) failed();
  close();
  // The space held past the end goes back to the file system; if it cannot,
  // the file is whole all the same.
  struct stat st {};
  if (reserved_ > 0 && ::fstat(fd_, &st) == 0 && ::ftruncate(fd_, st.st_size) != 0) reserved_ = 0;
  return error_ == 0;
}

// ---------------------------------------------------------------- first rows

OpenAtFirstRows::~OpenAtFirstRows() {
  inner_.reset();
  if (fd_ >= 0) ::close(fd_);
}

bool OpenAtFirstRows::open_file() {
  fd_ = open_output(path_, &why_, exclusive_);
  if (fd_ < 0) {
    error_ = errno != 0 ? errno : EIO;
    return false;
  }
  inner_ = make_(fd_, &why_);
  if (!inner_) {
    error_ = errno != 0 ? errno : EIO;
    return false;
  }
  why_.clear();
  return true;
}

bool OpenAtFirstRows::open_now() { return inner_ || open_file(); }

bool OpenAtFirstRows::open() {
  if (!inner_ && (error_ != 0 || !open_file())) return false;
  if (begun_) return true;
  begun_ = true;
  bool ok = inner_->begin(header_);
  for (const auto& g : gaps_) ok = ok && inner_->gap(g);
  gaps_.clear();
  return ok;
}

bool OpenAtFirstRows::begin(const ScanHeader& h) {
  header_ = h;
  // A file opened early gets its header now, as a plain writer would.
  return !inner_ || open();
}

bool OpenAtFirstRows::rows(const ScanRows& r) {
  if (!open()) return false;
  return inner_->rows(r);
}

uint64_t OpenAtFirstRows::rows_within(const ScanRows& r, uint64_t limit) {
  if (!open()) return 0;
  return inner_->rows_within(r, limit);
}

uint64_t OpenAtFirstRows::gap_bytes(const vclient::Gap& g) const {
  return inner_ ? inner_->gap_bytes(g) : 0;
}

bool OpenAtFirstRows::gap(const vclient::Gap& g) {
  if (inner_ && begun_) return inner_->gap(g);
  gaps_.push_back(g);
  return error_ == 0;
}

bool OpenAtFirstRows::end() { return inner_ && begun_ ? inner_->end() : error_ == 0; }

}  // namespace tool
