// Argument getters and result pushers of the gateway functions.
#include <cstdlib>
#include <limits>

#include "gw_text.h"
#include "vantrel/vantrel_gw.h"

namespace {

// Only Scilab's interpreter thread enters the gateway, one function after
// the other, so the current call's context can live in plain globals.
void* g_ctx = nullptr;
// Borrowed, not copied: the bound name has to stay valid for as long as a pusher may still report
// an error with it.
const char* g_fname = "";

// The first free position after the inputs: with 3 arguments the result goes to 4. Reads the bound
// context, so a bind must come first.
int result_position() { return *getNbInputArgument(g_ctx) + 1; }

// Called once the variable at `position` has been created. The constant 1 lets a pusher return
// this call directly as its success value.
int declare_result(int position) {
  *assignOutputVariable(g_ctx, 1) = position;
  return 1;
}

// The address of the argument, with the error record kept in the caller's.
int* argument_address(SciErr* err, int position) {
  int* address = nullptr;
  *err = getVarAddressFromPosition(g_ctx, position, &address);
  // The failure is printed here, so callers only need to test for null and leave.
  if (err->iErr) {
    printError(err, 0);
    return nullptr;
  }
  return address;
}

}  // namespace

extern "C" {

void vantrel_gw_bind_context(void* ctx, const char* fname) {
  g_ctx = ctx;
  // A null name becomes an empty string, so that %s in a later message has text to print.
  g_fname = fname ? fname : "";
}

// Shared core of the scalar getters. A wrong type or shape returns 0 without a message, because
// each wrapper raises its own wording; *value is written only on success.
int P_Get_Arg_As_Double(char*, SciErr* err, int position, double* value) {
  int* address = argument_address(err, position);
  if (address == nullptr) return 0;
  if (isDoubleType(g_ctx, address)) {
    // getScalarDouble would hand out the real part of a complex scalar.
    if (!isScalar(g_ctx, address) || isVarComplex(g_ctx, address)) return 0;
    double d = 0.0;
    if (getScalarDouble(g_ctx, address, &d) != 0) return 0;
    *value = d;
    return 1;
  }
  // Integer scalars pass through a short, and the double holds every 16-bit value exactly.
  if (isIntegerType(g_ctx, address)) {
    short s = 0;
    if (getScalarInteger16(g_ctx, address, &s) != 0) return 0;
    *value = static_cast<double>(s);
    return 1;
  }
  return 0;
}

int Get_Arg_As_Double(char* fname, SciErr* err, int position, double* value) {
  if (P_Get_Arg_As_Double(fname, err, position, value)) return 1;
  vgw::raise("%s: Wrong size for input argument #%d: real expected.\n", fname, position);
  return 0;
}

int Get_Arg_As_Integer(char* fname, SciErr* err, int position, int* value) {
  double d = 0.0;
  if (!P_Get_Arg_As_Double(fname, err, position, &d)) {
    vgw::raise("%s: Wrong size for input argument #%d: integer expected.\n", fname, position);
    return 0;
  }
  // Out of range and NaN are refused before the conversion, which would be undefined for them.
  constexpr double lowest = static_cast<double>(std::numeric_limits<int>::min());
  // 2147483648, one past the largest int and exact as a double, hence the strict comparison:
  // 2147483647 passes, 2147483648 does not.
  constexpr double beyond = -lowest;
  // The range test is negated so that NaN, which fails both comparisons, is refused too. It must
  // stay left of the ||, which then skips the cast. 2.5 is in range but casts back to 2 and is
  // refused.
  if (!(d >= lowest && d < beyond) || static_cast<double>(static_cast<int>(d)) != d) {
    vgw::raise("%s: Wrong type for input argument #%d: integer expected.\n", fname, position);
    return 0;
  }
  *value = static_cast<int>(d);
  return 1;
}

// Expects the board as argument 1 and the channel as argument 2. The channel is read only after
// the board has passed, so a bad board raises a single error. Zero is accepted for both; 65536 is
// refused.
int GetCheck__Numbers__Boards_Channel(char* fname, SciErr* err, int* board, int* channel) {
  if (!Get_Arg_As_Integer(fname, err, 1, board)) return 0;
  if (*board < 0 || *board > 65535) {
    vgw::raise(vgw::kBoardNumberMessage, fname, 1);
    return 0;
  }
  if (!Get_Arg_As_Integer(fname, err, 2, channel)) return 0;
  if (*channel < 0 || *channel > 65535) {
    vgw::raise(vgw::kChannelNumberMessage, fname, 2);
    return 0;
  }
  return 1;
}

int Get_Arg_As_MatrixOfFloat(char* fname, SciErr* err, int position, float** values, int* columns,
                             int* rows) {
  *values = nullptr;
  int* address = argument_address(err, position);
  if (address == nullptr) return 0;
  int type = 0;
  *err = getVarType(g_ctx, address, &type);
  if (err->iErr) {
    printError(err, 0);
    return 0;
  }
  // Stricter than the scalar getters: integer matrices are refused here.
  if (type != sci_matrix || isVarComplex(g_ctx, address)) {
    vgw::raise("%s: Wrong argument #%d type : matrix of double expected.\n", fname, position);
    return 0;
  }
  int r = 0, c = 0;
  double* data = nullptr;
  *err = getMatrixOfDouble(g_ctx, address, &r, &c, &data);
  if (err->iErr) {
    printError(err, 0);
    return 0;
  }
  // Widened before multiplying, so the product is not computed in int.
  size_t n = static_cast<size_t>(r) * static_cast<size_t>(c);
  // One element at least, so that an empty matrix still yields a pointer the caller frees.
  float* out = static_cast<float*>(std::malloc((n ? n : 1) * sizeof(float)));
  if (out == nullptr) {
    vgw::raise("%s: No more memory.\n", fname);
    return 0;
  }
  // `data` is Scilab's own storage, so it is copied and not freed. The order is kept: in a 2-row
  // matrix, out[2] is the top of the second column.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(data[i]);
  *values = out;
  *columns = c;
  *rows = r;
  return 1;
}

int sci_stack_return_double(double value) {
  int position = result_position();
  createScalarDouble(g_ctx, position, value);
  return declare_result(position);
}

// The result is an int16 scalar, a type P_Get_Arg_As_Double accepts when a script passes it back.
int sci_stack_return_int(int value) {
  int position = result_position();
  // Narrowed to 16 bits on purpose: 40000 shows as -25536.
  createScalarInteger16(g_ctx, position,
                        static_cast<short>(static_cast<unsigned short>(value & 0xFFFF)));
  return declare_result(position);
}

int sci_stack_return_string(const char* text) {
  int position = result_position();
  std::string utf8 = vgw::latin1_to_utf8(text);
  createSingleString(g_ctx, position, utf8.c_str());
  return declare_result(position);
}

// `values` must already be stored column by column, since nothing is transposed. The parameters
// name columns first, while createMatrixOfDouble takes rows first.
int sci_stack_return_matrick_float(const float* values, int columns, int rows) {
  int position = result_position();
  size_t n = static_cast<size_t>(rows) * static_cast<size_t>(columns);
  double* wide = static_cast<double*>(std::malloc((n ? n : 1) * sizeof(double)));
  if (wide == nullptr) {
    vgw::raise("%s: No more memory.\n", g_fname);
    return 0;
  }
  for (size_t i = 0; i < n; ++i) wide[i] = static_cast<double>(values[i]);
  SciErr err = createMatrixOfDouble(g_ctx, position, rows, columns, wide);
  // Scilab has its own copy by now; freeing before the error test covers both ways out.
  std::free(wide);
  if (err.iErr) {
    printError(&err, 0);
    return 0;
  }
  return declare_result(position);
}

}  // extern "C"
