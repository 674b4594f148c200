// The standing developer instructions given to Codex threads. Until the fixed
// rule texts exist, the placeholder gives the instruction text unchanged.
#pragma once

#include "agents/reply_style/reply_style.hpp"

#include <string>

namespace tovalo::agents::session_rules {

std::string codex_instructions(std::string instructions, reply_style::ReplyStyle style);

} // namespace tovalo::agents::session_rules
