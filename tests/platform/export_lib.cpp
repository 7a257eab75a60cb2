// A small library with a known export set, built with -fvisibility=hidden
// (on Windows: what is marked for export).
#include <cstdio>

#ifdef _WIN32
#define EXPORT __declspec(dllexport)
#define WEAK
#define NOT_EXPORTED(vis)
#else
#define EXPORT __attribute__((visibility("default")))
#define WEAK __attribute__((weak))
#define NOT_EXPORTED(vis) __attribute__((visibility(vis)))
#endif

extern "C" {

EXPORT int exp_alpha(int x) { return x + 1; }
EXPORT int exp_says(const char* s) { return std::puts(s); }  // puts stays undefined here
EXPORT int exp_table[4] = {1, 2, 3, 4};
EXPORT const char* exp_name = "exports";
EXPORT WEAK int exp_weak() { return 3; }
NOT_EXPORTED("hidden") int exp_hidden() { return 5; }
NOT_EXPORTED("protected") int exp_protected() { return 6; }

// Enough names that the hash chains have several links.
#define EXP_F(n) \
  EXPORT int exp_f##n() { return n; }
// clang-format off
EXP_F(0) EXP_F(1) EXP_F(2) EXP_F(3) EXP_F(4) EXP_F(5) EXP_F(6) EXP_F(7) EXP_F(8) EXP_F(9)
EXP_F(10) EXP_F(11) EXP_F(12) EXP_F(13) EXP_F(14) EXP_F(15) EXP_F(16) EXP_F(17) EXP_F(18)
EXP_F(19) EXP_F(20) EXP_F(21) EXP_F(22) EXP_F(23) EXP_F(24) EXP_F(25) EXP_F(26) EXP_F(27)
EXP_F(28) EXP_F(29) EXP_F(30) EXP_F(31) EXP_F(32) EXP_F(33) EXP_F(34) EXP_F(35) EXP_F(36)
EXP_F(37) EXP_F(38) EXP_F(39)
// clang-format on
}
