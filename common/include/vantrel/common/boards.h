// Board identity tables: display name and driver library file name of each
// board type of the range. Identical in every driver build and the loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vtl {

struct BoardEntry {
  int32_t type;
  const char* display_name;  // at most 29 characters
  const char* library_name;  // at most 79 characters; kNoLibraryName when none exists
};

inline constexpr const char* kUnknownBoardName = "ID de carte INCONNU";
inline constexpr const char* kNoLibraryName = "NO_DLL";
inline constexpr size_t kDisplayNameMax = 29;
inline constexpr size_t kLibraryNameMax = 79;

// "ID de carte INCONNU" for a type not in the table. Never null.
const char* board_display_name(int32_t type);
// "" for a type not in the table, "NO_DLL" for a known type without library.
const char* board_library_name(int32_t type);
// Every known type, sorted by type.
std::span<const BoardEntry> board_table();

}  // namespace vtl
