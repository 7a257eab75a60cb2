// The eleven Scilab functions over libvantrel's board calls, and the table
// that registers them.
#include <cstdlib>
#include <cwchar>

#include <vantrel/platform/platform.h>

#include "gw_text.h"
#include "vantrel/vantrel.h"
#include "vantrel/vantrel_gw.h"

extern "C" {
#include "c_gateway_prototype.h"
#include "addfunction.h"
}

namespace {

using vgw::kBoardNumberMessage;
using vgw::kChannelNumberMessage;

constexpr const char* kFrequencyMessage =
    "%s: Invalid value for input argument #%d: An _positive_ integer expected for a frequence in "
    "hz.\n";

// Gains 1, 2, 4, 8 are the codes 0 to 3; -1 for any other gain.
int gain_code(int gain) {
  // Only exact matches count: 0 or 3 gives -1, which callers must refuse before the board call.
  switch (gain) {
    case 1:
      return 0;
    case 2:
      return 1;
    case 4:
      return 2;
    case 8:
      return 3;
    default:
      return -1;
  }
}

// Binds the context and checks the argument counts; false once Scilab has
// refused them. Scilab 6 counts 0 outputs for a call without assignment
// (the result becomes ans), so "exactly one result" is "at most one".
bool begin(char* fname, void* ctx, int inputs, bool one_output) {
  // Must come before any getter or pusher, since they all work on the context stored here;
  // otherwise they would use the one of an earlier call.
  vantrel_gw_bind_context(ctx, fname);
  // Minimum and maximum are the same, so the count has to match exactly.
  if (!checkInputArgument(ctx, inputs, inputs)) return false;
  return !one_output || checkOutputArgument(ctx, 0, 1);
}

// 1 when the board call succeeded; otherwise raises the board error.
int board_ok(const char* fname, int status) {
  // Only 0 is success. A negative driver warning such as -35 is raised as an error too, and the
  // caller then pushes no result.
  if (status == 0) return 1;
  vgw::raise("%s: Internal Board error : %s.\n", fname, vtl_get_Error_String(status));
  return 0;
}

// The board half of GetCheck__Numbers__Boards_Channel, for the scans, whose second argument is a
// channel count or a frequency instead of a channel number.
int get_board(char* fname, SciErr* err, int* board) {
  if (!Get_Arg_As_Integer(fname, err, 1, board)) return 0;
  if (*board < 0 || *board > 65535) {
    vgw::raise(kBoardNumberMessage, fname, 1);
    return 0;
  }
  return 1;
}

// Only negative values stop here; 0 goes on to the board call.
int get_frequency(char* fname, SciErr* err, int position, int* frequency) {
  if (!Get_Arg_As_Integer(fname, err, position, frequency)) return 0;
  if (*frequency < 0) {
    vgw::raise(kFrequencyMessage, fname, position);
    return 0;
  }
  return 1;
}

// A blocking scan holds Scilab's interpreter thread for its whole length, so
// Scilab's own interrupt could only act once it is over. Meanwhile Ctrl-C is
// the driver's F10: the scan stops at its next block with -3. Scilab's
// handling is back afterwards, and gets any interrupt the driver did not read.
template <typename Call>
int interruptible(Call call) {
  // A named object, so that it lives until call() has returned; a temporary would be gone before
  // the scan starts.
  vplat::InterruptAsKey f10(vplat::Key::F10);
  return call();
}

// Owns a malloc'ed array, so every path releases it exactly once.
template <typename T>
struct Owned {
  // Null until filled. free ignores null, so an early return before the allocation needs no
  // special case.
  T* p = nullptr;
  ~Owned() { std::free(p); }
};

// Scilab 6 runs stack-API functions itself and calls the library entry per
// name instead of by index; a row's runner hands its function to Scilab's.
using Runner = void (*)(const wchar_t*, OLDGW_FUNC, const wchar_t*);

// `name` is both the key vantrel_gw compares with and the name it registers, so it has to match
// the script's spelling exactly.
struct GatewayRow {
  Runner runner;
  OLDGW_FUNC function;
  const wchar_t* name;
};

// Table order is the order loader.sce registers the names in.
const GatewayRow kTable[] = {
    {addCStackFunction, sci_vtl_AInf, L"vtl_AInf"},
    {addCStackFunction, sci_vtl_AInf_Scan, L"vtl_AInf_Scan"},
    {addCStackFunction, sci_vtl_AOutf, L"vtl_AOutf"},
    {addCStackFunction, sci_vtl_AOutf_Scan, L"vtl_AOutf_Scan"},
    {addCStackFunction, sci_vtl_DIn, L"vtl_DIn"},
    {addCStackFunction, sci_vtl_BIn, L"vtl_BIn"},
    {addCStackFunction, sci_vtl_DOut, L"vtl_DOut"},
    {addCStackFunction, sci_vtl_BOut, L"vtl_BOut"},
    {addCStackFunction, sci_vtl_TestParam, L"vtl_TestParam"},
    {addCStackFunction, sci_vtl_get_Error_String, L"vtl_get_Error_String"},
    {addCStackFunction, sci_vtl_Reinit, L"vtl_Reinit"},
};

}  // namespace

