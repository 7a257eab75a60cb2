// Texts of the events an application may be told of, in the single-byte
// Latin-1 form the users' programs expect (\xE9 is e acute).
#include <vantrel/common/events.h>

#include <array>

namespace vtl {
namespace {

constexpr std::array<EventEntry, 8> kEventTable{{
    {1,
     "D\xE9"
     "part d'un d\xE9"
     "clencheur"},
    {2,
     "Arr\xEA"
     "t d'un d\xE9"
     "clenchemeur"},
    {300,
     "Apparition d'un Elt dans le r\xE9"
     "seau"},
    {301,
     "Disparition d'un Elt du r\xE9"
     "seau"},
    {304,
     "R\xE9"
     "ception d'un \xE9"
     "chantillon venant d'un \xE9"
     "l\xE9"
     "ment du r\xE9"
     "seau"},
    {310,
     "La batterie d'un \xE9"
     "l\xE9"
     "ment du r\xE9"
     "seau est sur sa fin"},
    {320,
     "Reveil d'un Elt dans le r\xE9"
     "seau"},
    {321,
     "Endormissement d'un Elt du r\xE9"
     "seau"},
}};

}  // namespace

const char* event_text(int32_t code) {
  for (const EventEntry& e : kEventTable)
    if (e.code == code) return e.text;
  return "";
}

std::span<const EventEntry> event_table() { return kEventTable; }

}  // namespace vtl
