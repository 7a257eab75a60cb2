// scicos type-4 computational functions: on the output update (flag 1)
// each moves element 0 of its port 1 through one board call.
#include <cmath>
#include <cstdio>

#include <vantrel/common/status_messages.h>
#include <vantrel/platform/platform.h>
#include <vantrel/vantrel.h>

#include "scicos_block.h"

namespace {

using vtl::scicos::Block;
using vtl::scicos::kOutputUpdate;

using CoserrorFn = void (*)(const char* fmt, ...);

// scicos's error sink, looked up at each report: Scilab loads scicos at its
// first use, usually after libvantrel, so a binding made at our load would
// miss it. Without scicos the message goes to standard error.
void report(int status) {
  const char* message = vtl_get_Error_String(status);
  auto coserror = reinterpret_cast<CoserrorFn>(vplat::process_symbol("Coserror"));
  // The message is text, never a format.
  if (coserror != nullptr) {
    coserror("%s", message);
  } else {
    std::fprintf(stderr, "%s\n", message);
  }
}

// A block described without the integer parameters or the port it needs
// cannot be served; it is told so instead of reading past its arrays.
bool usable(const Block* block, int ipars, bool needs_input) {
  if (block == nullptr || block->ipar == nullptr || block->nipar < ipars) return false;
  if (needs_input) return block->nin >= 1 && block->inptr != nullptr && block->inptr[0] != nullptr;
  return block->nout >= 1 && block->outptr != nullptr && block->outptr[0] != nullptr;
}

double* out0(Block* block) { return static_cast<double*>(block->outptr[0]); }
double in0(const Block* block) { return *static_cast<const double*>(block->inptr[0]); }

}  // namespace

extern "C" {

VANTREL_API void vtl_scicos_AInf(Block* block, int flag) {
  if (flag != kOutputUpdate) return;
  if (!usable(block, 3, false)) return report(vtl::status::kBadParameter);
  float value = 0;
  const int s = vtl_AInf(block->ipar[0], block->ipar[1], block->ipar[2], &value);
  if (s != 0) return report(s);
  out0(block)[0] = value;
}

VANTREL_API void vtl_scicos_BIn(Block* block, int flag) {
  if (flag != kOutputUpdate) return;
  if (!usable(block, 2, false)) return report(vtl::status::kBadParameter);
  int value = 0;
  const int s = vtl_BIn(block->ipar[0], 0, block->ipar[1], &value);
  if (s != 0) return report(s);
  out0(block)[0] = value;
}

VANTREL_API void vtl_scicos_AOutf(Block* block, int flag) {
  if (flag != kOutputUpdate) return;
  if (!usable(block, 2, true)) return report(vtl::status::kBadParameter);
  const int s = vtl_AOutf(block->ipar[0], block->ipar[1], static_cast<float>(in0(block)));
  if (s != 0) report(s);
}

VANTREL_API void vtl_scicos_BOut(Block* block, int flag) {
  if (flag != kOutputUpdate) return;
  if (!usable(block, 2, true)) return report(vtl::status::kBadParameter);
  // Truncation toward zero; only zero or not zero matters to vtl_BOut, so
  // values beyond the int range need no conversion.
  const int level = std::trunc(in0(block)) == 0.0 ? 0 : 1;
  const int s = vtl_BOut(block->ipar[0], 0, block->ipar[1], level);
  if (s != 0) report(s);
}

}  // extern "C"
