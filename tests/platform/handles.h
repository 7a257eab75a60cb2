// Pipes as the platform's handles, for the tests of handle duplication:
// descriptors on Linux, kernel handles on Windows.
#pragma once

#include <string>

#ifdef _WIN32
// winsock2.h first: it refuses to follow windows.h.
#include <winsock2.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "vantrel/platform/platform.h"

namespace plattest {

// The reading end of a pipe that holds `text`, its writing end closed.
inline vplat::Handle pipe_holding(const std::string& text) {
#ifdef _WIN32
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, 0)) return vplat::kInvalidHandle;
  DWORD n = 0;
  const bool ok = WriteFile(w, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) != 0 &&
                  n == text.size();
  CloseHandle(w);
  if (!ok) CloseHandle(r);
  return ok ? reinterpret_cast<vplat::Handle>(r) : vplat::kInvalidHandle;
#else
  int fds[2];
  if (pipe(fds) != 0) return vplat::kInvalidHandle;
  const bool ok = write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fds[1]);
  if (!ok) close(fds[0]);
  return ok ? fds[0] : vplat::kInvalidHandle;
#endif
}

// All that `h` gives until its end.
inline std::string read_all(vplat::Handle h) {
  std::string out;
  char buf[64];
#ifdef _WIN32
  DWORD n = 0;
  while (ReadFile(reinterpret_cast<HANDLE>(h), buf, sizeof buf, &n, nullptr) && n > 0)
    out.append(buf, n);
#else
  ssize_t n;
  while ((n = read(static_cast<int>(h), buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
#endif
  return out;
}

}  // namespace plattest
