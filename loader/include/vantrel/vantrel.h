/* libvantrel: binds one board driver library at run time and offers the
 * calls Scilab and scicos use. Integers are 32-bit, values single precision.
 * Every board call returns a status: 0 success, positive error, negative
 * warning (driver statuses arrive sign-extended, -35 stays -35); the codes
 * are named in vantrel/status.h and the text of a status comes from
 * Vtl_GetErrorString. Returned strings are constant and are never freed.
 *
 * Nothing here is locked: use the library from one thread at a time. */
#ifndef VANTREL_VANTREL_H
#define VANTREL_VANTREL_H

#include <stdint.h>

#ifndef VANTREL_API
#if defined(__GNUC__)
#define VANTREL_API __attribute__((visibility("default")))
#else
#define VANTREL_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------ binding */
/* One binding attempt over the board types 91, 512, 300, in that order, in
 * "<folder of libvantrel>/../../thirdParty/<platform>/". 0 when a library
 * with boards is bound; 1 no candidate bound; 101 a library had no usable
 * exports or no Reset_carte; 213 it had no Get_Nb_Cartes (kept, unusable). */
VANTREL_API int P_Init(void);
/* Clears the 66 export slots; when `module` (any non-null handle of the
 * library loaded from `path`) is given, fills them from that library's
 * exports. 1 when at least one export matched a slot, else 0 (also when no
 * library is loaded from `path`). The library is found by its path and not
 * kept: the caller keeps it loaded while its exports are bound. */
VANTREL_API int Vtl_Init_Functions_Pointers(void* module, const char* path);
/* The same over the 7 USB maintenance slots. */
VANTREL_API int Vtl_Init_Functions_Pointers__USB(void* module, const char* path);

/* ------------------------------------------------------------ lookups */
/* Driver library file name of a board type ("tavix.dll"), "NO_DLL" for a
 * type without a library, "" for an unknown type. */
VANTREL_API const char* Vtl_GetCarte_Dll(int boardType);
/* Display name of a board type, "ID de carte INCONNU" when unknown. */
VANTREL_API const char* Vtl_GetCarte_Nom(int boardType);
/* French message of a status code (never null). */
VANTREL_API const char* Vtl_GetErrorString(int code);
/* Latin-1 text of an event code, "" when the code has none. */
VANTREL_API const char* Vtl_GetEventString(int code);
/* Same as Vtl_GetErrorString. */
VANTREL_API const char* vtl_get_Error_String(int code);

/* ------------------------------------------------------------ board calls */
/* The first board call after a binding resets every board once. */
/* One converted analog value of `channel` with gain code `gain` (0..3 for 1, 2, 4, 8). */
VANTREL_API int vtl_AInf(int board, int channel, int gain, float* value);
/* Blocking scan of channels 0..channelCount-1, each with its code of
 * `gains` (16 entries); `buffer` receives scanCount rows of channelCount values. */
VANTREL_API int vtl_AInf_Scan(int board, int channelCount, const uint16_t* gains, float* buffer,
                              int frequency, int scanCount);
VANTREL_API int vtl_AOutf(int board, int channel, float value);
/* Plays pointCount rows of channelCount volts at `frequency` Hz. */
VANTREL_API int vtl_AOutf_Scan(int board, int channelCount, const float* values, int pointCount,
                               int frequency);
/* Port value, zero-extended. */
VANTREL_API int vtl_DIn(int board, int port, int* value);
/* Line value 0 or 1. */
VANTREL_API int vtl_BIn(int board, int port, int line, int* value);
/* Outputs are written inverted: a 1 bit of `value` drives its line to 0.
 * A value above 65535 is refused with 51. */
VANTREL_API int vtl_DOut(int board, int port, int value);
/* Level 0 drives the line to 1, any other level to 0. */
VANTREL_API int vtl_BOut(int board, int port, int line, int level);
/* kind 0: the board answers; 1 analog input, 2 analog output, 3 and 4
 * digital port: 0 when `number` is below the board's count, else 5;
 * any other kind 51. */
VANTREL_API int vtl_TestParam(int board, int number, int kind);
/* Releases the bound library and binds again: the number of boards, or the
 * binding status negated (-1 no board found, -101, -213). */
VANTREL_API int vtl_Reinit(void);

/* ------------------------------------------------------------ scicos blocks */
/* Type-4 computational functions; they act on flag 1 only and report board
 * errors through scicos's Coserror. Declared when scicos_block4.h is in. */
#ifdef __SCICOS_BLOCK4_H__
VANTREL_API void vtl_scicos_AInf(scicos_block* block, int flag);
VANTREL_API void vtl_scicos_BIn(scicos_block* block, int flag);
VANTREL_API void vtl_scicos_AOutf(scicos_block* block, int flag);
VANTREL_API void vtl_scicos_BOut(scicos_block* block, int flag);
#endif

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_VANTREL_H */
