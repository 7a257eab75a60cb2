// The board table: which lines bind a device, which are refused and why.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <vantrel/usbkit_boards.h>

namespace {

using usbkit::boards::Table;

struct LineCase {
  const char* line;
  bool good;
  uint16_t vid, pid;
  int iface;
  const char* profile_or_message;  // the profile, or a part of the message
};

TEST(BoardTable, GoodAndBadLines) {
  const LineCase cases[] = {
      {"04b4:1004 tavix", true, 0x04b4, 0x1004, -1, "tavix"},
      {"  04B4:1004:2\tkorvel   # a comment", true, 0x04b4, 0x1004, 2, "korvel"},
      {"1:2 pimsa", true, 0x0001, 0x0002, -1, "pimsa"},
      {"ffff:ffff:255 lundra", true, 0xffff, 0xffff, 255, "lundra"},
      {"04b4:1004", false, 0, 0, 0, "missing profile"},
      {"04b4 tavix", false, 0, 0, 0, "is not VID:PID"},
      {"zz12:1004 tavix", false, 0, 0, 0, "bad vendor ID 'zz12'"},
      {"04b4:10045 tavix", false, 0, 0, 0, "bad product ID '10045'"},
      {"04b4: tavix", false, 0, 0, 0, "bad product ID ''"},
      {"04b4:1004:256 tavix", false, 0, 0, 0, "bad interface number '256'"},
      {"04b4:1004:x tavix", false, 0, 0, 0, "bad interface number 'x'"},
      {"04b4:1004 tavix.dll", false, 0, 0, 0, "unknown profile 'tavix.dll'"},
      {"04b4:1004 tavix extra", false, 0, 0, 0, "unexpected 'extra'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Table t;
    usbkit::boards::parse(std::string("# header\n\n") + c.line + "\n", "boards.conf", t);
    if (c.good) {
      ASSERT_TRUE(t.problems.empty()) << t.problems[0].text();
      ASSERT_EQ(t.bindings.size(), 1u);
      EXPECT_EQ(t.bindings[0].vid, c.vid);
      EXPECT_EQ(t.bindings[0].pid, c.pid);
      EXPECT_EQ(t.bindings[0].interface, c.iface);
      EXPECT_EQ(t.bindings[0].profile, c.profile_or_message);
      EXPECT_EQ(t.bindings[0].line, 3);
    } else {
      EXPECT_TRUE(t.bindings.empty());
      ASSERT_EQ(t.problems.size(), 1u);
      EXPECT_EQ(t.problems[0].line, 3);
      EXPECT_NE(t.problems[0].text().find("boards.conf:3: "), std::string::npos)
          << t.problems[0].text();
      EXPECT_NE(t.problems[0].message.find(c.profile_or_message), std::string::npos)
          << t.problems[0].message;
    }
  }
}

// A bad line is skipped; the lines after it still count; a later source
// replaces an earlier binding of the same ID.
TEST(BoardTable, SourcesInOrderLaterWins) {
  namespace fs = std::filesystem;
  const fs::path home = fs::temp_directory_path() / ("vantrel-bt-" + std::to_string(::getpid()));
  fs::create_directories(home / "vantrel");
  std::ofstream(home / "vantrel" / "boards.conf")
      << "f055:012c korvel\nnonsense\n1234:5678 lundra\n";
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  ::setenv("VANTREL_BOARDS", "1234:5678 pimsa;bad line here;abcd:0001:1 tavix", 1);
  const Table t = usbkit::boards::load();
  ::unsetenv("VANTREL_BOARDS");
  ::unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(home);

  const auto* sim = usbkit::boards::find(t, 0xf055, 0x012c);
  ASSERT_NE(sim, nullptr);
  EXPECT_EQ(sim->profile, "korvel");  // the user's file over the built-in default
  const auto* env = usbkit::boards::find(t, 0x1234, 0x5678);
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(env->profile, "pimsa");
  EXPECT_EQ(env->source, "$VANTREL_BOARDS");
  ASSERT_NE(usbkit::boards::find(t, 0xabcd, 0x0001, 1), nullptr);
  EXPECT_EQ(usbkit::boards::find(t, 0xabcd, 0x0001, 0), nullptr);  // bound to interface 1 only
  EXPECT_NE(usbkit::boards::find(t, 0xf055, 0x005b), nullptr);     // built-in pimsa kept
  ASSERT_EQ(t.problems.size(), 2u);
  EXPECT_EQ(t.problems[0].line, 2);
  EXPECT_NE(t.problems[0].source.find("boards.conf"), std::string::npos);
  EXPECT_EQ(t.problems[1].source, "$VANTREL_BOARDS");
  EXPECT_EQ(t.problems[1].line, 2);
}

// A VID:PID:IFACE line wins over a VID:PID line of the same IDs, in either
// order; another interface keeps the VID:PID line.
TEST(BoardTable, ABindingOfTheInterfaceWinsOverOneOfTheDevice) {
  struct Case {
    const char* text;
    int interface;
    const char* profile;
  };
  for (const Case c : {Case{"04b4:1004 tavix\n04b4:1004:1 korvel", -1, "korvel"},
                       Case{"04b4:1004:1 korvel\n04b4:1004 tavix", -1, "korvel"},
                       Case{"04b4:1004 tavix\n04b4:1004:1 korvel", 1, "korvel"},
                       Case{"04b4:1004:1 korvel\n04b4:1004 tavix", 0, "tavix"}}) {
    SCOPED_TRACE(std::string(c.text) + " interface " + std::to_string(c.interface));
    Table t;
    usbkit::boards::parse(c.text, "x", t);
    const auto* b = usbkit::boards::find(t, 0x04b4, 0x1004, c.interface);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->profile, c.profile);
  }
}

// udev takes '#' only at the start of a line: a comment after a rule makes
// udev ignore the whole rule.
TEST(BoardTable, UdevRulesGiveTheSeatAndTheGroupEachBoundDevice) {
  Table t = usbkit::boards::builtin();
  usbkit::boards::parse("04b4:1004:1 tavix\n04b4:1004:2 korvel\n", "x", t);
  const std::string seat = usbkit::boards::udev_rules(t);
  const std::string group = usbkit::boards::udev_group_rules(t, "daq");
  const std::string match =
      "ACTION==\"add|change\", SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", "
      "ATTR{idVendor}==\"04b4\", ATTR{idProduct}==\"1004\", MODE=\"0660\", ";
  EXPECT_NE(seat.find("# tavix\n" + match + "TAG+=\"uaccess\"\n"), std::string::npos) << seat;
  EXPECT_NE(group.find("# tavix\n" + match + "GROUP=\"daq\"\n"), std::string::npos) << group;
  EXPECT_EQ(seat.find("GROUP"), std::string::npos);
  EXPECT_EQ(group.find("uaccess\""), std::string::npos);
  for (const std::string& rules : {seat, group}) {
    EXPECT_NE(rules.find("ATTR{idProduct}==\"012c\""), std::string::npos);
    // One rule per device, however many interfaces are bound.
    EXPECT_EQ(rules.find("1004"), rules.rfind("1004"));
    std::istringstream lines(rules);
    for (std::string l; std::getline(lines, l);)
      EXPECT_TRUE(l[0] == '#' || l.find('#') == std::string::npos) << l;
  }
}

}  // namespace
