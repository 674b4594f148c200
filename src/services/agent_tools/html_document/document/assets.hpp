// The two texts that every saved document carries in its head block: the base
// stylesheet (design tokens with light, dark and print palettes, layout,
// diagram, sheet and control classes) and the runtime script (walkthroughs,
// views, reduced motion). Neither holds "</style", "</script" or "<!--", so
// each stays one raw-text element when parsed.
#pragma once

#include <string_view>

namespace tovalo::services::agent_tools::html_document::document {

std::string_view base_stylesheet();
std::string_view runtime_script();

} // namespace tovalo::services::agent_tools::html_document::document
