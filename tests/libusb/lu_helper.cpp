// A second process on an emulated board: loads a driver library (the libusb
// backend, through the parent's umockdev test bed), takes the per-call lock
// and runs `count` single conversions of channel 0 of board 0.
//   lu_helper <library> <boardType> <count>
// Prints "<failures> <last code>".
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  void* lib = dlopen(argv[1], RTLD_NOW);
  if (lib == nullptr) {
    std::printf("! %s\n", dlerror());
    return 2;
  }
  using U = uint16_t;
  auto lock = reinterpret_cast<int16_t (*)(uint8_t)>(dlsym(lib, "Set_Verrouillage_Type"));
  auto ain = reinterpret_cast<int16_t (*)(U*, U, U, U, U, U, U)>(dlsym(lib, "Ain"));
  if (lock == nullptr || ain == nullptr) return 2;
  lock(1);
  const U type = static_cast<U>(std::atoi(argv[2]));
  int failures = 0;
  U code = 0;
  for (int i = 0; i < std::atoi(argv[3]); ++i) {
    const int16_t s = ain(&code, 0, 0, 0, 0, type, 0);
    if (s != 0) {
      ++failures;
      std::fprintf(stderr, "Ain: %d\n", s);
    }
  }
  std::printf("%d %u\n", failures, code);
  dlclose(lib);
  return 0;
}
