// A second process on an emulated board: loads a driver library (the libusb
// backend, through the parent's umockdev test bed) and runs what the parent
// asks on standard input, one answer line each:
//   lu_helper <library> <boardType> <lockType>
//   nb       -> "<Get_Nb_Cartes>"
//   ain N [P] -> "<ok> <locked> <failed> <last failure status> <last code> <ms>"
//               (N single conversions of channel 0 of board 0, P ms apart;
//               locked: 202)
#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  void* lib = dlopen(argv[1], RTLD_NOW);
  if (lib == nullptr) {
    std::printf("! %s\n", dlerror());
    return 2;
  }
  using U = uint16_t;
  auto lock = reinterpret_cast<int16_t (*)(uint8_t)>(dlsym(lib, "Set_Verrouillage_Type"));
  auto nb = reinterpret_cast<int16_t (*)()>(dlsym(lib, "Get_Nb_Cartes"));
  auto ain = reinterpret_cast<int16_t (*)(U*, U, U, U, U, U, U)>(dlsym(lib, "Ain"));
  if (lock == nullptr || nb == nullptr || ain == nullptr) return 2;
  lock(static_cast<uint8_t>(std::atoi(argv[3])));
  const U type = static_cast<U>(std::atoi(argv[2]));
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    if (std::strncmp(line, "nb", 2) == 0) {
      std::printf("%d\n", nb());
    } else if (std::strncmp(line, "ain ", 4) == 0) {
      char* rest = nullptr;
      const long n = std::strtol(line + 4, &rest, 10);
      const long pause_ms = std::strtol(rest, nullptr, 10);
      int ok = 0, locked = 0, failed = 0, last = 0;
      U code = 0;
      const auto t0 = std::chrono::steady_clock::now();
      for (long i = 0; i < n; ++i) {
        if (i > 0 && pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        const int16_t s = ain(&code, 0, 0, 0, 0, type, 0);
        if (s == 0) {
          ++ok;
        } else {
          ++(s == 202 ? locked : failed);
          if (s != 202) last = s;
        }
      }
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - t0)
                          .count();
      std::printf("%d %d %d %d %u %lld\n", ok, locked, failed, last, code,
                  static_cast<long long>(ms));
    } else {
      break;
    }
  }
  dlclose(lib);
  return 0;
}
