// Loads a driver library and resets one board with a new enumeration, so
// that every other process resynchronises at its next call.
//   acq_helper <library> <boardType> <boardNumber>
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <vantrel/driver.h>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  void* lib = dlopen(argv[1], RTLD_NOW);
  if (lib == nullptr) {
    std::printf("! %s\n", dlerror());
    return 2;
  }
  auto reset = reinterpret_cast<VTL_DRIVER_FN(Reset_carte)>(dlsym(lib, "Reset_carte"));
  if (reset == nullptr) return 2;
  const int16_t s = reset(0, 0, static_cast<uint16_t>(std::atoi(argv[2])),
                          static_cast<uint16_t>(std::atoi(argv[3])));
  std::printf("%d\n", s);
  dlclose(lib);
  return 0;
}
