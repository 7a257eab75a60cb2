// Reserved address space: an anonymous private mapping that the kernel backs
// page by page. Commit asks for the pages at once (one call instead of a
// fault per page), decommit gives them back with MADV_DONTNEED.
#include <cerrno>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

#include "vantrel/platform/platform.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels answer EINVAL
#endif

namespace vplat {
namespace {

size_t round_down(size_t v, size_t page) { return v / page * page; }
size_t round_up(size_t v, size_t page) { return (v + page - 1) / page * page; }

class AnonymousReservation final : public Reservation {
 public:
  AnonymousReservation(uint8_t* base, size_t size, size_t span)
      : base_(base), size_(size), span_(span) {}
  ~AnonymousReservation() override { munmap(base_, span_); }
  AnonymousReservation(const AnonymousReservation&) = delete;
  AnonymousReservation& operator=(const AnonymousReservation&) = delete;

  uint8_t* data() const override { return base_; }
  size_t size() const override { return size_; }

  bool commit(size_t offset, size_t length) override {
    if (!inside(offset, length)) return false;
    if (length == 0) return true;
    const size_t page = page_size();
    const size_t from = round_down(offset, page), to = round_up(offset + length, page);
    for (;;) {
      if (madvise(base_ + from, to - from, MADV_POPULATE_WRITE) == 0) return true;
      // Without the call, the first write to each page faults it in.
      if (errno == EINVAL) return true;
      if (errno != EINTR && errno != EAGAIN) return false;
    }
  }

  void decommit(size_t offset, size_t length) override {
    if (!inside(offset, length)) return;
    const size_t page = page_size();
    const size_t from = round_up(offset, page);
    const size_t to = offset + length == size_ ? span_ : round_down(offset + length, page);
    if (to > from) madvise(base_ + from, to - from, MADV_DONTNEED);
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
    const long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : size_t{4096};
  }();
  return page;
}

std::unique_ptr<Reservation> reserve_memory(size_t size) {
  if (size == 0 || size > SIZE_MAX / 2) return nullptr;
  const size_t span = round_up(size, page_size());
  // No swap is reserved for the whole span: only committed pages count.
  void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // Huge pages would commit and keep 2 MiB where a few KiB are asked for.
  (void)madvise(p, span, MADV_NOHUGEPAGE);
  auto* base = static_cast<uint8_t*>(p);
  std::unique_ptr<Reservation> r(new (std::nothrow) AnonymousReservation(base, size, span));
  if (!r) munmap(p, span);
  return r;
}

}  // namespace vplat
