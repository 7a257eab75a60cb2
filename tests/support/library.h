// A shared library opened by the tests on either system: dlopen on Linux,
// LoadLibrary on Windows.
#pragma once

#include <string>

// An export that other modules look up by name: the program's own (the
// loader's process-wide lookup) or a stand-in library's.
#ifdef _WIN32
#define VTEST_EXPORT extern "C" __declspec(dllexport)
#else
#define VTEST_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#ifdef _WIN32
// winsock2.h first: it refuses to follow windows.h.
#include <winsock2.h>
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace vtest {

// Null and the reason in *why when it does not load. `global`: its exports
// join the process's global scope (Linux); Windows has none, a lookup by
// name searches every module.
inline void* open_library(const std::string& path, std::string* why = nullptr,
                          bool global = false) {
#ifdef _WIN32
  (void)global;
  HMODULE h = LoadLibraryA(path.c_str());
  if (h == nullptr && why != nullptr)
    *why = "LoadLibrary " + path + ": error " + std::to_string(GetLastError());
  return reinterpret_cast<void*>(h);
#else
  void* h = dlopen(path.c_str(), RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
  if (h == nullptr && why != nullptr) *why = dlerror();
  return h;
#endif
}

// True when the library of `path` is loaded in this process now; never
// loads it.
inline bool library_loaded(const std::string& path) {
#ifdef _WIN32
  std::string p = path;
  for (char& c : p) c = c == '/' ? '\\' : c;
  HMODULE h = nullptr;
  return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, p.c_str(), &h) != 0;
#else
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h != nullptr) dlclose(h);
  return h != nullptr;
#endif
}

// The file name (without folder) of the module that holds `address`.
inline std::string library_file_of(const void* address) {
  std::string path;
#ifdef _WIN32
  HMODULE m = nullptr;
  char buf[MAX_PATH * 4];
  if (GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCSTR>(address), &m)) {
    const DWORD n = GetModuleFileNameA(m, buf, sizeof buf);
    if (n > 0 && n < sizeof buf) path.assign(buf, n);
  }
#else
  Dl_info info{};
  if (dladdr(address, &info) != 0 && info.dli_fname != nullptr) path = info.dli_fname;
#endif
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

inline void* library_symbol(void* lib, const char* name) {
#ifdef _WIN32
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name));
#else
  return dlsym(lib, name);
#endif
}

// False when the system refused to close it.
inline bool close_library(void* lib) {
#ifdef _WIN32
  return FreeLibrary(static_cast<HMODULE>(lib)) != 0;
#else
  return dlclose(lib) == 0;
#endif
}

}  // namespace vtest
