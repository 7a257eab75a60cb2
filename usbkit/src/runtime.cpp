// Where the simulator's boards live. The platform layer owns the rule; the
// fallback below (same rule) only serves builds made before it exists.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <vantrel/usbkit_wire.h>

#ifdef VANTREL_HAVE_PLATFORM
#include <vantrel/platform/platform.h>
#endif

namespace usbkit::wire {

std::string runtime_dir() {
#ifdef VANTREL_HAVE_PLATFORM
  return vplat::runtime_dir();
#else
  const char* ns = std::getenv("VANTREL_NAMESPACE");
  std::string suffix = (ns != nullptr && *ns != '\0') ? std::string("-") + ns : std::string();
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = (xdg != nullptr && *xdg != '\0')
                        ? std::string(xdg) + "/vantrel" + suffix
                        : "/tmp/vantrel-" + std::to_string(::getuid()) + suffix;
  ::mkdir(dir.c_str(), 0700);
  return dir;
#endif
}

std::string board_root() { return runtime_dir() + "/usb"; }

}  // namespace usbkit::wire
