// vtest::Child: a helper program run beside a test, the same on Linux
// (posix_spawn) and Windows (CreateProcess).
//
//   vtest::Child c;
//   ASSERT_TRUE(c.start(PATH, {"one arg", "two"}, {"NAME=value"}));
//   c.write_line("go");                  // to its standard input
//   std::string l;
//   c.read_line(l, 5000);                // from its standard output, at most 5 s
//   EXPECT_EQ(c.read_line(), "ready");   // the same, 10 s, "<no line>" if none
//   c.close_input();                     // it reads the end of its input
//   std::optional<int> code = c.wait(5000);  // its exit code once it ended
//   c.kill();                            // ends it at once, returns once it is dead
//   c.pid(); c.key();                    // its pid and vplat process key
//
// - Arguments reach its argv one for one (quoted for the Windows command
//   line as its C runtime splits it). `env` entries ("NAME=value") are added
//   to this process's environment, replacing ones of the same name.
// - Its standard error is the test's.
// - Exit codes: the program's own; kKilled after kill() (as a shell shows a
//   SIGKILL); on Linux 128 + N after another signal N.
// - After it ended, its pid stays taken (a zombie, an open process handle)
//   until the Child is gone: a test can look at a dead process whose pid
//   was not reused.
// - The destructor closes its input, gives it 2 s to end, then kills it.
// - own_program() is the running test's own file, to start it again with a
//   role (see tell_ready / wait_for_line for the helper's side).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
// winsock2.h first: it refuses to follow windows.h.
#include <winsock2.h>
#include <windows.h>

#include <mutex>
#else
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <climits>
#include <csignal>

#include "child_io.h"

extern char** environ;
#endif

#include <vantrel/platform/platform.h>

namespace vtest {

class Child {
 public:
  static constexpr int kKilled = 137;

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    close_input();
    if (!wait(2000)) kill();
    close_output();
  }

  // False when `program` could not be started.
  bool start(const std::string& program, const std::vector<std::string>& args = {},
             const std::vector<std::string>& env = {});

  int32_t pid() const { return pid_; }
  // Taken at the start: still its key after it ended.
  uint64_t key() const { return key_; }

  bool write_line(const std::string& s);
  // The next line (without its newline) within `ms`; false after that time
  // or at the end of its output.
  bool read_line(std::string& line, int ms);
  // The same for assertions: the line, or "<no line>".
  std::string read_line(int ms = 10000) {
    std::string l;
    return read_line(l, ms) ? l : "<no line>";
  }
  void close_input();

  // Its exit code once it ended within `ms` (again on later calls);
  // nothing while it runs.
  std::optional<int> wait(int ms);
  // Ends it at once and waits until it is dead (its code: kKilled).
  void kill();

 private:
  void close_output();
  static std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

  int32_t pid_ = -1;
  uint64_t key_ = 0;
  std::optional<int> code_;
#ifdef _WIN32
  HANDLE process_ = nullptr, in_ = nullptr, out_ = nullptr;
#else
  int in_ = -1, out_ = -1;
#endif
};

// The helper's side: tells the test it got there, then waits for a line
// (or the end of its input).
inline void tell_ready();
inline void wait_for_line();
inline std::string own_program();

// -- implementation --------------------------------------------------------

#ifdef _WIN32

namespace detail {

inline std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// One argument as the C runtime's command-line splitting gives it back:
// quoted when it is empty or holds blanks or quotes; a quote and the
// backslashes before it escaped, backslashes before the closing quote
// doubled, all other backslashes as they are.
inline std::wstring quote_argument(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring q = L"\"";
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"')
      q.append(2 * slashes + 1, L'\\');
    else
      q.append(slashes, L'\\');
    slashes = 0;
    q.push_back(c);
  }
  q.append(2 * slashes, L'\\');
  q.push_back(L'"');
  return q;
}

// Handles made inheritable for one start must not leak into another's.
inline std::mutex& start_lock() {
  static std::mutex m;
  return m;
}

}  // namespace detail

