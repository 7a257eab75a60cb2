// Load and unload of the DLL. Unlike a Linux library a DLL can refuse its
// load: a failed attach makes LoadLibrary fail.
#include <windows.h>

#include "core.h"

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  try {
    if (reason == DLL_PROCESS_ATTACH) return drv::process_attach() == drv::kOk ? TRUE : FALSE;
    // At process end (reserved not null) the other threads are gone, maybe
    // holding locks: the system closes the handles, and the other processes
    // forget this one as they forget a killed one.
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) drv::process_detach();
  } catch (...) {
    return reason == DLL_PROCESS_ATTACH ? FALSE : TRUE;
  }
  return TRUE;
}
