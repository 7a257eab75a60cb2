// What the core needs from the acquisition engine (DllUsb/acq).
#pragma once
#include "core.h"

namespace drv {
// Running check: ends a finished thread's state (ring reset) and answers.
bool acq_running(BoardContext& ctx);
// The running thread, or null (for the guard's resynchronisation).
vplat::Thread* acq_thread(BoardContext& ctx);
// Forced end: the thread returns (its transfers aborted), exit code 260,
// the board guard it held released, ring reset.
void acq_force_end(BoardContext& ctx, uint16_t board);
// At open: last status 0, flags 0, scan and stop locks anew, ring cleared,
// requested ring size 65535.
void acq_prepare(BoardContext& ctx);
// At detach: free the transfer storage.
void acq_free_storage(BoardContext& ctx);
}  // namespace drv
