// The standing instructions that every Codex thread and every Claude run
// receives; they end with the reply instructions when the style asks for them.
#pragma once

#include "agents/reply_style/reply_style.hpp"

#include <string>

namespace tovalo::agents::session_rules {

// The rule blocks, built once on first use (no final line feed).
const std::string& direction_rules();
const std::string& html_document_rules();
const std::string& claude_question_rule();
const std::string& claude_session_messages_rule();

// The base text, the direction and document rules and, for "ste", the reply
// instructions, two line feeds between each part and the next.
std::string codex_instructions(std::string instructions, reply_style::ReplyStyle style);
// The question, session-message, direction and document rules and, for
// "ste", the reply instructions, joined the same way.
std::string claude_instructions(reply_style::ReplyStyle style);

} // namespace tovalo::agents::session_rules
