// vantrel status: who holds which board, read from each driver library's
// shared state without loading the library (loading would register us).
#include "tool_util.h"

#include <iostream>

namespace tool {
int cmd_status(bool json) {
  (void)json;
  std::cerr << "vantrel: status is not available yet\n";
  return 1;
}
}  // namespace tool
