// vantrel doctor: the backend in use, the USB devices that are or look like
// boards and whether this user may open them (with the fix), the board
// table's problems, the simulator, and what is left in the runtime folder.
#include "doctor.h"

#include <dirent.h>
#include <grp.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>
#include <vantrel/common/profiles.h>
#include <vantrel/platform/platform.h>
#include <vantrel/usbkit.h>
#include <vantrel/usbkit_boards.h>

namespace tool {
namespace {

using json = nlohmann::json;

// Four lowercase hex digits, padded with zeros, so 0x5a gives "005a". A 16-bit value never needs
// more than four, so with the terminator it fits the buffer.
std::string hex4(uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04x", v);
  return b;
}

// Names come in the order readdir gives them, unsorted. A folder that cannot be opened, or does
// not exist, gives the same empty list as one with nothing in it, and names starting with a dot
// are not reported.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') out.emplace_back(e->d_name);
  ::closedir(d);
  return out;
}

// The group that gives the boards to its members on a machine without a
// seat, when this machine has it.
std::string access_group() { return ::getgrnam("plugdev") != nullptr ? "plugdev" : ""; }

// An empty group drops the second half of the advice, so nobody is told to join a group this
// machine does not have.
std::string access_fix(const std::string& group) {
  std::string fix =
      "install the udev rules (vantrel doctor --udev-rules | sudo tee "
      "/etc/udev/rules.d/71-vantrel-local.rules && sudo udevadm control --reload && sudo udevadm "
      "trigger), then unplug and replug the board";
  if (!group.empty())
    fix += "; on a machine without a seat also add yourself to the group " + group +
           " (sudo usermod -aG " + group + " $USER) and log in again";
  return fix;
}

}  // namespace

