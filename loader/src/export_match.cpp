/*
 * Turns an exported symbol into a slot index in two passes, first as plain or decorated text, then
 * as an Itanium-mangled name. Within a pass the lowest matching index wins. Both compare whole
 * names, so Ainfscan does not fill Ainf.
 */
#include "export_match.h"

#include <cstring>

namespace vtl::loader {
namespace {

// Itanium mangling of a function at global scope: _Z<decimal length><name><parameter codes>.
bool mangled_base(const char* name, const char** base, size_t* len) {
  if (name[0] != '_' || name[1] != 'Z') return false;
  size_t n = 0, v = 0;
  const char* p = name + 2;
  while (p[n] >= '0' && p[n] <= '9' && n < 6) v = v * 10 + size_t(p[n++] - '0');
  // For _Z4Ainfv, v is 4 and the rest is Ainfv; refusing a rest shorter than v keeps the later
  // memcmp inside the string.
  if (n == 0 || v == 0 || std::strlen(p + n) < v) return false;
  *base = p + n;
  *len = v;
  return true;
}

}  // namespace

int match_export_name(const char* name, const char* const* names, size_t count) {
  if (name == nullptr || name[0] == '\0') return -1;
  const char* text = (name[0] == '_' || name[0] == '?') ? name + 1 : name;
  const size_t len = std::strlen(text);
  for (size_t i = 0; i < count; ++i) {
    const size_t l = std::strlen(names[i]);
    if (len >= l && std::memcmp(text, names[i], l) == 0 && (text[l] == '\0' || text[l] == '@'))
      return static_cast<int>(i);
  }
  const char* base = nullptr;
  size_t l = 0;
  if (mangled_base(name, &base, &l)) {
    for (size_t i = 0; i < count; ++i)
      if (std::strlen(names[i]) == l && std::memcmp(base, names[i], l) == 0)
        return static_cast<int>(i);
  }
  return -1;
}

}  // namespace vtl::loader
