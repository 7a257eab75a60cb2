// Prints the udev rules of the built-in board table (the build installs them).
#include <cstdio>

#include <vantrel/usbkit_boards.h>

int main() {
  std::fputs(usbkit::boards::udev_rules(usbkit::boards::builtin()).c_str(), stdout);
  return 0;
}
