#include "runtime/chat_agent.hpp"

#include "error/app_error.hpp"
#include "platform/json/json.hpp"

#include <fmt/format.h>

namespace tovalo::runtime {

namespace pj = platform::json;

std::string_view wire_name(ChatAgent agent) {
    switch (agent) {
        case ChatAgent::Codex: return "codex";
        case ChatAgent::Claude: return "claude";
    }
    return "codex";
}

std::string_view display_name(ChatAgent agent) {
    switch (agent) {
        case ChatAgent::Codex: return "Codex";
        case ChatAgent::Claude: return "Claude";
    }
    return "Codex";
}

Result<ChatAgent> parse_chat_agent(std::string_view wire) {
    if (wire == "codex") return ChatAgent::Codex;
    if (wire == "claude") return ChatAgent::Claude;
    return Err(pj::unknown_variant(wire, {"codex", "claude"}));
}

Result<ChatAgent> read_chat_agent(const nlohmann::json& value) {
    if (!value.is_string()) return Err(pj::invalid_type(value, "a string"));
    return parse_chat_agent(value.get_ref<const std::string&>());
}

Result<ChatAgent> read_chat_agent_text(std::string_view text) { return pj::read_text(text, read_chat_agent); }

Result<std::optional<ChatAgent>> read_optional_chat_agent(const nlohmann::json& value) {
    if (value.is_null()) return std::nullopt;
    return TRY(read_chat_agent(value));
}

nlohmann::json to_json_value(ChatAgent agent) { return std::string(wire_name(agent)); }
std::string to_json_text(ChatAgent agent) { return pj::dump(to_json_value(agent)); }

std::string_view wire_name(ChatAccessMode mode) {
    switch (mode) {
        case ChatAccessMode::Unrestricted: return "unrestricted";
        case ChatAccessMode::FullAccess: return "full-access";
        case ChatAccessMode::FullAuto: return "full-auto";
        case ChatAccessMode::ReadOnly: return "read-only";
    }
    return "read-only";
}

namespace {

std::optional<ChatAccessMode> match_access_mode(std::string_view wire) {
    for (auto mode : {ChatAccessMode::Unrestricted, ChatAccessMode::FullAccess, ChatAccessMode::FullAuto,
                      ChatAccessMode::ReadOnly}) {
        if (wire == wire_name(mode)) return mode;
    }
    return std::nullopt;
}

} // namespace

Result<ChatAccessMode> parse_chat_access_mode(std::string_view wire) {
    if (auto mode = match_access_mode(wire)) return *mode;
    return Err(pj::unknown_variant(wire, {"unrestricted", "full-access", "full-auto", "read-only"}));
}

Result<ChatAccessMode> read_chat_access_mode(const nlohmann::json& value) {
    if (!value.is_string()) return Err(pj::invalid_type(value, "a string"));
    return parse_chat_access_mode(value.get_ref<const std::string&>());
}

nlohmann::json to_json_value(ChatAccessMode mode) { return std::string(wire_name(mode)); }
std::string to_json_text(ChatAccessMode mode) { return pj::dump(to_json_value(mode)); }

std::expected<ChatAccessMode, std::string> access_mode_from_optional_wire_name(std::optional<std::string_view> wire) {
    if (!wire) return ChatAccessMode::ReadOnly;
    if (auto mode = match_access_mode(*wire)) return *mode;
    return std::unexpected(
        fmt::format("Invalid access mode '{}'. Expected unrestricted, full-access, full-auto, or read-only",
                    error::cap_input(*wire)));
}

} // namespace tovalo::runtime
