// What Windows adds to the keyboard, the message queues and the threads:
// the asynchronous key state, the thread's window message queue, Ctrl-C of
// the console as a key, thread ids and priorities.
#include <atomic>

#include "win32_internal.h"

namespace vplat {
namespace {

std::atomic<bool> g_interrupt_taken{false};  // an InterruptAsKey is alive
std::atomic<bool> g_interrupted{false};      // a Ctrl-C arrived while it was
std::atomic<int> g_interrupt_key{0};

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT) return FALSE;
  key_press(g_interrupt_key.load() == 0 ? Key::F10 : Key::Escape);
  g_interrupted.store(true);
  return TRUE;
}

}  // namespace

InterruptAsKey::InterruptAsKey(Key k) : key_(k) {
  if (g_interrupt_taken.exchange(true)) return;
  g_interrupt_key.store(k == Key::F10 ? 0 : 1);
  g_interrupted.store(false);
  if (!SetConsoleCtrlHandler(on_console_event, TRUE)) {
    g_interrupt_taken.store(false);
    return;
  }
  active_ = true;
}

InterruptAsKey::~InterruptAsKey() {
  if (!active_) return;
  SetConsoleCtrlHandler(on_console_event, FALSE);
  // Nobody read the press: the Ctrl-C is the host's after all.
  const bool unread = g_interrupted.exchange(false) && vplat_impl::take_press(key_);
  g_interrupt_taken.store(false);
  if (unread) GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
}

}  // namespace vplat

namespace vplat_impl {

uint64_t os_thread_id() { return GetCurrentThreadId(); }

bool os_set_thread_priority(uint64_t os_tid, vplat::Priority p) {
  int level = THREAD_PRIORITY_NORMAL;
  if (p == vplat::Priority::AboveNormal) level = THREAD_PRIORITY_ABOVE_NORMAL;
  if (p == vplat::Priority::Highest) level = THREAD_PRIORITY_HIGHEST;
  // THREAD_SET_INFORMATION: Wine refuses the level with the limited right.
  HANDLE t = OpenThread(THREAD_SET_INFORMATION, FALSE, static_cast<DWORD>(os_tid));
  if (t == nullptr) return false;
  const bool ok = SetThreadPriority(t, level) != 0;
  CloseHandle(t);
  return ok;
}

// Bit 15: down now; bit 0: pressed since the last call (of any thread).
bool os_key_query(vplat::Key k) {
  return (GetAsyncKeyState(k == vplat::Key::F10 ? VK_F10 : VK_ESCAPE) & 0x8001) != 0;
}

bool os_pump_one() {
  MSG m;
  if (!PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) return false;
  TranslateMessage(&m);
  DispatchMessageA(&m);
  return true;
}

}  // namespace vplat_impl
