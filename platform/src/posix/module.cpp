/*
 * Wraps the dynamic loader: loads shared libraries by path or finds ones already loaded, looks up
 * symbols, lists exports, and maps an address to the file that holds it. Both load_module and
 * find_loaded_module put their dlopen handle in a DlModule, which asks dlinfo for the link map and
 * uses it to identify the library from then on. Listing names goes from that link map through
 * Image, which records the readable segments, to dynamic_exports, which walks the dynamic section,
 * sizes the symbol table with symbol_count and filters it with exported. Failures come back as
 * null, false or empty results.
 */
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include "vantrel/platform/platform.h"

namespace vplat {
namespace {

struct Span {
  uintptr_t lo = 0;
  uintptr_t hi = 0;
};

// The loaded segments of one object; every read of its tables is checked
// against them, so a damaged image yields fewer names, never a fault.
class Image {
 public:
  // The length is compared with the room left, since p + len could wrap. With a span 0x1000 to
  // 0x3000, p = 0x2ff0 and len 0x10 fits, while 0x11 does not. A range must lie within one span;
  // two adjacent spans are not joined.
  bool contains(uintptr_t p, size_t len) const {
    for (const Span& s : spans_)
      if (p >= s.lo && p <= s.hi && len <= s.hi - p) return true;
    return false;
  }
  template <class T>
  const T* at(uintptr_t p, size_t count = 1) const {
    // The count can come from the image itself, so the multiplication is checked for overflow
    // before its product is used as a length.
    if (count > SIZE_MAX / sizeof(T) || !contains(p, count * sizeof(T))) return nullptr;
    return reinterpret_cast<const T*>(p);
  }
  // Link-time addresses in the dynamic section: the loader may have
  // relocated them in place or not, depending on the architecture.
  uintptr_t fix(ElfW(Addr) v, size_t len) const {
    // A value that already lies in a loaded segment is taken as relocated; otherwise the load base
    // is added. The sum is not checked here, so callers must still read through at().
    if (contains(v, len)) return v;
    return static_cast<uintptr_t>(base_ + v);
  }
  bool load(const link_map* lm) {
    struct Ctx {
      const link_map* lm;
      Image* img;
      bool found;
    } ctx{lm, this, false};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
          auto* c = static_cast<Ctx*>(data);
          // The load address alone does not identify an object, as several can have base 0; the
          // address of the dynamic section must match l_ld as well.
          if (info->dlpi_addr != c->lm->l_addr) return 0;
          bool ours = false;
          for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& ph = info->dlpi_phdr[i];
            if (ph.p_type == PT_DYNAMIC &&
                info->dlpi_addr + ph.p_vaddr == reinterpret_cast<uintptr_t>(c->lm->l_ld))
              ours = true;
          }
          if (!ours) return 0;
          for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& ph = info->dlpi_phdr[i];
            // Segments without read permission are left out, because reading a table there would
            // fault.
            if (ph.p_type == PT_LOAD && (ph.p_flags & PF_R) != 0) {
              uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
              c->img->spans_.push_back(Span{lo, lo + ph.p_memsz});
            }
          }
          c->img->base_ = info->dlpi_addr;
          c->found = true;
          // A nonzero return ends dl_iterate_phdr, so the spans come from one object only.
          return 1;
        },
        &ctx);
    return ctx.found;
  }

 private:
  std::vector<Span> spans_;
  ElfW(Addr) base_ = 0;
};

// Number of dynamic symbols, from the SysV hash (nchain) or, lacking it,
// from the GNU hash: the highest symbol any bucket reaches, followed to the
// end of its chain.
size_t symbol_count(const Image& img, uintptr_t sysv, uintptr_t gnu) {
  if (sysv != 0) {
    const uint32_t* h = img.at<uint32_t>(sysv, 2);
    return h ? h[1] : 0;
  }
  if (gnu == 0) return 0;
  const uint32_t* h = img.at<uint32_t>(gnu, 4);
  if (h == nullptr) return 0;
  uint32_t nbuckets = h[0], symoffset = h[1], bloom_words = h[2];
  // The layout is four 32-bit words, the bloom filter in address-sized words, the buckets, then
  // the chains. On a 64-bit system one bloom word puts the buckets at gnu + 24, and two buckets
  // put the chains at gnu + 32.
  uintptr_t buckets_at = gnu + 16 + static_cast<uintptr_t>(bloom_words) * sizeof(ElfW(Addr));
  const uint32_t* buckets = img.at<uint32_t>(buckets_at, nbuckets);
  if (buckets == nullptr) return 0;
  uint32_t last = 0;
  for (uint32_t i = 0; i < nbuckets; ++i)
    if (buckets[i] > last) last = buckets[i];
  // No bucket leads to a hashed symbol, so the table holds just the unhashed ones that precede
  // symoffset.
  if (last < symoffset) return symoffset;
  uintptr_t chain_at = buckets_at + static_cast<uintptr_t>(nbuckets) * 4;
  for (;;) {
    // Chain entries start at symoffset, and a set low bit marks the end of a chain. With symoffset
    // 5 and buckets {5, 8}, last is 8 and entry 3 is read; if its bit is clear and that of entry 4
    // is set, the count is 10.
    const uint32_t* link =
        img.at<uint32_t>(chain_at + static_cast<uintptr_t>(last - symoffset) * 4);
    if (link == nullptr) return 0;
    if ((*link & 1u) != 0) return static_cast<size_t>(last) + 1;
    if (last == UINT32_MAX) return 0;
    ++last;
  }
}

