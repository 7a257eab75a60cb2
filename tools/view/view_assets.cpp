// The files are taken in by the assembler at build time (.incbin), as they
// are: the page as written, dygraphs as Debian's libjs-dygraphs ships it
// (MIT licence, kept in its header comment).
#include "view_assets.h"

#ifndef VANTREL_VIEW_PAGE
#error "VANTREL_VIEW_PAGE, VANTREL_DYGRAPH_JS and VANTREL_DYGRAPH_CSS must name the files"
#endif

#define VTL_ASSET(name, file)      \
  asm(".section .rodata\n"         \
      ".balign 16\n"               \
      ".type vantrel_asset_" #name \
      ", @object\n"                \
      "vantrel_asset_" #name       \
      ":\n"                        \
      ".incbin \"" file            \
      "\"\n"                       \
      "vantrel_asset_" #name       \
      "_end:\n"                    \
      ".previous\n");              \
  extern "C" const char vantrel_asset_##name[], vantrel_asset_##name##_end[];

VTL_ASSET(page, VANTREL_VIEW_PAGE)
VTL_ASSET(dygraph_js, VANTREL_DYGRAPH_JS)
VTL_ASSET(dygraph_css, VANTREL_DYGRAPH_CSS)
VTL_ASSET(dygraph_licence, VANTREL_DYGRAPH_LICENCE)

namespace tool {

namespace {
std::string_view between(const char* begin, const char* end) {
  return {begin, static_cast<size_t>(end - begin)};
}
}  // namespace

std::string_view view_asset(Asset a) {
  switch (a) {
    case Asset::kPage:
      return between(vantrel_asset_page, vantrel_asset_page_end);
    case Asset::kDygraphJs:
      return between(vantrel_asset_dygraph_js, vantrel_asset_dygraph_js_end);
    case Asset::kDygraphCss:
      return between(vantrel_asset_dygraph_css, vantrel_asset_dygraph_css_end);
    case Asset::kDygraphLicence:
      return between(vantrel_asset_dygraph_licence, vantrel_asset_dygraph_licence_end);
  }
  return {};
}

}  // namespace tool
