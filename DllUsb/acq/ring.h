// The sample ring: what the acquisition thread received and no retrieval
// call has taken yet, in a circular byte buffer that never overwrites. Its
// address space is reserved for the whole ring at a start, but memory stands
// only behind what waits in it: pages are committed a little ahead of the
// write position and given back once the retrieval calls have read past
// them, so a ring sized for hours of a scan costs what the application has
// not taken yet.
#pragma once

#include <cstdint>
#include <memory>

#include <vantrel/platform/platform.h>

#include "../core/driver_status.h"

namespace drv {

class SampleRing {
 public:
  // Committed at a time ahead of the write position.
  static constexpr uint32_t kCommitStep = 128 * 1024;
  // Read bytes kept before their pages go back: one system call per step.
  static constexpr uint32_t kReleaseStep = 128 * 1024;
  // A ring this small keeps its pages until the scan ends: giving them back
  // would only have them committed again at the next wrap.
  static constexpr uint32_t kAlwaysResident = 1024 * 1024;

  // Empty, of `bytes` (not 0); the address space of the last set-up is kept
  // when its size is the same. False when it cannot be reserved.
  bool set_up(uint32_t bytes);
  // Empty and of size 0; every page goes back, the address space stays.
  void reset();
  // The address space too.
  void free();

  uint32_t size() const { return size_; }
  uint32_t count() const { return count_; }

  // Appends `len` bytes, or nothing: kDataLost when they do not fit,
  // kAllocFailed when the system has no memory for them.
  Status put(const uint8_t* data, uint32_t len);
  // Moves up to `max` bytes (rounded down to whole samples) into `dst`;
  // the bytes taken.
  uint32_t take(uint8_t* dst, uint64_t max);
  // Gives back every page: nothing will be put any more and all was taken.
  void release_all();

 private:
  // Runs [from, to) of the ring's linear byte positions through `fn` as
  // one or two ranges of the storage.
  template <class Fn>
  void each_range(uint64_t from, uint64_t to, Fn fn) const;
  void release_behind();
  // An empty ring starts again from the storage's start, where the pages of
  // a reader that keeps up are still committed: a stream that the reader
  // drains costs no page faults and no system calls.
  void rewind();

  std::unique_ptr<vplat::Reservation> storage_;
  uint32_t size_ = 0;
  uint32_t count_ = 0;
  // Linear positions (bytes since the set-up): everything written, and the
  // span that has memory behind it. backed_from_ <= read <= written_ <=
  // backed_to_, and the span never exceeds the ring's size.
  uint64_t written_ = 0;
  uint64_t backed_from_ = 0;
  uint64_t backed_to_ = 0;
};

}  // namespace drv