inline bool Child::start(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
  const std::wstring path = detail::widen(program);
  std::wstring cmd = detail::quote_argument(path);
  for (const std::string& a : args) cmd += L" " + detail::quote_argument(detail::widen(a));

  // The environment block: ours without the names `env` sets, then `env`.
  std::wstring block;
  if (wchar_t* all = GetEnvironmentStringsW()) {
    for (const wchar_t* e = all; *e != L'\0'; e += wcslen(e) + 1) {
      const std::wstring entry(e);
      const std::wstring name = entry.substr(0, entry.find(L'=', 1));
      bool replaced = false;
      for (const std::string& x : env)
        replaced |= CompareStringOrdinal(name.c_str(), -1, detail::widen(name_of(x)).c_str(), -1,
                                         TRUE) == CSTR_EQUAL;
      if (!replaced) block += entry + L'\0';
    }
    FreeEnvironmentStringsW(all);
  }
  for (const std::string& x : env) block += detail::widen(x) + L'\0';
  block += L'\0';

  std::lock_guard<std::mutex> lock(detail::start_lock());
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE child_in = nullptr, child_out = nullptr;
  if (!CreatePipe(&child_in, &in_, &sa, 0)) return false;
  if (!CreatePipe(&out_, &child_out, &sa, 0)) {
    CloseHandle(child_in);
    return false;
  }
  SetHandleInformation(in_, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = child_in;
  si.hStdOutput = child_out;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  const bool ok = CreateProcessW(path.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &si, &pi) != 0;
  CloseHandle(child_in);
  CloseHandle(child_out);
  if (!ok) return false;
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  pid_ = static_cast<int32_t>(pi.dwProcessId);
  key_ = vplat::process_key_of(pid_);
  return true;
}

inline bool Child::write_line(const std::string& s) {
  const std::string l = s + "\n";
  DWORD n = 0;
  return in_ != nullptr &&
         WriteFile(in_, l.data(), static_cast<DWORD>(l.size()), &n, nullptr) != 0 && n == l.size();
}

inline bool Child::read_line(std::string& line, int ms) {
  line.clear();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (out_ != nullptr) {
    // Anonymous pipes have no waits with a time-out: look, then read what
    // is there a byte at a time, so that nothing after the line is taken.
    DWORD ready = 0;
    if (!PeekNamedPipe(out_, nullptr, 0, nullptr, &ready, nullptr)) return false;
    if (ready == 0) {
      if (std::chrono::steady_clock::now() >= end) return false;
      Sleep(1);
      continue;
    }
    char c;
    DWORD n = 0;
    if (!ReadFile(out_, &c, 1, &n, nullptr) || n != 1) return false;
    if (c == '\n') return true;
    if (c != '\r') line.push_back(c);
  }
  return false;
}

inline void Child::close_input() {
  if (in_ != nullptr) CloseHandle(in_);
  in_ = nullptr;
}

inline void Child::close_output() {
  if (out_ != nullptr) CloseHandle(out_);
  out_ = nullptr;
  if (process_ != nullptr) CloseHandle(process_);
  process_ = nullptr;
}

inline std::optional<int> Child::wait(int ms) {
  if (code_ || process_ == nullptr) return code_;
  if (WaitForSingleObject(process_, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  code_ = static_cast<int>(code);
  return code_;
}

inline void Child::kill() {
  if (process_ == nullptr || code_) return;
  TerminateProcess(process_, kKilled);
  wait(10000);
}

inline std::string own_program() {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  const int len =
      WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), s.data(), len, nullptr, nullptr);
  return s;
}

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

#else  // POSIX

inline bool Child::start(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const std::string& x : env) replaced |= name_of(x) == name_of(entry);
    if (!replaced) env_store.push_back(entry);
  }
  env_store.insert(env_store.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_store) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  if (rc != 0) {
    close_input();
    close_output();
    return false;
  }
  pid_ = pid;
  key_ = vplat::process_key_of(pid_);
  return true;
}

inline bool Child::write_line(const std::string& s) {
  if (in_ < 0) return false;
  const std::string l = s + "\n";
  // A child that is gone must fail the write, not raise SIGPIPE in the test:
  // blocked for this thread, and one that came consumed.
  sigset_t pipe_sig, old;
  sigemptyset(&pipe_sig);
  sigaddset(&pipe_sig, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_sig, &old);
  const bool ok = ::write(in_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  if (!ok && errno == EPIPE) {
    const timespec now{0, 0};
    sigtimedwait(&pipe_sig, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

inline bool Child::read_line(std::string& line, int ms) {
  line.clear();
  return out_ >= 0 && vtest::read_line(out_, ms, line);
}

inline void Child::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

inline void Child::close_output() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);  // dead by now: frees its pid
  pid_ = -1;
}

inline std::optional<int> Child::wait(int ms) {
  if (code_ || pid_ <= 0) return code_;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // Not reaped (WNOWAIT): the pid stays its own until the Child is gone.
    siginfo_t si{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) != 0)
      return std::nullopt;
    if (si.si_pid == pid_) {
      code_ = si.si_code == CLD_EXITED ? si.si_status : 128 + si.si_status;
      return code_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

inline void Child::kill() {
  if (pid_ <= 0 || code_) return;
  ::kill(pid_, SIGKILL);
  wait(10000);
}

inline std::string own_program() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

inline void tell_ready() { (void)!::write(1, "ready\n", 6); }

inline void wait_for_line() {
  char c;
  while (::read(0, &c, 1) == 1 && c != '\n') {
  }
}

#endif

}  // namespace vtest
