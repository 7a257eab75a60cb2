// Real boards under Windows will come through WinUSB; until then the real
// board backend is the null one under its own name, and owns no handle.
#include "../backend.h"

namespace usbkit::backend {

const Ops& libusb_ops() {
  static const Ops ops = [] {
    Ops o = null_ops();
    o.name = "winusb (not yet)";
    o.owns = [](Handle) { return false; };
    return o;
  }();
  return ops;
}

}  // namespace usbkit::backend
