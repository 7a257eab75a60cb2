// Which slot an exported name binds to. Pure, so it can be checked on names
// a linker would not produce.
#pragma once

#include <cstddef>

namespace vtl::loader {

// Index among the first `count` of `names` that `name` fills, or -1.
// Accepted: the plain name; the name after one leading "_" or "?", ending
// there or at an "@" (decorations); and a C++-mangled function
// _Z<length><name>... whose name matches whole.
int match_export_name(const char* name, const char* const* names, size_t count);

}  // namespace vtl::loader
