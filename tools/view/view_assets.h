// The page and the plotting library, built into the program: nothing is
// fetched from elsewhere when the page loads.
#pragma once

#include <string_view>

namespace tool {

enum class Asset { kPage, kDygraphJs, kDygraphCss, kDygraphLicence };
std::string_view view_asset(Asset a);

}  // namespace tool
