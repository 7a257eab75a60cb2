// Load and unload of the library. A Linux library cannot refuse its own load:
// when attach fails the library stays loaded and answers attach_status().
#include "core.h"

namespace {
__attribute__((constructor)) void library_load() {
  try {
    (void)drv::process_attach();  // a failed attach is kept: every call answers it
  } catch (...) {
  }
}

__attribute__((destructor)) void library_unload() {
  try {
    drv::process_detach();
  } catch (...) {
  }
}
}  // namespace
