// A stand-in driver library for the binding tests. Built several times with
// FAKE_* definitions that leave exports out or rename them; every call is
// appended to the file named by FAKE_LOG, so the log survives an unload.
// Boards per board type: FAKE_BOARDS_<type> (default 0).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <vantrel/driver.h>

#include "driver_file.h"
#include "library.h"

#define FAKE_API VTEST_EXPORT

namespace {

// The file is opened in append mode and closed again for each line, so several fakes loaded side
// by side write into one log in call order and nothing stays buffered when a library is unloaded.
// Without FAKE_LOG, or when the file cannot be opened, the line is dropped silently.
void log_line(const std::string& line) {
  const char* path = std::getenv("FAKE_LOG");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// The fold runs left to right and puts a comma before each argument but the first:
// log_call("BOut", 1, 5, 0) gives "BOut(1,5,0)", and no arguments give "BOut()". Tests compare
// these strings, so argument order is part of the contract.
template <class... A>
void log_call(const char* name, A... args) {
  std::string s = name;
  s += '(';
  bool first = true;
  ((s += (first ? "" : ","), s += std::to_string(args), first = false), ...);
  s += ')';
  log_line(s);
}

std::string own_file() {
  const std::string file = vtest::library_file_of(reinterpret_cast<const void*>(&own_file));
  return file.empty() ? "?" : file;
}

// Read afresh at each call, so a test can change a status or board count after the library is
// loaded. Text that is not a number gives 0, not the fallback.
int env_int(const std::string& name, int fallback) {
  const char* v = std::getenv(name.c_str());
  return v ? std::atoi(v) : fallback;
}

// Runs inside dlopen, before any export can be called, so the load line precedes the library's
// calls in the log.
__attribute__((constructor)) void on_load() { log_line("load " + own_file()); }
// Runs when the last handle is closed, or at process exit; a dlclose that leaves another handle
// open logs nothing.
__attribute__((destructor)) void on_unload() { log_line("unload " + own_file()); }

}  // namespace

#if defined(FAKE_REFUSES)
#ifdef _WIN32
// A DLL whose attach fails refuses its load.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  return reason == DLL_PROCESS_ATTACH ? FALSE : TRUE;
}
#else
// A library that cannot load: a symbol nobody defines, bound at dlopen.
extern "C" int fake_symbol_nobody_defines();
static __attribute__((used)) int (*const g_unresolved)() = &fake_symbol_nobody_defines;
#endif
#endif

FAKE_API int fake_marker() { return 1; }  // matches no slot

#if !defined(FAKE_NO_MATCH)

#if !defined(FAKE_NO_NB)
// Get_Nb_Cartes takes no argument, as the drivers' does; the fake tells its
// board type by the file it was loaded from, to answer per type.
static int own_board_type() {
  const std::string file = own_file();
  for (const auto& [name, type] :
       {std::pair{VTL_DRIVER_FILE(pimsa), 91}, std::pair{VTL_DRIVER_FILE(lundra), 512},
        std::pair{VTL_DRIVER_FILE(tavix), 300}, std::pair{VTL_DRIVER_FILE(korvel), 513}})
    if (file == name) return type;
  return 0;
}
FAKE_API int16_t Get_Nb_Cartes() {
  const int type = own_board_type();
  log_call("Get_Nb_Cartes", type);
  return static_cast<int16_t>(env_int("FAKE_BOARDS_" + std::to_string(type), 0));
}
#endif

#if !defined(FAKE_ONLY_NB)

#if !defined(FAKE_NO_RESET)
FAKE_API int16_t Reset_carte(int16_t flags, uint16_t reserved, uint16_t type, uint16_t board) {
  log_call("Reset_carte", flags, reserved, type, board);
  return static_cast<int16_t>(env_int("FAKE_RESET_STATUS", 0));
}
#endif

#if !defined(FAKE_NO_GETCONF)
FAKE_API int16_t Get_Conf(uint8_t* out) {
  log_call("Get_Conf");
  std::memset(out, 0, 514);
  out[28] = 16;  // analog inputs
  out[162] = 2;  // analog outputs
  out[298] = 1;  // digital ports
  return 0;
}
#endif

#if !defined(FAKE_NO_DINIT)
FAKE_API int16_t Dinit(uint16_t port, uint16_t direction, uint16_t r, uint16_t type,
                       uint16_t board) {
  log_call("Dinit", port, direction, r, type, board);
  return static_cast<int16_t>(env_int("FAKE_DINIT_STATUS", 0));
}
#endif

FAKE_API int16_t Din(uint16_t* value, uint16_t port, uint16_t component, uint16_t type,
                     uint16_t board) {
  log_call("Din", port, component, type, board);
  *value = 0xFEDC;
  return 0;
}

FAKE_API int16_t Dout(uint16_t value, uint16_t port, uint16_t component, uint16_t type,
                      uint16_t board) {
  log_call("Dout", value, port, component, type, board);
  return 0;
}

// The level is the parity of the bit number: bit 5 reads 1, bit 4 reads 0. It is stored even when
// FAKE_BIN_STATUS makes the call fail.
FAKE_API int16_t BIn(uint16_t* value, uint16_t bit, uint16_t port, uint16_t component,
                     uint16_t type, uint16_t board) {
  log_call("BIn", bit, port, component, type, board);
  *value = bit & 1u;
  return static_cast<int16_t>(env_int("FAKE_BIN_STATUS", 0));
}

