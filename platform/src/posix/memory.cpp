// Reserved address space: an anonymous private mapping that the kernel backs
// page by page. Commit asks for the pages at once (one call instead of a
// fault per page), decommit gives them back with MADV_DONTNEED.
#include <cerrno>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

#include "../reservation.h"
#include "posix_internal.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels answer EINVAL
#endif

namespace vplat {
namespace {

class AnonymousReservation final : public vplat_impl::PagedReservation {
 public:
  using PagedReservation::PagedReservation;
  ~AnonymousReservation() override { munmap(base(), span()); }

 private:
  bool commit_pages(size_t from, size_t to) override {
    for (;;) {
      if (madvise(base() + from, to - from, MADV_POPULATE_WRITE) == 0) return true;
      // Without the call, the first write to each page faults it in.
      if (errno == EINVAL) return true;
      if (errno != EINTR && errno != EAGAIN) return false;
    }
  }
  void decommit_pages(size_t from, size_t to) override {
    madvise(base() + from, to - from, MADV_DONTNEED);
  }
};

}  // namespace

size_t page_size() {
  static const size_t page = [] {
    const long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : size_t{4096};
  }();
  return page;
}

std::unique_ptr<Reservation> reserve_memory(size_t size) {
  if (size == 0 || size > SIZE_MAX / 2) return nullptr;
  const size_t span = vplat_impl::PagedReservation::round_up(size, page_size());
  // No swap is reserved for the whole span: only committed pages count.
  void* p = vplat_impl::mapped(nullptr, span, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // Huge pages would commit and keep 2 MiB where a few KiB are asked for.
  (void)madvise(p, span, MADV_NOHUGEPAGE);
  auto* base = static_cast<uint8_t*>(p);
  std::unique_ptr<Reservation> r(new (std::nothrow) AnonymousReservation(base, size, span));
  if (!r) munmap(p, span);
  return r;
}

}  // namespace vplat
