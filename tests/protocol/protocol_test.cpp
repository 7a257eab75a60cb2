// The driver and the simulator each keep their own table of the board
// protocol; a value changed (or added) on one side alone shows here, under
// the name of the entry.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "fw_protocol.h"
#include "protocol.h"

namespace {

template <class Entry, size_t N>
std::map<std::string, uint32_t> by_name(const Entry (&table)[N], std::set<std::string>* twice) {
  std::map<std::string, uint32_t> m;
  for (const Entry& e : table)
    if (!m.emplace(std::string(e.name), e.value).second) twice->emplace(e.name);
  return m;
}

TEST(ProtocolTables, EachNameOnceOnEachSide) {
  std::set<std::string> driver_twice, sim_twice;
  (void)by_name(drv::protocol::kTable, &driver_twice);
  (void)by_name(vsim::fw::wire::kTable, &sim_twice);
  EXPECT_TRUE(driver_twice.empty()) << "driver names twice: " << *driver_twice.begin();
  EXPECT_TRUE(sim_twice.empty()) << "simulator names twice: " << *sim_twice.begin();
}

TEST(ProtocolTables, DriverAndSimulatorAgreeEntryByEntry) {
  std::set<std::string> ignored;
  const auto driver = by_name(drv::protocol::kTable, &ignored);
  const auto sim = by_name(vsim::fw::wire::kTable, &ignored);
  for (const auto& [name, value] : driver) {
    const auto it = sim.find(name);
    if (it == sim.end()) {
      ADD_FAILURE() << "\"" << name << "\" is in the driver's table only (" << value << ")";
    } else {
      EXPECT_EQ(value, it->second)
          << "\"" << name << "\": driver " << value << ", simulator " << it->second;
    }
  }
  for (const auto& [name, value] : sim) {
    if (driver.count(name) == 0)
      ADD_FAILURE() << "\"" << name << "\" is in the simulator's table only (" << value << ")";
  }
}

// "command.field", not a command number, a reply length or a general entry.
bool is_parameter(const std::string& name) {
  if (name.find('.') == std::string::npos || name.find("reply") != std::string::npos) return false;
  for (const char* general : {"request.", "endpoint.", "block.", "reply.", "mode."})
    if (name.rfind(general, 0) == 0) return false;
  return true;
}

// Every parameter word lies inside the block: the driver writes it there
// without a check.
TEST(ProtocolTables, ParameterWordsFitTheBlock) {
  for (const auto& e : drv::protocol::kTable) {
    if (is_parameter(std::string(e.name))) {
      EXPECT_LE(e.value + 2, drv::protocol::kBlockBytes) << e.name;
    }
  }
}

}  // namespace
