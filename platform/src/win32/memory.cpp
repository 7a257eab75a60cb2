// Reserved address space: VirtualAlloc reserves the whole span; commit and
// decommit (VirtualFree with MEM_DECOMMIT) put memory behind pages and take
// it back. Unlike on Linux, a page that was never committed cannot be
// written at all: the writer faults.
#include <new>

#include "win32_internal.h"

namespace vplat {
namespace {

size_t round_down(size_t v, size_t page) { return v / page * page; }
size_t round_up(size_t v, size_t page) { return (v + page - 1) / page * page; }

class VirtualReservation final : public Reservation {
 public:
  VirtualReservation(uint8_t* base, size_t size, size_t span)
      : base_(base), size_(size), span_(span) {}
  ~VirtualReservation() override { VirtualFree(base_, 0, MEM_RELEASE); }
  VirtualReservation(const VirtualReservation&) = delete;
  VirtualReservation& operator=(const VirtualReservation&) = delete;

  uint8_t* data() const override { return base_; }
  size_t size() const override { return size_; }

  bool commit(size_t offset, size_t length) override {
    if (!inside(offset, length)) return false;
    if (length == 0) return true;
    const size_t page = page_size();
    const size_t from = round_down(offset, page), to = round_up(offset + length, page);
    // Committing a committed page again leaves its contents.
    return VirtualAlloc(base_ + from, to - from, MEM_COMMIT, PAGE_READWRITE) != nullptr;
  }

  void decommit(size_t offset, size_t length) override {
    if (!inside(offset, length)) return;
    const size_t page = page_size();
    const size_t from = round_up(offset, page);
    const size_t to = offset + length == size_ ? span_ : round_down(offset + length, page);
    if (to > from) VirtualFree(base_ + from, to - from, MEM_DECOMMIT);
  }

 private:
  bool inside(size_t offset, size_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }

  uint8_t* base_;
  size_t size_;
  size_t span_;  // size_ rounded up to whole pages
};

}  // namespace

size_t page_size() {
  static const size_t page = [] {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return si.dwPageSize > 0 ? static_cast<size_t>(si.dwPageSize) : size_t{4096};
  }();
  return page;
}

std::unique_ptr<Reservation> reserve_memory(size_t size) {
  if (size == 0 || size > SIZE_MAX / 2) return nullptr;
  const size_t span = round_up(size, page_size());
  void* p = VirtualAlloc(nullptr, span, MEM_RESERVE, PAGE_NOACCESS);
  if (p == nullptr) return nullptr;
  auto* base = static_cast<uint8_t*>(p);
  std::unique_ptr<Reservation> r(new (std::nothrow) VirtualReservation(base, size, span));
  if (!r) VirtualFree(p, 0, MEM_RELEASE);
  return r;
}

}  // namespace vplat
