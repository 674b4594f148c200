/*
 * Builds the worker's complete standing instructions by joining five supplied texts with the
 * caller's document voice in a fixed order.
 */
#include "services/agent_tools/html_document/worker/instructions.hpp"

#include "services/agent_tools/html_document/document/assets.hpp"

#include <fmt/format.h>

namespace tovalo::services::agent_tools::html_document::worker {

std::string worker_instructions(std::string_view document_voice) {
    // The rules end with a line that introduces the stylesheet and the script, so those two must
    // come directly after it. Braces inside the texts, such as "main { --measure: 62rem }", are
    // safe from fmt because only the format string is parsed, not its arguments. An empty voice
    // still keeps its separators, which leaves three blank lines between the intro and the guide.
    return fmt::format("{}\n\n{}\n\n{}\n\n{}\n{}\n{}", worker_intro(), document_voice, diagram_design_guide(),
                       html_document_rules(), document::base_stylesheet(), document::runtime_script());
}

} // namespace tovalo::services::agent_tools::html_document::worker
