// Processes do not fork here: nothing is inherited that a child must drop.
#include "vantrel/platform/platform.h"

namespace vplat {

ForkHold::ForkHold() = default;
ForkHold::~ForkHold() = default;
Handle ForkHold::keep(Handle fd) { return fd; }
bool ForkHold::close_kept(Handle fd) { return close_handle(fd); }
Handle keep_for_parent(Handle fd) { return fd; }
bool close_kept(Handle fd) { return close_handle(fd); }
uint64_t fork_generation() { return 0; }

}  // namespace vplat