extern "C" {

// A null or unknown name registers nothing and still gives 1.
int vantrel_gw(wchar_t* name) {
  for (const GatewayRow& row : kTable) {
    if (name != nullptr && std::wcscmp(name, row.name) == 0 && row.runner != nullptr) {
      // The last argument repeats this entry's own name, as addinter is given it; renaming the
      // function means changing both.
      row.runner(row.name, row.function, L"vantrel_gw");
    }
  }
  return 1;
}

// Shows the pattern of the functions below: begin(), the arguments in order, the board call, then
// one push. A helper that returns 0 has already reported the failure, so the function just leaves.
// The return value is 0 either way; Scilab learns of a failure from the raised error.
int sci_vtl_AInf(char* fname, void* pvApiCtx) {
  if (!begin(fname, pvApiCtx, 3, true)) return 0;
  SciErr err{};
  int board = 0, channel = 0, gain = 0;
  if (!GetCheck__Numbers__Boards_Channel(fname, &err, &board, &channel)) return 0;
  if (!Get_Arg_As_Integer(fname, &err, 3, &gain)) return 0;
  // Users give the factor, the driver takes the code: gain 4 goes out as 2.
  int code = gain_code(gain);
  if (code < 0) {
    vgw::raise(
        "%s: Gain invalide \"%i\" : doit \xEA"
        "tre parmi [1;2;4;8]\n",
        fname, gain);
    return 0;
  }
  float value = 0.0f;
  if (!board_ok(fname, vtl_AInf(board, channel, code, &value))) return 0;
  sci_stack_return_double(static_cast<double>(value));
  return 0;
}

// Returns a matrix with one row per scan and one column per channel.
int sci_vtl_AInf_Scan(char* fname, void* pvApiCtx) {
  if (!begin(fname, pvApiCtx, 5, false)) return 0;
  SciErr err{};
  int board = 0, channels = 0, gain = 0, frequency = 0, scans = 0;
  if (!get_board(fname, &err, &board)) return 0;
  if (!Get_Arg_As_Integer(fname, &err, 2, &channels)) return 0;
  // This is a count, so it starts at 1, while a channel number may be 0.
  if (channels < 1 || channels > 65535) {
    vgw::raise(kChannelNumberMessage, fname, 2);
    return 0;
  }
  if (!Get_Arg_As_Integer(fname, &err, 3, &gain)) return 0;
  int code = gain_code(gain);
  if (code < 0) {
    vgw::raise(
        "%s: Invalid value for input argument #%d: Invalid Gain \"%i\" : must be among [1;2;4;8]\n",
        fname, 3, gain);
    return 0;
  }
  if (!get_frequency(fname, &err, 4, &frequency)) return 0;
  if (!Get_Arg_As_Integer(fname, &err, 5, &scans)) return 0;
  if (scans < 1 || scans > 65535) {
    vgw::raise(
        "%s: Invalid value for input argument #%d: A not too big _positive_ integer expected for a "
        "quantity of "
        "acquisitions.\n",
        fname, 5);
    return 0;
  }
  // Widened before multiplying: 65535 * 65535 would overflow an int.
  const size_t rows = static_cast<size_t>(scans), columns = static_cast<size_t>(channels);
  Owned<float> scan_order{static_cast<float*>(std::malloc(rows * columns * sizeof(float)))};
  if (scan_order.p == nullptr) {
    vgw::raise("%s: No more memory.\n", fname);
    return 0;
  }
  // vtl_AInf_Scan takes 16 entries, so all are filled with the one code whatever the channel
  // count.
  unsigned short gains[16];
  for (unsigned short& g : gains) g = static_cast<unsigned short>(code);
  // interruptible() has returned by the time board_ok looks at the status, so Scilab's interrupt
  // handling is back before an error is raised. A scan stopped by Ctrl-C ends here as error -3,
  // and its samples are dropped.
  if (!board_ok(fname, interruptible([&] {
                  return vtl_AInf_Scan(board, channels, gains, scan_order.p, frequency, scans);
                })))
    return 0;

  // The driver fills scan after scan; Scilab stores all scans of channel 0 first.
  Owned<float> column_order{static_cast<float*>(std::malloc(rows * columns * sizeof(float)))};
  if (column_order.p == nullptr) {
    vgw::raise("%s: No more memory.\n", fname);
    return 0;
  }
  // With 3 scans of 2 channels, scan 1 of channel 1 moves from index 1 * 2 + 1 = 3 to index 1 * 3
  // + 1 = 4.
  for (size_t s = 0; s < rows; ++s)
    for (size_t k = 0; k < columns; ++k)
      column_order.p[k * rows + s] = scan_order.p[s * columns + k];
  // Copies the values into a Scilab variable, so both buffers can go when the function returns.
  sci_stack_return_matrick_float(column_order.p, channels, scans);
  return 0;
}

int sci_vtl_AOutf(char* fname, void* pvApiCtx) {
  if (!begin(fname, pvApiCtx, 3, true)) return 0;
  SciErr err{};
  int board = 0, channel = 0;
  if (!GetCheck__Numbers__Boards_Channel(fname, &err, &board, &channel)) return 0;
  double value = 0.0;
  // The P_ getter words no error for a wrong type, so the message is raised here.
  if (!P_Get_Arg_As_Double(fname, &err, 3, &value)) {
    vgw::raise("%s: Wrong size for input argument #%d: real expected.\n", fname, 3);
    return 0;
  }
  if (!board_ok(fname, vtl_AOutf(board, channel, static_cast<float>(value)))) return 0;
  // Stands for success. A failed call has raised an error and never gets here.
  sci_stack_return_int(1);
  return 0;
}

// Plays a matrix with one column per channel and one row per point.
int sci_vtl_AOutf_Scan(char* fname, void* pvApiCtx) {
  if (!begin(fname, pvApiCtx, 3, false)) return 0;
  SciErr err{};
  int board = 0, frequency = 0;
  if (!get_board(fname, &err, &board)) return 0;
  if (!get_frequency(fname, &err, 2, &frequency)) return 0;
  // Declared ahead of the getter, so the copy it allocates is freed on each return below.
  Owned<float> column_order;
  int channels = 0, points = 0;
  if (!Get_Arg_As_MatrixOfFloat(fname, &err, 3, &column_order.p, &channels, &points)) return 0;
  // The getter accepts an empty matrix; its 0 columns are refused here, before any buffer is sized
  // from them.
  if (channels < 1 || channels > 65534) {
    vgw::raise(
        "%s: Wrong matrix width for input argument #%d: Number of channel must be a not too big "
        "_positive_ "
        "integer.\n",
        fname, 3);
    return 0;
  }
  if (points < 1 || points > 65534) {
    vgw::raise(
        "%s: Wrong matrix height for input argument #%d: Number of restitutions must be a not too "
        "big _positive_ "
        "integer.\n",
        fname, 3);
    return 0;
  }
  // Scilab gives all points of channel 0 first; the driver takes point after point.
  const size_t rows = static_cast<size_t>(points), columns = static_cast<size_t>(channels);
  // A second buffer, because the reordering reads and writes different positions and cannot
  // overwrite its source.
  Owned<float> point_order{static_cast<float*>(std::malloc(rows * columns * sizeof(float)))};
  if (point_order.p == nullptr) {
    vgw::raise("%s: No more memory.\n", fname);
    return 0;
  }
  // With 3 points of 2 channels, point 1 of channel 0 moves from index 0 * 3 + 1 = 1 to index 1 *
  // 2 + 0 = 2.
  for (size_t p = 0; p < rows; ++p)
    for (size_t c = 0; c < columns; ++c)
      point_order.p[p * columns + c] = column_order.p[c * rows + p];
  // The call blocks until the output ends, so point_order stays valid for as long as the driver
  // reads it.
  if (!board_ok(fname, interruptible([&] {
                  return vtl_AOutf_Scan(board, channels, point_order.p, points, frequency);
                })))
    return 0;
  sci_stack_return_int(1);
  return 0;
}

int sci_vtl_DIn(char* fname, void* pvApiCtx) {
  if (!begin(fname, pvApiCtx, 2, true)) return 0;
  SciErr err{};
  int board = 0, port = 0;
  // The port is checked as a channel number would be, so a bad port gets the channel message.
  if (!GetCheck__Numbers__Boards_Channel(fname, &err, &board, &port)) return 0;
  int value = 0;
  if (!board_ok(fname, vtl_DIn(board, port, &value))) return 0;
  // The pusher keeps 16 bits and shows them signed: a port reading 65535 comes out as -1.
  sci_stack_return_int(value);
  return 0;
}

int sci_vtl_BIn(char* fname, void* pvApiCtx) {
  if (!begin(fname, pvApiCtx, 3, true)) return 0;
  SciErr err{};
  int board = 0, port = 0, line = 0;
  if (!GetCheck__Numbers__Boards_Channel(fname, &err, &board, &port)) return 0;
  // Only checked to be a whole number; its range is left to vtl_BIn and comes back as a status.
  if (!Get_Arg_As_Integer(fname, &err, 3, &line)) return 0;
  int value = 0;
  if (!board_ok(fname, vtl_BIn(board, port, line, &value))) return 0;
  sci_stack_return_int(value);
  return 0;
}

// The value is passed on as given. vtl_DOut does the inversion, a 1 bit driving its line to 0, so
// a second one here would cancel it.
int sci_vtl_DOut(char* fname, void* pvApiCtx) {
  if (!begin(fname, pvApiCtx, 3, true)) return 0;
  SciErr err{};
  int board = 0, port = 0, value = 0;
  if (!GetCheck__Numbers__Boards_Channel(fname, &err, &board, &port)) return 0;
  if (!Get_Arg_As_Integer(fname, &err, 3, &value)) return 0;
  if (!board_ok(fname, vtl_DOut(board, port, value))) return 0;
  sci_stack_return_int(1);
  return 0;
}

// Level 0 drives the line to 1 and any other level to 0, as vtl_BOut defines it. The 1 pushed at
// the end means success, not the level.
int sci_vtl_BOut(char* fname, void* pvApiCtx) {
  if (!begin(fname, pvApiCtx, 4, true)) return 0;
  SciErr err{};
  int board = 0, port = 0, line = 0, level = 0;
  if (!GetCheck__Numbers__Boards_Channel(fname, &err, &board, &port)) return 0;
  if (!Get_Arg_As_Integer(fname, &err, 3, &line)) return 0;
  if (!Get_Arg_As_Integer(fname, &err, 4, &level)) return 0;
  if (!board_ok(fname, vtl_BOut(board, port, line, level))) return 0;
  sci_stack_return_int(1);
  return 0;
}

// Scripts must compare the result with 0, which means the parameter is good; a number beyond the
// board's count gives 5.
int sci_vtl_TestParam(char* fname, void* pvApiCtx) {
  if (!begin(fname, pvApiCtx, 3, true)) return 0;
  SciErr err{};
  int board = 0, number = 0, kind = 0;
  if (!GetCheck__Numbers__Boards_Channel(fname, &err, &board, &number)) return 0;
  if (!Get_Arg_As_Integer(fname, &err, 3, &kind)) return 0;
  // The status is the answer here, not an error.
  sci_stack_return_int(vtl_TestParam(board, number, kind));
  return 0;
}

// Any whole number is accepted, negative ones included. The pusher converts the Latin-1 text to
// UTF-8.
int sci_vtl_get_Error_String(char* fname, void* pvApiCtx) {
  if (!begin(fname, pvApiCtx, 1, true)) return 0;
  SciErr err{};
  int code = 0;
  if (!Get_Arg_As_Integer(fname, &err, 1, &code)) return 0;
  sci_stack_return_string(vtl_get_Error_String(code));
  return 0;
}

// Drops the bound library and binds again, after which the next board call resets the boards once
// more. A failed binding is printed and answered with 0 instead of raised, so scripts have to test
// the result.
int sci_vtl_Reinit(char* fname, void* pvApiCtx) {
  if (!begin(fname, pvApiCtx, 0, true)) return 0;
  vgw::print("Reinitialising Vantrel's boards...\n");
  int n = vtl_Reinit();
  if (n < 0) {
    // vtl_Reinit returns the binding status negated, so the sign is turned back: -101 looks up the
    // text of 101.
    vgw::print("FAILED to Reinitialising Vantrel's boards : %s\n", vtl_get_Error_String(-n));
    sci_stack_return_double(0.0);
  } else {
    vgw::print("... %i boards found in the system\n", n);
    sci_stack_return_double(1.0);
  }
  return 0;
}

}  // extern "C"
