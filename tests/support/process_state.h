// What a test can see of another process of the same user from outside:
// whether it stopped at its pause point (vplat::pause_point), and how many
// system handles it has open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#ifdef _WIN32
// winsock2.h first: it refuses to follow windows.h.
#include <winsock2.h>
#include <windows.h>
// After windows.h.
#include <tlhelp32.h>
#else
#include <filesystem>
#include <fstream>
#include <system_error>
#endif

namespace vtest {

// True while process `pid` stands at its pause point: stopped (SIGSTOP) on
// Linux; on Windows, where a process cannot stop itself, one of its threads
// suspended itself there.
inline bool paused(int32_t pid) {
#ifdef _WIN32
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  bool found = false;
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  for (BOOL more = Thread32First(snap, &te); more && !found; more = Thread32Next(snap, &te)) {
    if (te.th32OwnerProcessID != static_cast<DWORD>(pid)) continue;
    HANDLE t = OpenThread(THREAD_SUSPEND_RESUME, FALSE, te.th32ThreadID);
    if (t == nullptr) continue;
    // Suspending answers the count before: above 0, it was suspended.
    const DWORD before = SuspendThread(t);
    if (before != static_cast<DWORD>(-1)) {
      ResumeThread(t);
      found = before > 0;
    }
    CloseHandle(t);
  }
  CloseHandle(snap);
  return found;
#else
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // "pid (name) S ...": the state follows the name's closing parenthesis.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
#endif
}

// The handles process `pid` has open: its descriptors on Linux ("fd->target"),
// its kernel handles on Windows ("value type N"). Empty when they cannot be
// read.
inline std::vector<std::string> open_handles(int32_t pid) {
  std::vector<std::string> out;
#ifdef _WIN32
  // The system's handle table (GetProcessHandleCount answers 0 under Wine):
  // one entry per handle, with the process that holds it.
  struct Entry {
    ULONG pid;
    BYTE type;
    BYTE flags;
    USHORT value;
    PVOID object;
    ACCESS_MASK access;
  };
  struct Table {
    ULONG count;
    Entry entries[1];
  };
  using Query = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  constexpr ULONG kSystemHandleInformation = 16;
  constexpr LONG kTooSmall = static_cast<LONG>(0xC0000004);
  const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return out;
  std::vector<char> buf(1 << 20);
  ULONG len = 0;
  LONG st;
  while ((st = query(kSystemHandleInformation, buf.data(), static_cast<ULONG>(buf.size()), &len)) ==
             kTooSmall &&
         buf.size() < (1u << 28))
    buf.resize(buf.size() * 2);
  if (st != 0) return out;
  const auto* table = reinterpret_cast<const Table*>(buf.data());
  for (ULONG i = 0; i < table->count; ++i)
    if (table->entries[i].pid == static_cast<ULONG>(pid))
      out.push_back(std::to_string(table->entries[i].value) + " type " +
                    std::to_string(table->entries[i].type));
#else
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    if (e.is_symlink(ec))
      out.push_back(e.path().filename().string() + "->" +
                    std::filesystem::read_symlink(e.path(), ec).string());
#endif
  return out;
}

}  // namespace vtest
