// Helper processes for the tests under Windows: the test program started
// again with a role, its standard input and output as pipes.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace vtest {

// The running program's own file.
inline std::wstring own_program() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return std::wstring(buf, n);
}

class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    kill();
    for (HANDLE h : {in_, out_, pi_.hProcess, pi_.hThread})
      if (h != nullptr) CloseHandle(h);
  }

  // Starts this program with `args` (one string, as on a command line).
  bool start(const std::string& args) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE child_in = nullptr, child_out = nullptr;
    if (!CreatePipe(&child_in, &in_, &sa, 0) || !CreatePipe(&out_, &child_out, &sa, 0))
      return false;
    SetHandleInformation(in_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = child_in;
    si.hStdOutput = child_out;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::wstring cmd = L"\"" + own_program() + L"\" " + std::wstring(args.begin(), args.end());
    const bool ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                   &si, &pi_) != 0;
    CloseHandle(child_in);
    CloseHandle(child_out);
    return ok;
  }
  DWORD pid() const { return pi_.dwProcessId; }
  HANDLE process() const { return pi_.hProcess; }

  // The next line the child writes (without its newline); empty at its end.
  std::string read_line() {
    std::string line;
    char c;
    DWORD n = 0;
    while (ReadFile(out_, &c, 1, &n, nullptr) && n == 1 && c != '\n') line.push_back(c);
    return line;
  }
  bool write_line(const std::string& s) {
    const std::string l = s + "\n";
    DWORD n = 0;
    return WriteFile(in_, l.data(), static_cast<DWORD>(l.size()), &n, nullptr) && n == l.size();
  }
  // Ends it as a kill would, and waits until it is gone.
  void kill() {
    if (pi_.hProcess == nullptr || WaitForSingleObject(pi_.hProcess, 0) == WAIT_OBJECT_0) return;
    TerminateProcess(pi_.hProcess, 9);
    WaitForSingleObject(pi_.hProcess, 10000);
  }
  // Exit code after it ended within `ms`; -1 otherwise.
  long long wait(DWORD ms) {
    if (WaitForSingleObject(pi_.hProcess, ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(pi_.hProcess, &code);
    return code;
  }

 private:
  HANDLE in_ = nullptr, out_ = nullptr;
  PROCESS_INFORMATION pi_{};
};

// A helper's side: tells the test it got there, then waits for a line.
inline void tell_ready() {
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "ready\n", 6, &n, nullptr);
}
inline void wait_for_line() {
  char c;
  DWORD n = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n == 1 && c != '\n') {
  }
}

}  // namespace vtest
