// The backend table: what VANTREL_USB_BACKEND accepts, where a device path
// goes, and which backend the default rule lists with.
#include <cstdlib>
#include <string>

#include <vantrel/usbkit_boards.h>

#include "backend.h"
#include "kit_fixture.h"

namespace {

using usbkit::backend::kBackends;

TEST(BackendTable, EveryEntryIsChosenByItsNameAndServesItsPaths) {
  for (const auto& b : kBackends) {
    const std::string name(b.name);
    SCOPED_TRACE(name);
    const auto c = usbkit::backend::parse_choice(name.c_str());
    EXPECT_EQ(c.forced, &b);
    EXPECT_EQ(c.reason, "VANTREL_USB_BACKEND=" + name);
    EXPECT_EQ(c.warning, "");
    const std::string path = std::string(b.path_prefix) + "1-4.2";
    EXPECT_EQ(usbkit::backend_of_path(path), name);
    // Nothing is forced in this process: the path decides.
    EXPECT_EQ(&usbkit::backend::owner_of_path(path), &b.ops());
  }
}

TEST(BackendTable, RealAndSimulatedPathsGoToTheirBackends) {
  struct Case {
    const char* path;
    const char* backend;
  } cases[] = {
      {"usb:1-4.2", "libusb"},
      {"usb:3-0.7", "libusb"},
      {"/run/user/1000/vantrel-x/usb/{guid}/board0", "sim"},
      {"C:\\users\\me\\vantrel-x\\usb\\{guid}\\board0", "sim"},
      {"usb", "sim"},
      {"", "sim"},
  };
  for (const Case& c : cases) EXPECT_STREQ(usbkit::backend_of_path(c.path), c.backend) << c.path;
}

TEST(BackendTable, UnsetEmptyOrAutoAsksForTheDefaultRule) {
  for (const char* v : {static_cast<const char*>(nullptr), "", "auto"}) {
    const auto c = usbkit::backend::parse_choice(v);
    EXPECT_EQ(c.forced, nullptr) << (v ? v : "unset");
    EXPECT_EQ(c.reason,
              "default rule: the simulator's boards while a simulator serves boards, real boards "
              "otherwise");
    EXPECT_EQ(c.warning, "");
  }
}

TEST(BackendTable, AnUnknownNameIsToldAndTheDefaultRuleUsed) {
  for (const char* v : {"usb", "LIBUSB", "sim ", "winusb", "Auto"}) {
    const auto c = usbkit::backend::parse_choice(v);
    EXPECT_EQ(c.forced, nullptr) << v;
    EXPECT_EQ(c.warning, std::string("vantrel: VANTREL_USB_BACKEND=") + v +
                             " is not libusb, sim or null; using the default rule\n");
    EXPECT_EQ(c.reason, std::string("default rule (VANTREL_USB_BACKEND=") + v + " not understood)");
  }
}

// What the process prints and reports when the variable names no backend:
// the default rule's choice (real boards without a simulator; under Wine
// the simulator of the tests may serve boards).
TEST(BackendTableDeathTest, AnUnknownNameIsToldOnStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process reads the variable
  // Not backend_choice(): the child runs this too, and the kit keeps its
  // first choice.
  const std::string rule = usbkit::boards::simulator_serves() ? "sim" : "libusb";
  EXPECT_EXIT(
      {
        vtest::set_env("VANTREL_USB_BACKEND", "usb");
        const usbkit::BackendChoice c = usbkit::backend_choice();
        std::fprintf(stderr, "[%s] [%s]\n", c.name.c_str(), c.reason.c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "vantrel: VANTREL_USB_BACKEND=usb is not libusb, sim or null; using the default rule\n"
      "\\[" +
          rule + "\\] \\[default rule \\(VANTREL_USB_BACKEND=usb not understood\\)\\]");
}

// The default rule: the simulator's boards while a simulator serves boards
// for this user and namespace, real boards otherwise.
class DefaultRule : public vtest::KitBoards {};

TEST_F(DefaultRule, ListsTheSimulatorsBoardsOnlyWhileItServesSome) {
  ASSERT_EQ(std::getenv("VANTREL_USB_BACKEND"), nullptr) << "the rule is not asked for";
  EXPECT_EQ(usbkit::backend_choice().name, "libusb") << "a simulator without boards";
  const int id = add();
  ASSERT_GE(id, 0);
  EXPECT_EQ(usbkit::backend_choice().name, "sim");
  EXPECT_EQ(usbkit::create_device(guid())->device_count(), 1);
  ASSERT_TRUE(sim->unplug(id));
  EXPECT_EQ(usbkit::backend_choice().name, "libusb") << "its only board unplugged";
  ASSERT_TRUE(sim->replug(id));
  EXPECT_EQ(usbkit::backend_choice().name, "sim");
#ifndef _WIN32  // the simulator of the Windows tests runs for all of them
  sim.reset();
  EXPECT_EQ(usbkit::backend_choice().name, "libusb") << "the simulator has stopped";
#endif
}

}  // namespace
