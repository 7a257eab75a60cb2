// A backend without devices: every list is empty, every open fails.
#include "backend.h"

namespace usbkit::backend {
namespace {
std::vector<std::string> null_list(const Guid&) { return {}; }
Handle null_open_path(std::string_view) { return kInvalidHandle; }
Handle null_open_sibling(Handle) { return kInvalidHandle; }
std::string null_path_of(Handle) { return {}; }
void null_close(Handle) {}
bool null_submit(Handle, const Submission&) { return false; }
// Broken rather than Timeout: a caller such as Channel::await then ends its requests at once
// instead of waiting out its limit.
ReapResult null_reap(Handle, uint32_t, Reaped*) { return ReapResult::Broken; }
}  // namespace

const Ops& null_ops() {
  // The initialiser is positional, so entries follow the field order of Ops. The forget hook is
  // null, which Channel::forget checks before calling.
  static const Ops ops{"null",       null_list,  null_open_path, null_open_sibling,
                       null_path_of, null_close, null_submit,    null_reap,
                       nullptr,      nullptr,    nullptr,        nullptr};
  return ops;
}

}  // namespace usbkit::backend
