// Modules: LoadLibrary and GetProcAddress, and the export names read from
// the PE export directory of a loaded image.

#include <climits>
#include <cstring>
#include <new>

#include "win32_internal.h"

// After windows.h, which they need.
#include <psapi.h>

namespace vplat {
namespace {

std::string module_file(HMODULE m) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(m, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return vplat_impl::narrow(std::wstring_view(buf.data(), n));
    if (buf.size() > 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

// Export names in table order (the PE table is sorted), each bounds-checked
// against the image; forwarders (an address inside the directory) are not
// defined here and are left out.
std::vector<std::string> pe_export_names(HMODULE m) {
  std::vector<std::string> out;
  const auto* base = reinterpret_cast<const uint8_t*>(m);
  MODULEINFO info{};
  if (!GetModuleInformation(GetCurrentProcess(), m, &info, sizeof info)) return out;
  const size_t image = info.SizeOfImage;
  auto inside = [&](size_t rva, size_t n) { return rva <= image && n <= image - rva; };
  if (!inside(0, sizeof(IMAGE_DOS_HEADER))) return out;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew < 0 ||
      !inside(static_cast<size_t>(dos->e_lfanew), sizeof(IMAGE_NT_HEADERS64)))
    return out;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE ||
      nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
      nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT)
    return out;
  const IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (dir.VirtualAddress == 0 || !inside(dir.VirtualAddress, sizeof(IMAGE_EXPORT_DIRECTORY)))
    return out;
  const auto* ex = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  const size_t names = ex->NumberOfNames;
  if (!inside(ex->AddressOfNames, names * 4) || !inside(ex->AddressOfNameOrdinals, names * 2))
    return out;
  const auto* name_rvas = reinterpret_cast<const uint32_t*>(base + ex->AddressOfNames);
  const auto* ordinals = reinterpret_cast<const uint16_t*>(base + ex->AddressOfNameOrdinals);
  const auto* functions = reinterpret_cast<const uint32_t*>(base + ex->AddressOfFunctions);
  const bool have_functions = inside(ex->AddressOfFunctions, size_t{ex->NumberOfFunctions} * 4);
  for (size_t i = 0; i < names; ++i) {
    const size_t rva = name_rvas[i];
    if (!inside(rva, 1)) continue;
    const auto* s = reinterpret_cast<const char*>(base + rva);
    const size_t len = strnlen(s, image - rva);
    if (len == 0 || len == image - rva) continue;
    if (have_functions && ordinals[i] < ex->NumberOfFunctions) {
      const uint32_t f = functions[ordinals[i]];
      if (f >= dir.VirtualAddress && f < dir.VirtualAddress + dir.Size) continue;
    }
    out.emplace_back(s, len);
  }
  return out;
}

class WinModule final : public Module {
 public:
  WinModule(HMODULE m, std::string path) : m_(m), path_(std::move(path)) {}
  void* symbol(std::string_view name) const override {
    if (m_ == nullptr) return nullptr;
    std::string n(name);
    return reinterpret_cast<void*>(GetProcAddress(m_, n.c_str()));
  }
  std::vector<std::string> export_names() const override {
    return m_ == nullptr ? std::vector<std::string>{} : pe_export_names(m_);
  }
  const std::string& path() const override { return path_; }
  void release() override {
    if (m_ != nullptr) FreeLibrary(m_);
    m_ = nullptr;
  }

 private:
  HMODULE m_;
  std::string path_;
};

std::unique_ptr<Module> wrap(HMODULE m, const std::string& path) {
  try {
    return std::make_unique<WinModule>(m, path);
  } catch (...) {
    FreeLibrary(m);
    return nullptr;
  }
}

// The loader wants backslashes and no "..": a full path of the file.
std::wstring full_path(const std::string& path) {
  std::wstring w = vplat_impl::widen(path);
  for (wchar_t& c : w)
    if (c == L'/') c = L'\\';
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetFullPathNameW(w.c_str(), MAX_PATH * 4, buf, nullptr);
  return n > 0 && n < MAX_PATH * 4 ? std::wstring(buf, n) : w;
}

}  // namespace

std::string module_path_of(const void* address) {
  // No module holds it; the lookup would name the program.
  if (address == nullptr) return {};
  HMODULE m = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(address), &m))
    return {};
  return module_file(m);
}

char path_separator() { return '\\'; }

std::string platform_library_file_name(std::string_view table_name) {
  return std::string(table_name);
}

std::unique_ptr<Module> load_module(const std::string& path, std::string* error) {
  // A bare name would be searched for along the system's search order.
  if (path.find_first_of("\\/") == std::string::npos) {
    if (error) *error = "not a path: " + path;
    return nullptr;
  }
  // The library's own folder is searched for what it needs. That search
  // is defined for a full path with backslashes only.
  HMODULE m = LoadLibraryExW(full_path(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (m == nullptr) {
    if (error) *error = vplat_impl::system_error("cannot load " + path, GetLastError());
    return nullptr;
  }
  return wrap(m, path);
}

std::unique_ptr<Module> find_loaded_module(const std::string& path) {
  HMODULE m = nullptr;
  if (!GetModuleHandleExW(0, full_path(path).c_str(), &m)) return nullptr;
  return wrap(m, path);
}

void* process_symbol(const char* name) {
  if (name == nullptr) return nullptr;
  // The program first, then every module in load order.
  if (FARPROC p = GetProcAddress(GetModuleHandleW(nullptr), name))
    return reinterpret_cast<void*>(p);
  HMODULE mods[1024];
  DWORD bytes = 0;
  if (!EnumProcessModules(GetCurrentProcess(), mods, sizeof mods, &bytes)) return nullptr;
  for (DWORD i = 0; i < bytes / sizeof(HMODULE) && i < 1024; ++i)
    if (FARPROC p = GetProcAddress(mods[i], name)) return reinterpret_cast<void*>(p);
  return nullptr;
}

}  // namespace vplat
