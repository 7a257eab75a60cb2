// The board's non-volatile memory, kept in one file per board so that it
// survives a restart of the simulator.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vsim::fw {

constexpr uint8_t kPotMiddle = 128;

struct Nvm {
  uint16_t id = 0;
  std::array<uint16_t, 64> user{};
  std::array<std::array<uint16_t, 8>, 128> sensor{};
  // Wiper settings as last stored (instruction 0x2_), restored at power-up.
  std::array<uint8_t, 2> pot{kPotMiddle, kPotMiddle};
  // saved[0] is saved set 0, saved[1] saved set 2; one setting per pot.
  std::array<std::array<uint8_t, 2>, 2> saved{{{kPotMiddle, kPotMiddle}, {kPotMiddle, kPotMiddle}}};
  bool operator==(const Nvm&) const = default;
};

// False (and `out` untouched) when the file is missing or not a memory file.
bool load_nvm(const std::string& path, Nvm& out);
// Writes a temporary file beside `path` and renames it over, so a crash
// leaves the old memory or the new one, never half of each.
bool save_nvm(const std::string& path, const Nvm& nvm);

}  // namespace vsim::fw
