// Real boards under Windows will come through WinUSB; until then the real
// board backend finds nothing and owns no handle.
#include "../backend.h"

namespace usbkit::backend {
namespace {
std::vector<std::string> none_list(const Guid&) { return {}; }
Handle none_open_path(std::string_view) { return kInvalidHandle; }
Handle none_open_sibling(Handle) { return kInvalidHandle; }
std::string none_path_of(Handle) { return {}; }
void none_close(Handle) {}
bool none_submit(Handle, const Submission&) { return false; }
ReapResult none_reap(Handle, uint32_t, Reaped*) { return ReapResult::Broken; }
bool none_owns(Handle) { return false; }
}  // namespace

const Ops& libusb_ops() {
  static const Ops ops{.name = "winusb (not yet)",
                       .list = none_list,
                       .open_path = none_open_path,
                       .open_sibling = none_open_sibling,
                       .path_of = none_path_of,
                       .close = none_close,
                       .submit = none_submit,
                       .reap = none_reap,
                       .forget = nullptr,
                       .owns = none_owns,
                       .batches = nullptr,
                       .submit_batch = nullptr};
  return ops;
}

}  // namespace usbkit::backend
