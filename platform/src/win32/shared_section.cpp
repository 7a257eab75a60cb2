// A named page-file section: the system zeroes it when it makes it and drops
// it with the last handle, also the handles of a killed process, so a
// section found by nobody else is always fresh.
#include <new>

#include "win32_internal.h"

namespace vplat {
namespace {

class PageFileSection final : public SharedSection {
 public:
  PageFileSection(HANDLE map, void* view, size_t size, bool fresh)
      : map_(map), view_(view), size_(size), fresh_(fresh) {}
  ~PageFileSection() override {
    UnmapViewOfFile(view_);
    CloseHandle(map_);
  }
  void* data() override { return view_; }
  size_t size() const override { return size_; }
  bool fresh() const override { return fresh_; }

 private:
  HANDLE map_;
  void* view_;
  size_t size_;
  bool fresh_;
};

}  // namespace

std::unique_ptr<SharedSection> attach_shared_section(std::string_view name, size_t size) {
  if (size == 0) return nullptr;
  vplat_impl::OwnerOnly mine;
  const uint64_t sz = size;
  HANDLE map = vplat_impl::open_fault()
                   ? nullptr
                   : CreateFileMappingW(INVALID_HANDLE_VALUE, mine.get(), PAGE_READWRITE,
                                        static_cast<DWORD>(sz >> 32), static_cast<DWORD>(sz),
                                        vplat_impl::kernel_name(name, "sec").c_str());
  if (map == nullptr) return nullptr;
  const bool fresh = GetLastError() != ERROR_ALREADY_EXISTS;
  // A section made smaller by another build fails here instead of overrunning.
  void* view =
      vplat_impl::map_fault() ? nullptr : MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, size);
  if (view == nullptr) {
    CloseHandle(map);
    return nullptr;
  }
  try {
    return std::make_unique<PageFileSection>(map, view, size, fresh);
  } catch (...) {
    UnmapViewOfFile(view);
    CloseHandle(map);
    return nullptr;
  }
}

}  // namespace vplat
