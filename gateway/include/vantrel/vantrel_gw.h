// vantrel_gw: the Scilab 6 plug-in over libvantrel.
//
// The marshalling functions read the arguments of the gateway function that
// is running and push its single result. Scilab 6 hands the API context to
// each gateway function instead of keeping a global one, so every gateway
// function of this library binds it first (vantrel_gw_bind_context); another
// plug-in that reuses these exports must do the same at its own entry.
#pragma once

#include "api_scilab.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VANTREL_GW_EXPORT __attribute__((visibility("default")))

// Makes `ctx` (the pvApiCtx Scilab passed to the running gateway function)
// the context of the marshalling functions below, and `fname` the name
// their messages carry when they are not given one.
VANTREL_GW_EXPORT void vantrel_gw_bind_context(void* ctx, const char* fname);

// Getters: 1 on success; 0 after the failure has been reported to Scilab.
VANTREL_GW_EXPORT int P_Get_Arg_As_Double(char* fname, SciErr* err, int position, double* value);
VANTREL_GW_EXPORT int Get_Arg_As_Double(char* fname, SciErr* err, int position, double* value);
VANTREL_GW_EXPORT int Get_Arg_As_Integer(char* fname, SciErr* err, int position, int* value);
// *values is malloc'ed (column by column, as Scilab stores it); the caller frees it.
VANTREL_GW_EXPORT int Get_Arg_As_MatrixOfFloat(char* fname, SciErr* err, int position,
                                               float** values, int* columns, int* rows);
VANTREL_GW_EXPORT int GetCheck__Numbers__Boards_Channel(char* fname, SciErr* err, int* board,
                                                        int* channel);

// Pushers: create the result at position nbInputArgument + 1 as output 1.
VANTREL_GW_EXPORT int sci_stack_return_double(double value);
VANTREL_GW_EXPORT int sci_stack_return_int(int value);
VANTREL_GW_EXPORT int sci_stack_return_string(const char* text);
VANTREL_GW_EXPORT int sci_stack_return_matrick_float(const float* values, int columns, int rows);

// Scilab 6 gateway entry: addinter(lib, "vantrel_gw", names) calls it once
// per name; it registers the table row of that name. Returns 1.
VANTREL_GW_EXPORT int vantrel_gw(wchar_t* name);

// The gateway functions, in table order.
VANTREL_GW_EXPORT int sci_vtl_AInf(char* fname, void* pvApiCtx);
VANTREL_GW_EXPORT int sci_vtl_AInf_Scan(char* fname, void* pvApiCtx);
VANTREL_GW_EXPORT int sci_vtl_AOutf(char* fname, void* pvApiCtx);
VANTREL_GW_EXPORT int sci_vtl_AOutf_Scan(char* fname, void* pvApiCtx);
VANTREL_GW_EXPORT int sci_vtl_DIn(char* fname, void* pvApiCtx);
VANTREL_GW_EXPORT int sci_vtl_BIn(char* fname, void* pvApiCtx);
VANTREL_GW_EXPORT int sci_vtl_DOut(char* fname, void* pvApiCtx);
VANTREL_GW_EXPORT int sci_vtl_BOut(char* fname, void* pvApiCtx);
VANTREL_GW_EXPORT int sci_vtl_TestParam(char* fname, void* pvApiCtx);
VANTREL_GW_EXPORT int sci_vtl_get_Error_String(char* fname, void* pvApiCtx);
VANTREL_GW_EXPORT int sci_vtl_Reinit(char* fname, void* pvApiCtx);

#ifdef __cplusplus
}
#endif
