// Loads one driver library and runs a script of calls, one status line per
// call, so that tests can drive several real processes against one board.
//
//   drv_helper <library> "<cmd>; <cmd>; ..."
//
// Output, flushed per line: "= <cmd> <status> [name=value ...] ms=<duration>".
// Helper commands: sleep <ms>; hold (until stdin closes); wait (for one
// stdin line); ready; load; unload; exit <code> (without unloading);
// deny_getfd, as the first command only, runs before the load: the kernel
// then refuses pidfd_getfd to this process, as Yama's ptrace scope does;
// faults (the calls counted by VANTREL_FAULT so far, per kind);
// grablock [bare] (takes the tavix library lock and records itself as its
// holder, as a process inside the lock does, then keeps it; bare: takes it
// only, as a process stopped before it wrote its key).
#ifndef _WIN32
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <vantrel/platform/platform.h>

#include "driver_exports.h"
#include "state.h"

namespace {
void* g_lib = nullptr;
std::string g_path;

vtl_driver_exports g_x{};  // of g_lib

// The export `name` of the loaded library; a missing one ends the helper.
template <class F>
F checked(F f, const char* name) {
  if (f == nullptr) {
    std::printf("! missing %s\n", name);
    std::fflush(stdout);
    std::exit(3);
  }
  return f;
}
#define CALL(name) checked(g_x.name, #name)

uint16_t arg(const std::vector<std::string>& a, size_t i) {
  return i < a.size() ? static_cast<uint16_t>(std::stol(a[i], nullptr, 0)) : 0;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  return out;
}

// Returns the status line's tail (status and values), or empty for helper commands.
std::string run(const std::vector<std::string>& w) {
  using S = int16_t;
  const std::string& c = w[0];
  std::ostringstream o;
  if (c == "Get_Nb_Cartes") {
    o << CALL(Get_Nb_Cartes)();
  } else if (c == "Set_Verrouillage_Type") {
    o << CALL(Set_Verrouillage_Type)(static_cast<uint8_t>(arg(w, 1)));
  } else if (c == "Target_rev") {
    uint8_t rev = 0xEE;
    S s = CALL(Target_rev)(&rev, arg(w, 1), arg(w, 2));
    o << s << " rev=" << int(rev);
  } else if (c == "Get_last_error") {
    uint16_t v = 0xEEEE;
    S s = CALL(Get_last_error)(&v, arg(w, 1), 0, arg(w, 2), arg(w, 3));
    o << s << " value=" << v;
  } else if (c == "Reset_carte") {
    o << CALL(Reset_carte)(static_cast<S>(arg(w, 1)), 0, arg(w, 2), arg(w, 3));
  } else if (c == "Get_devices") {
    int16_t count = -1, id = -1;
    char path[260] = "?";
    S s = CALL(Get_devices)(&count, path, &id, arg(w, 1), arg(w, 2));
    o << s << " count=" << count << " id=" << id << " path=" << path;
  } else if (c == "Stop_wdg") {
    o << CALL(Stop_wdg)(0, arg(w, 1), arg(w, 2));
  } else if (c == "USB_ResetPort") {
    o << CALL(USB_ResetPort)(arg(w, 1), arg(w, 2));
  } else if (c == "USB_GetUsbLastError") {
    uint32_t st = 0xEEEE;
    S s = CALL(USB_GetUsbLastError)(arg(w, 1), &st, nullptr, arg(w, 2), arg(w, 3));
    o << s << " usb=" << st;
  } else if (c == "Ainscan_buff" || c == "Multiscan_buff") {
    // <count> <type> <board>: count 0 asks for nothing.
    uint32_t count = arg(w, 1);
    std::vector<uint16_t> buffer(count + 1);
    uint16_t ended = 0xEE;
    S s = checked(c == "Ainscan_buff" ? g_x.Ainscan_buff : g_x.Multiscan_buff, c.c_str())(
        buffer.data(), &count, &ended, 0, arg(w, 2), arg(w, 3));
    o << s << " count=" << count;
  } else if (c == "Ainfscan_buff" || c == "Multifscan_buff") {
    // <count> <type> <board>: channel 0 alone at 1000 Hz.
    uint32_t count = arg(w, 1);
    std::vector<float> buffer(count + 1);
    const uint16_t gains[16] = {};
    const uint32_t frequency = 1000;
    uint16_t ended = 0xEE;
    S s = checked(c == "Ainfscan_buff" ? g_x.Ainfscan_buff : g_x.Multifscan_buff, c.c_str())(
        0, 1, gains, buffer.data(), &count, &frequency, &ended, 0, arg(w, 2), arg(w, 3));
    o << s << " count=" << count;
  } else if (c == "Ainscan") {
    // <frequency> <type> <board>: channel 0 in the background, for ever.
    const uint16_t gains[16] = {};
    const uint32_t frequency = arg(w, 1);
    o << CALL(Ainscan)(0, 0, 1, 1, gains, 1u << 30, &frequency, 0x2010, nullptr, 1, arg(w, 2),
                       arg(w, 3));
  } else if (c == "Test_buff") {
    // <null: 1 passes no pointer> <type> <board>
    uint32_t available = 0xEEEE;
    uint16_t ended = 0xEE;
    S s = CALL(Test_buff)(arg(w, 1) != 0 ? nullptr : &available, &ended, 0, arg(w, 2), arg(w, 3));
    o << s << " available=" << available;
  } else if (c == "StopScan") {
    o << CALL(StopScan)(0, arg(w, 1), arg(w, 2));
  } else if (c == "Dinit") {
    o << CALL(Dinit)(arg(w, 1), arg(w, 2), 0, arg(w, 3), arg(w, 4));
  } else if (c == "BIn") {
    // <bit> <port> <type> <board>
    uint16_t v = 0xEEEE;
    S s = CALL(BIn)(&v, arg(w, 1), arg(w, 2), 0, arg(w, 3), arg(w, 4));
    o << s << " value=" << v;
  } else if (c == "Ain") {
    uint16_t v = 0;
    S s = CALL(Ain)(&v, arg(w, 1), arg(w, 2), arg(w, 3), 0, arg(w, 4), arg(w, 5));
    o << s << " value=" << v;
  } else {
    std::printf("! unknown %s\n", c.c_str());
    std::fflush(stdout);
    std::exit(2);
  }
  return o.str();
}

#ifdef _WIN32
// A board connection is never pulled from another process there: the
// driver always opens the board by its path, as this command forces here.
bool deny_getfd() { return true; }
#else
#ifndef SYS_pidfd_getfd
#define SYS_pidfd_getfd 438
#endif
bool deny_getfd() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_getfd, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}
#endif

