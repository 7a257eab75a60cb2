// The page arithmetic of a reservation, the same on every system; each
// system puts memory behind a page range and takes it back its own way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vantrel/platform/platform.h"

namespace vplat_impl {

class PagedReservation : public vplat::Reservation {
 public:
  PagedReservation(uint8_t* base, size_t size, size_t span)
      : base_(base), size_(size), span_(span) {}
  PagedReservation(const PagedReservation&) = delete;
  PagedReservation& operator=(const PagedReservation&) = delete;

  uint8_t* data() const override { return base_; }
  size_t size() const override { return size_; }

  bool commit(size_t offset, size_t length) override {
    if (!inside(offset, length)) return false;
    if (length == 0) return true;
    if (vplat::fault_now(vplat::FaultCall::Alloc)) return false;
    const size_t page = vplat::page_size();
    return commit_pages(round_down(offset, page), round_up(offset + length, page));
  }

  void decommit(size_t offset, size_t length) override {
    if (!inside(offset, length)) return;
    const size_t page = vplat::page_size();
    const size_t from = round_up(offset, page);
    const size_t to = offset + length == size_ ? span_ : round_down(offset + length, page);
    if (to > from) decommit_pages(from, to);
  }

  static size_t round_down(size_t v, size_t page) { return v / page * page; }
  static size_t round_up(size_t v, size_t page) { return (v + page - 1) / page * page; }

 protected:
  // Whole pages [from, to) of the span.
  virtual bool commit_pages(size_t from, size_t to) = 0;
  virtual void decommit_pages(size_t from, size_t to) = 0;
  uint8_t* base() const { return base_; }
  size_t span() const { return span_; }

 private:
  bool inside(size_t offset, size_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }

  uint8_t* base_;
  size_t size_;
  size_t span_;  // size_ rounded up to whole pages
};

}  // namespace vplat_impl
