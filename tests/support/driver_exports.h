// The exports of a driver library opened with open_library, bound by the
// names of the interface table; null where the library lacks one.
#pragma once

#include <vantrel/driver.h>

#include "library.h"

namespace vtest {

inline vtl_driver_proc dl_resolve(void* lib, const char* symbol) {
  return reinterpret_cast<vtl_driver_proc>(library_symbol(lib, symbol));
}

inline vtl_driver_exports bind_driver(void* lib) {
  vtl_driver_exports x{};
  if (lib != nullptr) vtl_driver_bind(&x, dl_resolve, lib);
  return x;
}

}  // namespace vtest
