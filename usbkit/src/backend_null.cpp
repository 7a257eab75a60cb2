// A backend without devices: every list is empty, every open fails. It
// fills every entry, so it is the model for a new backend's table.
#include "backend.h"

namespace usbkit::backend {
namespace {
bool refuse(Handle, const Submission&) { return false; }

constexpr Ops kNull{
    .list = [](const Guid&) { return std::vector<std::string>(); },
    .open_path = [](std::string_view) { return kInvalidHandle; },
    .open_sibling = [](Handle) { return kInvalidHandle; },
    .path_of = [](Handle) { return std::string(); },
    .close = [](Handle) {},
    .owns = [](Handle) { return false; },
    .info = refuse,
    .transfer = refuse,
    .cancel = refuse,
    .abort = refuse,
    .reset_pipe = refuse,
    .reset_port = refuse,
    .pipe_size = refuse,
    .reap = [](Handle, uint32_t, Reaped*) { return ReapResult::Broken; },
};
}  // namespace

const Ops& null_ops() { return kNull; }

}  // namespace usbkit::backend
