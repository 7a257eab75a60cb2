// vantrel doctor: what to run when no board shows up.
#pragma once

namespace tool {
// Prints the report (JSON with `json`); `udev_rules` prints the udev rules of
// the current board table instead. Exit status 1 when a bound board cannot
// be used.
int cmd_doctor(bool json, bool udev_rules);
}  // namespace tool
