// Where the simulator's boards live: the platform decides the folder.
#include <string>

#include <vantrel/platform/platform.h>
#include <vantrel/usbkit_wire.h>

namespace usbkit::wire {

std::string runtime_dir() { return vplat::runtime_dir(); }

std::string board_root() {
  std::string rt = runtime_dir();
  return rt.empty() ? rt : rt + "/usb";
}

}  // namespace usbkit::wire
