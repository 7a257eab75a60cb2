// The board context owns the acquisition state, whose type lives with the
// acquisition engine; the destructor is defined where that type is complete.
#include "../acq/acq.h"

namespace drv {
BoardContext::BoardContext() = default;
BoardContext::~BoardContext() = default;
}  // namespace drv
