// A shared library opened by the tests on either system: dlopen on Linux,
// LoadLibrary on Windows.
#pragma once

#include <string>

#ifdef _WIN32
// winsock2.h first: it refuses to follow windows.h.
#include <winsock2.h>
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace vtest {

// Null and the reason in *why when it does not load.
inline void* open_library(const std::string& path, std::string* why = nullptr) {
#ifdef _WIN32
  HMODULE h = LoadLibraryA(path.c_str());
  if (h == nullptr && why != nullptr)
    *why = "LoadLibrary " + path + ": error " + std::to_string(GetLastError());
  return reinterpret_cast<void*>(h);
#else
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr && why != nullptr) *why = dlerror();
  return h;
#endif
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