// Undefined entries are imports. Thread-local and indirect functions fail the type test, and
// protected symbols fail the visibility test along with hidden ones.
bool exported(const ElfW(Sym) & s) {
  unsigned type = ELF64_ST_TYPE(s.st_info);
  unsigned bind = ELF64_ST_BIND(s.st_info);
  return s.st_shndx != SHN_UNDEF && (type == STT_FUNC || type == STT_OBJECT) &&
         (bind == STB_GLOBAL || bind == STB_WEAK || bind == STB_GNU_UNIQUE) &&
         ELF64_ST_VISIBILITY(s.st_other) == STV_DEFAULT;
}

std::vector<std::string> dynamic_exports(const link_map* lm) {
  std::vector<std::string> names;
  Image img;
  if (lm == nullptr || !img.load(lm)) return names;
  ElfW(Addr) symtab = 0, strtab = 0, sysv = 0, gnu = 0;
  size_t strsz = 0, syment = sizeof(ElfW(Sym));
  auto dyn_at = reinterpret_cast<uintptr_t>(lm->l_ld);
  // The tags are gathered first and used after the loop, as they may come in any order. A section
  // that leaves the image before DT_NULL gives an empty list.
  for (size_t i = 0;; ++i) {
    const ElfW(Dyn)* d = img.at<ElfW(Dyn)>(dyn_at + i * sizeof(ElfW(Dyn)));
    if (d == nullptr) return names;
    if (d->d_tag == DT_NULL) break;
    switch (d->d_tag) {
      case DT_SYMTAB:
        symtab = d->d_un.d_ptr;
        break;
      case DT_STRTAB:
        strtab = d->d_un.d_ptr;
        break;
      case DT_STRSZ:
        strsz = d->d_un.d_val;
        break;
      case DT_SYMENT:
        syment = d->d_un.d_val;
        break;
      case DT_HASH:
        sysv = d->d_un.d_ptr;
        break;
      case DT_GNU_HASH:
        gnu = d->d_un.d_ptr;
        break;
      default:
        break;
    }
  }
  // syms[i] steps by sizeof(ElfW(Sym)), so a table with another entry size cannot be indexed.
  if (symtab == 0 || strtab == 0 || strsz == 0 || syment != sizeof(ElfW(Sym))) return names;
  uintptr_t str = img.fix(strtab, strsz);
  const char* strings = img.at<char>(str, strsz);
  uintptr_t sysv_at = sysv ? img.fix(sysv, 8) : 0;
  uintptr_t gnu_at = gnu ? img.fix(gnu, 16) : 0;
  size_t count = symbol_count(img, sysv_at, gnu_at);
  uintptr_t sym_at = img.fix(symtab, sizeof(ElfW(Sym)));
  const ElfW(Sym)* syms = img.at<ElfW(Sym)>(sym_at, count);
  if (strings == nullptr || syms == nullptr) return names;
  // Entry 0 is the null symbol.
  for (size_t i = 1; i < count; ++i) {
    const ElfW(Sym)& s = syms[i];
    if (!exported(s) || s.st_name >= strsz) continue;
    const char* name = strings + s.st_name;
    // The search stops at the end of the string table, so a last name without a terminator is
    // skipped instead of read past.
    const void* end = std::memchr(name, '\0', strsz - s.st_name);
    if (end == nullptr || end == name) continue;
    names.emplace_back(name, static_cast<const char*>(end));
  }
  return names;
}