bool load() {
  std::string why;
  g_lib = vtest::open_library(g_path, &why);
  if (g_lib == nullptr) std::printf("! load %s\n", why.c_str());
  g_x = vtest::bind_driver(g_lib);
  return g_lib != nullptr;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: drv_helper <library> \"<cmd>; ...\"\n");
    return 2;
  }
  g_path = argv[1];
  std::string script = argv[2];
  if (script.rfind("deny_getfd", 0) == 0) {
    if (!deny_getfd()) {
      std::printf("! seccomp\n");
      return 1;
    }
    script.erase(0, std::strlen("deny_getfd"));
  }
  const auto start = std::chrono::steady_clock::now();
  if (!load()) return 1;
  std::printf("= loaded 0 pid=%d ms=%lld\n", static_cast<int>(vplat::current_pid()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
  std::fflush(stdout);
  for (const std::string& raw : split(script, ';')) {
    std::vector<std::string> w;
    for (const std::string& t : split(raw, ' '))
      if (!t.empty()) w.push_back(t);
    if (w.empty()) continue;
    const auto t0 = std::chrono::steady_clock::now();
    std::string tail;
    if (w[0] == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(arg(w, 1)));
      continue;
    } else if (w[0] == "hold") {
      std::string line;
      while (std::getline(std::cin, line)) {
      }
      continue;
    } else if (w[0] == "wait") {
      std::string line;
      std::getline(std::cin, line);
      continue;
    } else if (w[0] == "ready") {
      tail = "0";
    } else if (w[0] == "faults") {
      tail = "0";
      for (int k = 0; k < vplat::kFaultCallKinds; ++k) {
        const auto kind = static_cast<vplat::FaultCall>(k);
        tail += std::string(" ") + vplat::fault_call_name(kind) + "=" +
                std::to_string(vplat::fault_count(kind));
      }
    } else if (w[0] == "unload") {
      tail = vtest::close_library(g_lib) ? "0" : "1";
      g_lib = nullptr;
      g_x = {};
    } else if (w[0] == "load") {
      tail = load() ? "0" : "1";
    } else if (w[0] == "grablock") {
      static std::unique_ptr<vplat::Semaphore> lock;
      static std::unique_ptr<vplat::SharedSection> section;
      lock = vplat::create_named_semaphore(profile::kLibraryLockName, 1, 1);
      section = vplat::attach_shared_section(profile::kLibraryBaseName, sizeof(drv::SharedState));
      const bool ok = lock && section && lock->wait(0) == vplat::WaitResult::Signaled;
      // "grablock bare": stopped between the take and writing its key.
      if (ok && !(w.size() > 1 && w[1] == "bare")) {
        auto* sh = static_cast<drv::SharedState*>(section->data());
        drv::shared_ref(sh->lock_holder).store(vplat::current_process_key());
      }
      tail = ok ? "0" : "1";
    } else if (w[0] == "exit") {
      std::fflush(stdout);
      std::_Exit(arg(w, 1));
    } else {
      tail = run(w);
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    std::printf("= %s %s ms=%lld\n", w[0].c_str(), tail.c_str(), static_cast<long long>(ms));
    std::fflush(stdout);
  }
  return 0;
}
