/*
 * Hands the instruction text back unchanged; the reply style is not read.
 */
#include "agents/session_rules/session_rules.hpp"

namespace tovalo::agents::session_rules {

std::string codex_instructions(std::string instructions, reply_style::ReplyStyle) { return instructions; }

} // namespace tovalo::agents::session_rules
