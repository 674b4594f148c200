// How the agent tool "send_session_message" is offered: its guidance, which
// quotes the header line every incoming session message begins with, and its
// two required arguments.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace tovalo::chat::session_messages::tool {

inline constexpr std::string_view kToolName = "send_session_message";

// A new declaration on every call.
nlohmann::json tool_spec();

} // namespace tovalo::chat::session_messages::tool
