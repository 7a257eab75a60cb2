// Keeps Wine's desktop process alive while the tests run. The first program
// of a prefix that needs a message queue makes Wine start that process, which
// then inherits the program's output: CTest, waiting for the pipe to close,
// would wait for it too. Started detached before the tests, this program
// makes the desktop and holds it until told to end.
//   serve: make the desktop, then wait for "end" (an hour at most)
//   ready: wait until a server has made it (without touching it itself)
//   end:   tell the server to end
#include <windows.h>

#include <cstring>

namespace {
const char* const kEvent = "Local\\vantrel-test-desktop-keeper";
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (std::strcmp(argv[1], "serve") == 0) {
    // Loaded here only: "ready" and "end" must not start the desktop themselves.
    HMODULE user32 = LoadLibraryA("user32.dll");
    using DesktopFn = HWND(WINAPI*)();
    auto desktop = user32 == nullptr ? nullptr
                                     : reinterpret_cast<DesktopFn>(reinterpret_cast<void*>(
                                           GetProcAddress(user32, "GetDesktopWindow")));
    if (desktop == nullptr || desktop() == nullptr) return 1;
    HANDLE end = CreateEventA(nullptr, TRUE, FALSE, kEvent);
    if (end == nullptr) return 1;
    WaitForSingleObject(end, 3600 * 1000);
    return 0;
  }
  if (std::strcmp(argv[1], "ready") == 0) {
    for (int i = 0; i < 600; ++i) {
      HANDLE e = OpenEventA(SYNCHRONIZE, FALSE, kEvent);
      if (e != nullptr) {
        CloseHandle(e);
        return 0;
      }
      Sleep(100);
    }
    return 1;
  }
  if (std::strcmp(argv[1], "end") == 0) {
    HANDLE e = OpenEventA(EVENT_MODIFY_STATE, FALSE, kEvent);
    if (e == nullptr) return 0;
    SetEvent(e);
    CloseHandle(e);
    return 0;
  }
  return 2;
}
