// The agent that runs a session and the permission mode a session runs under.
// Both travel as bare wire-name strings; readers accept the wire names only,
// byte for byte.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::runtime {

enum class ChatAgent : std::uint8_t { Codex, Claude };

std::string_view wire_name(ChatAgent agent);     // "codex", "claude"
std::string_view display_name(ChatAgent agent);  // "Codex", "Claude" (log lines)
// Unknown text: "unknown variant `x`, expected `codex` or `claude`" (JsonError).
Result<ChatAgent> parse_chat_agent(std::string_view wire);
Result<ChatAgent> read_chat_agent(const nlohmann::json& value);
// From JSON text such as "\"codex\""; trailing non-blank input is refused.
Result<ChatAgent> read_chat_agent_text(std::string_view text);
// null reads as none.
Result<std::optional<ChatAgent>> read_optional_chat_agent(const nlohmann::json& value);
nlohmann::json to_json_value(ChatAgent agent);
std::string to_json_text(ChatAgent agent);

// Declared order is the order in which messages list the modes.
enum class ChatAccessMode : std::uint8_t { Unrestricted, FullAccess, FullAuto, ReadOnly };

std::string_view wire_name(ChatAccessMode mode);  // "unrestricted", "full-access", "full-auto", "read-only"
// JSON reading of a mode value (JsonError "unknown variant ..." for other texts).
Result<ChatAccessMode> parse_chat_access_mode(std::string_view wire);
Result<ChatAccessMode> read_chat_access_mode(const nlohmann::json& value);
nlohmann::json to_json_value(ChatAccessMode mode);
std::string to_json_text(ChatAccessMode mode);

// Where a stored or requested mode text is put to use: absent means
// "read-only"; otherwise the text must be a wire name exactly. The error is the
// message text; callers choose the error kind.
std::expected<ChatAccessMode, std::string> access_mode_from_optional_wire_name(
    std::optional<std::string_view> wire);

} // namespace tovalo::runtime
