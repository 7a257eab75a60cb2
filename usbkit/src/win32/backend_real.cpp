// Real boards under Windows will come through WinUSB; until then the real
// board backend finds none and owns no handle, as the null one.
#include "../backend.h"

namespace usbkit::backend {

const Ops& libusb_ops() { return null_ops(); }

}  // namespace usbkit::backend