// The whole report is gathered in `r` first; the JSON and text forms then print the same findings
// and share one exit status.
int cmd_doctor(bool as_json, bool udev_rules) {
  const usbkit::boards::Table table = usbkit::boards::load();
  const std::string group = access_group();
  // Returns before any probing, and `as_json` has no effect here: the advice in access_fix pipes
  // this output straight into a rules file, so nothing but rules may be printed.
  if (udev_rules) {
    std::cout << usbkit::boards::udev_rules(table);
    if (!group.empty()) std::cout << "\n" << usbkit::boards::udev_group_rules(table, group);
    return 0;
  }
  json r;
  const usbkit::BackendChoice choice = usbkit::backend_choice();
  r["backend"] = {{"name", choice.name}, {"reason", choice.reason}};
  r["simulator_running"] = usbkit::boards::simulator_serves();
  // $VANTREL_BOARDS is a source as the files are.
  std::vector<std::string> sources{"built-in"};
  sources.insert(sources.end(), table.files.begin(), table.files.end());
  if (std::getenv("VANTREL_BOARDS") != nullptr) sources.emplace_back("$VANTREL_BOARDS");
  json tbl = {{"files_read", table.files},
              {"sources", sources},
              {"system_file", usbkit::boards::system_file()},
              {"user_file", usbkit::boards::user_file()}};
  // Made an array explicitly: with no problems it dumps as [], where a default json value would
  // dump as null.
  json problems = json::array();
  for (const auto& p : table.problems) problems.push_back(p.text());
  tbl["problems"] = problems;
  tbl["more_problems"] = table.more_problems;
  json bindings = json::array();
  // The interface is added only when it is 0 or more: vendor 0x1234, product 0x00ab and interface
  // 2 give "1234:00ab:2", a negative interface gives "1234:00ab".
  for (const auto& b : table.bindings)
    bindings.push_back(
        {{"id", hex4(b.vid) + ":" + hex4(b.pid) +
                    (b.interface >= 0 ? std::string(":").append(std::to_string(b.interface)) : "")},
         {"profile", b.profile},
         {"source", b.source + ":" + std::to_string(b.line)}});
  tbl["bindings"] = bindings;
  r["board_table"] = tbl;

  std::string err;
  // A survey error is reported, but it neither stops the report nor changes the exit status.
  const auto devices = usbkit::boards::survey(&err);
  if (!err.empty()) r["usb_error"] = err;
  json devs = json::array();
  bool unusable = false;
  for (const auto& d : devices) {
    json j = {{"id", hex4(d.vid) + ":" + hex4(d.pid)},
              {"path", d.path},
              {"node", d.node},
              {"speed", d.speed},
              {"looks_like_board", d.looks_like_board},
              {"usable", d.usable},
              {"kernel_driver", d.kernel_driver}};
    // Null marks a device without a binding; the text report below tests for it before reading the
    // profile as a string.
    j["profile"] = d.profile.empty() ? json(nullptr) : json(d.profile);
    if (!d.problem.empty()) j["problem"] = d.problem;
    // The advice hangs on the word "permission" in the problem text, so rewording that message
    // would silently drop it.
    if (!d.usable && d.problem.find("permission") != std::string::npos)
      j["fix"] = access_fix(group);
    // Runs after the permission check and replaces its fix: an unbound device is told to get a
    // binding first.
    if (d.profile.empty())
      j["fix"] = "bind it in " + usbkit::boards::user_file() + " with a line '" + hex4(d.vid) +
                 ":" + hex4(d.pid) + " <profile>' (profiles: " + vtl::profile_choice(", ") + ")";
    // Only a bound board that cannot be used makes the exit status 1; an unbound lookalike does
    // not.
    if (!d.profile.empty() && !d.usable) unusable = true;
    devs.push_back(j);
  }
  r["usb_devices"] = devs;
  const std::string rt = vplat::runtime_dir();
  r["runtime_folder"] = {{"path", rt}, {"entries", leftovers(rt)}};

  if (as_json) {
    std::cout << r.dump(2) << "\n";
    return unusable ? 1 : 0;
  }
  std::printf("Backend: %s (%s)\n", choice.name.c_str(), choice.reason.c_str());
  std::printf("Simulator: %s\n",
              r["simulator_running"].get<bool>() ? "serving boards" : "not running");
  std::string read = "the built-in defaults";
  // Starts at 1 because entry 0 is "built-in", already worded in `read`.
  for (size_t i = 1; i < sources.size(); ++i) read += ", " + sources[i];
  std::printf("Board table: %zu binding(s) from %s\n", table.bindings.size(), read.c_str());
  for (const auto& p : table.problems)
    std::printf("  problem: %s%s\n", p.text().c_str(), p.line > 0 ? " (line skipped)" : "");
  if (table.more_problems > 0)
    std::printf("  ... and %zu more problems, skipped\n", table.more_problems);
  if (!err.empty()) std::printf("USB: %s\n", err.c_str());
  if (devices.empty())
    std::printf(
        "USB: no device is bound by the board table or looks like a board (vendor class, bulk IN "
        "0x86, bulk OUT 0x02): plug a board in, or bind its VID:PID in %s\n",
        usbkit::boards::user_file().c_str());
  for (const auto& d : devs) {
    // The temporary strings behind these c_str() calls live until the whole printf statement ends,
    // so keep them inside it.
    std::printf(
        "USB %s at %s (%s, %s speed): %s, %s\n", d["id"].get<std::string>().c_str(),
        d["path"].get<std::string>().c_str(), d["node"].get<std::string>().c_str(),
        d["speed"].get<std::string>().c_str(),
        d["profile"].is_null() ? "not bound"
                               : ("profile " + d["profile"].get<std::string>()).c_str(),
        d["usable"].get<bool>() ? "usable" : d.value("problem", std::string("unusable")).c_str());
    if (d["kernel_driver"].get<bool>())
      std::printf(
          "  note: a kernel driver holds the board's interface; the library detaches it while it "
          "uses the board and gives it back after\n");
    if (d.contains("fix")) std::printf("  fix: %s\n", d["fix"].get<std::string>().c_str());
  }
  // Stays empty when nothing was listed, which the last line prints as "empty"; two entries a and
  // b print as "left: a, b". Leftovers do not affect the exit status.
  std::string left;
  for (const auto& e : r["runtime_folder"]["entries"])
    left += (left.empty() ? "" : ", ") + e.get<std::string>();
  std::printf("Runtime folder %s: %s\n", rt.c_str(),
              left.empty() ? "empty" : ("left: " + left).c_str());
  return unusable ? 1 : 0;
}

}  // namespace tool
