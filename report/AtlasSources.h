// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

namespace velmora::report {

// The atlas page's sources, report/atlas/atlas.{html,css,js}, embedded by the build.
extern const std::string_view AtlasHtml;
extern const std::string_view AtlasCss;
extern const std::string_view AtlasJs;

} // namespace velmora::report
