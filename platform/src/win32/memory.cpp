// Reserved address space: VirtualAlloc reserves the whole span; commit and
// decommit (VirtualFree with MEM_DECOMMIT) put memory behind pages and take
// it back. Unlike on Linux, a page that was never committed cannot be
// written at all: the writer faults.
#include <new>

#include "../reservation.h"
#include "win32_internal.h"

namespace vplat {
namespace {

class VirtualReservation final : public vplat_impl::PagedReservation {
 public:
  using PagedReservation::PagedReservation;
  ~VirtualReservation() override { VirtualFree(base(), 0, MEM_RELEASE); }

 private:
  // Committing a committed page again leaves its contents.
  bool commit_pages(size_t from, size_t to) override {
    return VirtualAlloc(base() + from, to - from, MEM_COMMIT, PAGE_READWRITE) != nullptr;
  }
  void decommit_pages(size_t from, size_t to) override {
    VirtualFree(base() + from, to - from, MEM_DECOMMIT);
  }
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
  const size_t span = vplat_impl::PagedReservation::round_up(size, page_size());
  void* p =
      vplat_impl::map_fault() ? nullptr : VirtualAlloc(nullptr, span, MEM_RESERVE, PAGE_NOACCESS);
  if (p == nullptr) return nullptr;
  auto* base = static_cast<uint8_t*>(p);
  std::unique_ptr<Reservation> r(new (std::nothrow) VirtualReservation(base, size, span));
  if (!r) VirtualFree(p, 0, MEM_RELEASE);
  return r;
}

}  // namespace vplat
