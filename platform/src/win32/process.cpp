// Process ids, keys and liveness, handle duplication between processes.
#include <cstdlib>
#include <cstring>

#include "win32_internal.h"

namespace vplat_impl {

uint32_t start_stamp(HANDLE process) {
  FILETIME created, ended, kernel, user;
  if (!GetProcessTimes(process, &created, &ended, &kernel, &user)) return 0;
  const uint64_t t = (uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
  const auto ms = static_cast<uint32_t>(t / 10000);  // 100 ns units to ms
  return ms == 0 ? 1 : ms;
}

}  // namespace vplat_impl

namespace vplat {
namespace {

// An open process handle that can be waited on and asked its times; null
// when there is no such process. Another user's process that may not be
// opened is reported through *denied.
HANDLE open_process(int32_t pid, DWORD extra, bool* denied = nullptr) {
  if (denied) *denied = false;
  if (pid <= 0) return nullptr;
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | extra, FALSE,
                         static_cast<DWORD>(pid));
  if (h == nullptr && denied) *denied = GetLastError() == ERROR_ACCESS_DENIED;
  return h;
}

// Ended, whatever its exit code: a process may well exit with 259.
bool has_ended(HANDLE h) { return WaitForSingleObject(h, 0) != WAIT_TIMEOUT; }

}  // namespace

int32_t current_pid() { return static_cast<int32_t>(GetCurrentProcessId()); }

uint64_t current_process_key() {
  static const uint64_t key =
      (uint64_t{vplat_impl::start_stamp(GetCurrentProcess())} << 32) | GetCurrentProcessId();
  return key;
}

uint64_t process_key_of(int32_t pid) {
  if (pid == current_pid()) return current_process_key();
  HANDLE h = open_process(pid, 0);
  if (h == nullptr) return 0;
  uint64_t key = 0;
  if (!has_ended(h))
    key = (uint64_t{vplat_impl::start_stamp(h)} << 32) | static_cast<uint32_t>(pid);
  CloseHandle(h);
  return key;
}

bool process_alive(uint64_t key) {
  const int32_t pid = pid_of_key(key);
  if (pid <= 0) return false;
  if (key == current_process_key()) return true;
  bool denied = false;
  HANDLE h = open_process(pid, 0, &denied);
  // Another user's live process: it exists; its start time cannot be read.
  if (h == nullptr) return denied;
  const uint32_t stamp = static_cast<uint32_t>(key >> 32);
  const bool alive = !has_ended(h) && (stamp == 0 || stamp == vplat_impl::start_stamp(h));
  CloseHandle(h);
  return alive;
}

Handle duplicate_from_process(uint64_t key, Handle handle) {
  if (handle == kInvalidHandle || !process_alive(key)) return kInvalidHandle;
  HANDLE src = open_process(pid_of_key(key), PROCESS_DUP_HANDLE);
  if (src == nullptr) return kInvalidHandle;
  HANDLE out = nullptr;
  // Not inheritable, as every handle made here.
  const bool ok = DuplicateHandle(src, reinterpret_cast<HANDLE>(handle), GetCurrentProcess(), &out,
                                  0, FALSE, DUPLICATE_SAME_ACCESS) != 0;
  CloseHandle(src);
  return ok ? reinterpret_cast<Handle>(out) : kInvalidHandle;
}

Handle duplicate_handle(Handle own) {
  if (own == kInvalidHandle) return kInvalidHandle;
  HANDLE out = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(own), GetCurrentProcess(),
                       &out, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return kInvalidHandle;
  return reinterpret_cast<Handle>(out);
}

bool close_handle(Handle h) {
  return h != kInvalidHandle && CloseHandle(reinterpret_cast<HANDLE>(h)) != 0;
}

std::string process_name(int32_t pid) {
  HANDLE h = open_process(pid, 0);
  if (h == nullptr) return {};
  wchar_t buf[MAX_PATH];
  DWORD n = MAX_PATH;
  std::string name;
  if (QueryFullProcessImageNameW(h, 0, buf, &n)) {
    std::wstring full(buf, n);
    size_t slash = full.find_last_of(L"\\/");
    name = vplat_impl::narrow(slash == std::wstring::npos ? full : full.substr(slash + 1));
  }
  CloseHandle(h);
  return name;
}

void pause_point(const char* point) {
  static const char* at = std::getenv("VANTREL_PAUSE_AT");
  if (at == nullptr || point == nullptr || std::strcmp(at, point) != 0) return;
  // No process stops itself on Windows: its thread suspends itself, so that
  // a test can kill the process at this place.
  SuspendThread(GetCurrentThread());
}

}  // namespace vplat
