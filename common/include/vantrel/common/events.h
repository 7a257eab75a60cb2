// Texts of event codes (Latin-1, single byte), as the loader reports them.
#pragma once

#include <cstdint>
#include <span>

namespace vtl {

struct EventEntry {
  int32_t code;
  const char* text;
};

// "" for a code without a text. Never null.
const char* event_text(int32_t code);
std::span<const EventEntry> event_table();

}  // namespace vtl
