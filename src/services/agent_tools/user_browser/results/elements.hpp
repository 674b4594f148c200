// One-line descriptions of the interactive elements of a page, and the
// shortening of long page texts with a count of what was shortened.
#pragma once

#include "services/agent_tools/user_browser/results/reading.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::services::agent_tools::user_browser::results::elements {

struct ElementOptions {
    std::optional<std::size_t> max_text_chars;  // characters of one label or value
    std::optional<std::size_t> max_options;     // select options listed per control
    bool show_rect = false;
};

// The interactive elements of one frame, under the title of their section.
struct ControlGroup {
    std::string title;
    const Json* elements = nullptr;  // a non-empty array
};

// The text whole when it has at most `limit` characters (or there is no
// limit), else its first `limit` characters and "…", counted in `shortened`.
std::string cut_text(std::string_view text, std::optional<std::size_t> limit, std::size_t& shortened);

// "[ref=e7] button <button> Save | visible=true": the element's head, then its
// known attributes in a fixed order. Texts are shortened (and counted), except
// the selector, which the agent must be able to use as written.
std::string element_line(const Json& element, const ElementOptions& options, std::size_t& shortened);

// Adds a group when `value` has a non-empty "interactiveElements" array.
void push_group(std::vector<ControlGroup>& groups, const Json& value, std::string title);

} // namespace tovalo::services::agent_tools::user_browser::results::elements
