// Where the simulator's boards are found under Windows: port files in the
// runtime folder (the simulator writes them there from Linux).
#include <vantrel/platform/platform.h>
#include <vantrel/usbkit_wire.h>

namespace usbkit::wire {

std::string runtime_dir() { return vplat::runtime_dir(); }

std::string board_root() {
  std::string rt = runtime_dir();
  return rt.empty() ? rt : rt + "\\usb";
}

}  // namespace usbkit::wire
