#include "ring.h"

#include <algorithm>
#include <cstring>

namespace drv {

template <class Fn>
void SampleRing::each_range(uint64_t from, uint64_t to, Fn fn) const {
  if (to <= from || size_ == 0) return;
  const uint64_t len = to - from;
  const uint32_t at = static_cast<uint32_t>(from % size_);
  const uint64_t first = std::min<uint64_t>(len, size_ - at);
  fn(size_t{at}, static_cast<size_t>(first));
  if (len > first) fn(size_t{0}, static_cast<size_t>(len - first));
}

bool SampleRing::set_up(uint32_t bytes) {
  reset();
  if (!storage_ || storage_->size() != bytes) {
    storage_.reset();
    storage_ = vplat::reserve_memory(bytes);
    if (!storage_) return false;
  }
  size_ = bytes;
  return true;
}

void SampleRing::reset() {
  release_all();
  size_ = count_ = 0;
  written_ = backed_from_ = backed_to_ = 0;
}

void SampleRing::free() {
  reset();
  storage_.reset();
}

void SampleRing::release_all() {
  // The whole storage: a page kept by a partial release at a wrap goes too.
  if (storage_ && backed_to_ != 0) storage_->decommit(0, storage_->size());
  backed_from_ = backed_to_ = written_;
}

Status SampleRing::put(const uint8_t* data, uint32_t len) {
  if (size_ - count_ < len) return kDataLost;
  const uint64_t end = written_ + len;
  // Past a full lap the write reuses pages read but not yet given back.
  if (end > backed_from_ + size_) backed_from_ = end - size_;
  if (end > backed_to_) {
    const uint64_t to =
        std::min<uint64_t>(std::max<uint64_t>(end, backed_to_ + kCommitStep), backed_from_ + size_);
    bool ok = true;
    each_range(backed_to_, to, [&](size_t at, size_t n) { ok = ok && storage_->commit(at, n); });
    if (!ok) return kAllocFailed;
    backed_to_ = to;
  }
  uint8_t* const base = storage_->data();
  each_range(written_, end, [&](size_t at, size_t n) {
    std::memcpy(base + at, data, n);
    data += n;
  });
  written_ = end;
  count_ += len;
  return kOk;
}

uint32_t SampleRing::take(uint8_t* dst, uint64_t max) {
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count_ & ~1u, max & ~uint64_t{1}));
  if (n == 0) return 0;
  const uint64_t read = written_ - count_;
  const uint8_t* const base = storage_->data();
  each_range(read, read + n, [&](size_t at, size_t len) {
    std::memcpy(dst, base + at, len);
    dst += len;
  });
  count_ -= n;
  release_behind();
  if (count_ == 0) rewind();
  return n;
}

void SampleRing::rewind() {
  if (written_ == 0) return;
  if (backed_to_ - backed_from_ >= size_) {
    backed_to_ = size_;  // every page is committed
  } else if (backed_from_ != 0) {
    each_range(backed_from_, backed_to_, [&](size_t at, size_t n) { storage_->decommit(at, n); });
    backed_to_ = 0;
  }
  // Otherwise nothing was given back since the start: the pages from the
  // storage's start on are still there for the next samples.
  written_ = backed_from_ = 0;
}

void SampleRing::release_behind() {
  if (size_ <= kAlwaysResident) return;
  const uint64_t read = written_ - count_;
  if (read - backed_from_ < kReleaseStep) return;
  // Up to the page the read position is in, which still holds unread bytes.
  const uint64_t to = read - (read % size_) % vplat::page_size();
  each_range(backed_from_, to, [&](size_t at, size_t n) { storage_->decommit(at, n); });
  backed_from_ = to;
}

}  // namespace drv