FAKE_API int16_t BOut(uint16_t level, uint16_t bit, uint16_t port, uint16_t component,
                      uint16_t type, uint16_t board) {
  log_call("BOut", level, bit, port, component, type, board);
  return 0;
}

// The Ainf export under the name the variant asks for.
#if defined(FAKE_DECORATED) && defined(_WIN32)
// GCC cannot export a name with "?" from source: fake_decorated.def
// exports this function as "?Aoutf".
#define AOUTF_API extern "C"
#else
#define AOUTF_API FAKE_API
#endif
#if defined(FAKE_DECORATED)
#define AINFSCAN_NAME __asm__("_Ainfscan")
#if defined(_WIN32)
#define AOUTF_NAME __asm__("fake_aoutf")
#elif defined(__clang__)
#define AOUTF_NAME __asm__("?Aoutf")  // clang quotes it for the assembler itself
#else
#define AOUTF_NAME __asm__("\"?Aoutf\"")  // GCC passes it on as it is
#endif
#else
#define AINFSCAN_NAME
#define AOUTF_NAME
#endif

#if !defined(FAKE_NO_AINF) && !defined(FAKE_DECORATED)
FAKE_API int16_t Ainf(float* value, uint16_t channel, uint16_t gain, uint16_t mode,
                      uint16_t reserved, uint16_t type, uint16_t board) {
  log_call("Ainf", channel, gain, mode, reserved, type, board);
  *value = static_cast<float>(channel) + 0.25f * static_cast<float>(gain);
  return static_cast<int16_t>(env_int("FAKE_AINF_STATUS", 0));
}
#endif

#if defined(FAKE_DECORATED)
FAKE_API int16_t fake_ain(uint16_t*, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t,
                          uint16_t) __asm__("_Ain");
FAKE_API int16_t fake_ain(uint16_t*, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t, uint16_t) {
  log_call("Ain");
  return 0;
}
// A C++ maintenance export, mangled as the drivers' are (_Z13USB_ResetPorttt).
#ifdef _WIN32
__declspec(dllexport)
#else
__attribute__((visibility("default")))
#endif
    int16_t USB_ResetPort(uint16_t type, uint16_t board) {
  log_call("USB_ResetPort", type, board);
  return 0;
}
#endif

FAKE_API int16_t Ainfscan(uint16_t column_offset, uint16_t first, uint16_t row_length,
                          uint16_t count, const uint16_t* gains, uint32_t scans,
                          const uint32_t* frequency, uint16_t mode, float* buffer,
                          uint16_t priority, uint16_t type, uint16_t board) AINFSCAN_NAME;
FAKE_API int16_t Ainfscan(uint16_t column_offset, uint16_t first, uint16_t row_length,
                          uint16_t count, const uint16_t* gains, uint32_t scans,
                          const uint32_t* frequency, uint16_t mode, float* buffer,
                          uint16_t priority, uint16_t type, uint16_t board) {
  // Only the first and last gain are logged, so count must be at least 1.
  log_call("Ainfscan", column_offset, first, row_length, count, gains[0], gains[count - 1], scans,
           *frequency, mode, priority, type, board);
  // Samples are numbered consecutively without regard to row_length or column_offset: 3 scans of 2
  // channels fill buffer[0] to buffer[5] with 0 to 5.
  for (uint32_t i = 0; i < scans * count; ++i) buffer[i] = static_cast<float>(i);
  // A driver that writes its rate back, const or not: the loader's caller must not see it.
  *const_cast<uint32_t*>(frequency) = 1;
  return 0;
}

AOUTF_API int16_t Aoutf(float value, uint16_t channel, uint16_t mode, uint16_t reserved,
                        uint16_t type, uint16_t board) AOUTF_NAME;
AOUTF_API int16_t Aoutf(float value, uint16_t channel, uint16_t mode, uint16_t reserved,
                        uint16_t type, uint16_t board) {
  log_call("Aoutf", static_cast<int>(value * 1000), channel, mode, reserved, type, board);
  return 0;
}

FAKE_API int16_t Aoutfscan(uint16_t first_column, uint16_t first_channel, uint16_t row_length,
                           uint16_t count, uint32_t points, const uint32_t* frequency, uint16_t r1,
                           uint16_t mode, uint16_t r2, const float* volts, uint16_t r3,
                           uint16_t type, uint16_t board) {
  // Logging the last sample shows that the whole block arrived: 4 points on 2 channels log
  // volts[7]. Both counts must be nonzero.
  log_call("Aoutfscan", first_column, first_channel, row_length, count, points, *frequency, r1,
           mode, r2, static_cast<int>(volts[points * count - 1] * 1000), r3, type, board);
  *const_cast<uint32_t*>(frequency) = 1;
  return 0;
}

// The three outputs are filled before the status is chosen, so a failing FAKE_INFO_STATUS still
// leaves values behind.
FAKE_API int16_t GetInfo_Reseau(int16_t* links, int16_t* speed, float* rate, uint16_t reserved,
                                uint16_t type, uint16_t board) {
  log_call("GetInfo_Reseau", reserved, type, board);
  *links = 1;
  *speed = 2;
  *rate = 1.0f;
  return static_cast<int16_t>(env_int("FAKE_INFO_STATUS", 0));
}

#endif  // !FAKE_ONLY_NB
#endif  // !FAKE_NO_MATCH
