// Loads a driver library and resets one board with a new enumeration, so
// that every other process resynchronises at its next call.
//   acq_helper <library> <boardType> <boardNumber>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <vantrel/driver.h>

#include "library.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::string why;
  void* lib = vtest::open_library(argv[1], &why);
  if (lib == nullptr) {
    std::printf("! %s\n", why.c_str());
    return 2;
  }
  auto reset =
      reinterpret_cast<VTL_DRIVER_FN(Reset_carte)>(vtest::library_symbol(lib, "Reset_carte"));
  if (reset == nullptr) return 2;
  const int16_t s = reset(0, 0, static_cast<uint16_t>(std::atoi(argv[2])),
                          static_cast<uint16_t>(std::atoi(argv[3])));
  std::printf("%d\n", s);
  std::fflush(stdout);
  vtest::close_library(lib);
  return 0;
}
