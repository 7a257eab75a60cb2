// vantrel view: a local page with the live scope and the test panel of one
// board, served on the loopback interface to whoever holds the address's
// token.
#pragma once

#include <cstdint>
#include <string>

#include "commands.h"

namespace tool {

struct ViewArgs {
  std::string channels = "0-3";
  int64_t rate = 1000;  // per channel
  int64_t port = 0;     // 0: a free one
  bool open = false;    // start the user's browser on the address
  bool start = true;    // acquire from the start
  std::string record_dir = ".";
};
int cmd_view(const Common& c, const ViewArgs& a);

}  // namespace tool
