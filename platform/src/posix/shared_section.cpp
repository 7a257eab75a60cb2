#include <new>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "posix_internal.h"
#include "vantrel/platform/platform.h"

namespace vplat {
namespace {

class FileSection final : public SharedSection {
 public:
  ~FileSection() override {
    if (data_) munmap(data_, size_);
  }
  bool attach(std::string_view name, size_t size) {
    bool alone = false;
    if (!file_.attach(name, ".sec", vplat_impl::NamedFile::Mode::CreateOrOpen, &alone))
      return false;
    int fd = file_.fd();
    auto want = static_cast<off_t>(size);
    if (alone) {
      // Truncating to nothing and back gives zero pages, whatever the dead
      // users left.
      if (vplat_impl::sized(fd, 0) != 0 || vplat_impl::sized(fd, want) != 0)
        return fail("cannot size the shared section " + std::string(name));
    } else {
      struct stat st {};
      if (fstat(fd, &st) != 0 || st.st_size < want)
        return fail("the shared section " + std::string(name) +
                    " of the live users is smaller than asked (another build uses it)");
    }
    void* p = vplat_impl::mapped(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return fail("cannot map the shared section " + std::string(name));
    file_.done_init();
    data_ = p;
    size_ = size;
    fresh_ = alone;
    return true;
  }
  void* data() override { return data_; }
  static bool fail(std::string why) {
    vplat_impl::set_error(std::move(why));
    return false;
  }
  size_t size() const override { return size_; }
  bool fresh() const override { return fresh_; }

 private:
  vplat_impl::NamedFile file_;
  void* data_ = nullptr;
  size_t size_ = 0;
  bool fresh_ = false;
};

}  // namespace

std::unique_ptr<SharedSection> attach_shared_section(std::string_view name, size_t size) {
  if (size == 0) return nullptr;
  std::unique_ptr<FileSection> s(new (std::nothrow) FileSection);
  if (!s || !s->attach(name, size)) return nullptr;
  return s;
}

}  // namespace vplat
