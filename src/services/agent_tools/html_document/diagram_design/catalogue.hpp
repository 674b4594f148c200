// The constant catalogue of diagram design references the document worker
// may read before it draws: a diagram type name and its Markdown reference.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tovalo::services::agent_tools::html_document::diagram_design {

inline constexpr std::size_t kDiagramTypeCount = 45;

struct DiagramReference {
    std::string_view name;
    std::string_view reference;
};

// In catalogue order, "semantic-patterns" first.
std::span<const DiagramReference> catalogue();

} // namespace tovalo::services::agent_tools::html_document::diagram_design
