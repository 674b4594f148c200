// The document worker's standing instructions: who it is and how its job
// ends, the document voice of the current reply style, the diagram design
// guide, the HTML document rules, and the stylesheet and runtime script that
// every saved document carries.
#pragma once

#include <string>
#include <string_view>

namespace tovalo::services::agent_tools::html_document::worker {

std::string_view worker_intro();
std::string_view diagram_design_guide();
std::string_view html_document_rules();

// The six texts joined: intro, voice, guide and rules a blank line apart, then
// the stylesheet and the runtime script each after one line break.
std::string worker_instructions(std::string_view document_voice);

} // namespace tovalo::services::agent_tools::html_document::worker
