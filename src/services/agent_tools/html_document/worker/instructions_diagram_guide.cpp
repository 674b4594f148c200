#include "services/agent_tools/html_document/worker/instructions.hpp"

namespace tovalo::services::agent_tools::html_document::worker {

namespace {

constexpr std::string_view kDiagramDesignGuide = R"text(# Diagram design for Tovalo
)text";

} // namespace

std::string_view diagram_design_guide() { return kDiagramDesignGuide; }

} // namespace tovalo::services::agent_tools::html_document::worker
