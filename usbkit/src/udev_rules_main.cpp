// Prints the udev rules of the built-in board table (the build installs
// them): the seat's, or with a group name the group's.
#include <cstdio>

#include <vantrel/usbkit_boards.h>

int main(int argc, char** argv) {
  const usbkit::boards::Table t = usbkit::boards::builtin();
  const std::string rules =
      argc > 1 ? usbkit::boards::udev_group_rules(t, argv[1]) : usbkit::boards::udev_rules(t);
  std::fputs(rules.c_str(), stdout);
  return 0;
}