class DlModule final : public Module {
 public:
  DlModule(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {
    // Without a link map, symbol() finds nothing and export_names() is empty, since neither could
    // tell what belongs to this module.
    if (dlinfo(handle_, RTLD_DI_LINKMAP, &map_) != 0) map_ = nullptr;
  }
  void* symbol(std::string_view name) const override {
    if (handle_ == nullptr || map_ == nullptr) return nullptr;
    // dlsym needs a terminated string, which a string_view does not promise.
    std::string n(name);
    void* p = dlsym(handle_, n.c_str());
    if (p == nullptr) return nullptr;
    // dlsym also searches the module's dependencies; only its own exports count.
    Dl_info info{};
    link_map* owner = nullptr;
    if (dladdr1(p, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0 || owner != map_)
      return nullptr;
    return p;
  }
  std::vector<std::string> export_names() const override {
    if (handle_ == nullptr) return {};
    try {
      return dynamic_exports(map_);
    } catch (...) {
      return {};
    }
  }
  const std::string& path() const override { return path_; }
  // Clearing both pointers makes a second call harmless and later lookups return null. Pointers
  // obtained from symbol() must not be used once the library is unloaded.
  void release() override {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
    map_ = nullptr;
  }

 private:
  void* handle_;
  std::string path_;
  link_map* map_ = nullptr;
};

}  // namespace

std::string module_path_of(const void* address) {
  Dl_info info{};
  link_map* lm = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&lm), RTLD_DL_LINKMAP) == 0) return {};
  // The main program's map has no name.
  if (lm != nullptr && (lm->l_name == nullptr || lm->l_name[0] == '\0')) {
    char buf[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  const char* name = lm != nullptr ? lm->l_name : info.dli_fname;
  if (name == nullptr || name[0] == '\0') return {};
  if (name[0] == '/') return name;
  // A relative name is resolved against the current folder; if that fails, it is returned as the
  // loader gave it. The buffer comes from malloc and is freed below.
  char* full = realpath(name, nullptr);
  if (full == nullptr) return name;
  std::string out(full);
  std::free(full);
  return out;
}

char path_separator() { return '/'; }

// Turns a name ending in .dll, in any letter case, into the library name used here and keeps the
// folder: "drivers/Foo.DLL" becomes "drivers/libFoo.so." followed by VANTREL_SOVERSION. Other
// names, and ones with nothing before the extension such as "bin/.dll", come back unchanged.
std::string platform_library_file_name(std::string_view table_name) {
  constexpr std::string_view dll = ".dll";
  if (table_name.size() <= dll.size()) return std::string(table_name);
  std::string_view ext = table_name.substr(table_name.size() - dll.size());
  for (size_t i = 0; i < dll.size(); ++i) {
    char c = ext[i] >= 'A' && ext[i] <= 'Z' ? static_cast<char>(ext[i] - 'A' + 'a') : ext[i];
    if (c != dll[i]) return std::string(table_name);
  }
  std::string_view stem = table_name.substr(0, table_name.size() - dll.size());
  size_t slash = stem.find_last_of('/');
  std::string_view folder =
      slash == std::string_view::npos ? std::string_view() : stem.substr(0, slash + 1);
  std::string_view file = stem.substr(folder.size());
  if (file.empty()) return std::string(table_name);
  return std::string(folder) + "lib" + std::string(file) + ".so." VANTREL_SOVERSION;
}

std::unique_ptr<Module> load_module(const std::string& path, std::string* error) {
  // A bare name would make dlopen search the library path; only the file
  // the caller named may be loaded.
  if (path.find('/') == std::string::npos) {
    if (error) *error = "not a path: " + path;
    return nullptr;
  }
  // Discards an older pending error, so that the text read below belongs to this dlopen.
  dlerror();
  // RTLD_NOW makes unresolved functions fail here rather than at their first call, and RTLD_LOCAL
  // keeps the library's symbols from resolving those of libraries loaded later.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    if (error) {
      const char* e = dlerror();
      *error = e ? e : "cannot load " + path;
    }
    return nullptr;
  }
  std::unique_ptr<Module> m(new (std::nothrow) DlModule(h, path));
  if (!m) dlclose(h);
  return m;
}

std::unique_ptr<Module> find_loaded_module(const std::string& path) {
  if (path.find('/') == std::string::npos) return nullptr;
  // RTLD_NOLOAD yields a handle only if the library is already loaded. It still adds a reference,
  // which has to be dropped with dlclose like that of a real load.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (h == nullptr) return nullptr;
  std::unique_ptr<Module> m(new (std::nothrow) DlModule(h, path));
  if (!m) dlclose(h);
  return m;
}

void* process_symbol(const char* name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  // Searches the global scope, which a load with RTLD_LOCAL does not join; symbols of such modules
  // are reached through Module::symbol.
  return dlsym(RTLD_DEFAULT, name);
}

}  // namespace vplat
