// A session's chat settings as the session row holds them, and the complete
// model/effort selection derived from them.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::runtime {

// One complete selection; both texts are non-blank when produced by
// SessionChatSettings::canonical_pair. Equality is byte for byte.
struct SessionChatSettingsPair {
    std::string model;
    std::string reasoning_effort;

    bool operator==(const SessionChatSettingsPair&) const = default;
};

struct SessionChatSettings {
    std::optional<std::string> model;
    std::optional<std::string> reasoning_effort;
    // Kept as text: it becomes a mode only through
    // access_mode_from_optional_wire_name where it is used.
    std::optional<std::string> access_mode;
    std::int64_t revision = 0;

    // No pair when model and effort are both absent; an error message when only
    // one is present or either is blank after Unicode trimming; otherwise the
    // trimmed pair.
    std::expected<std::optional<SessionChatSettingsPair>, std::string> canonical_pair() const;

    bool operator==(const SessionChatSettings&) const = default;
};

// Keys in order: "model", "reasoningEffort", "accessMode", "revision"; absent texts as null.
std::string to_json_text(const SessionChatSettings& settings);
nlohmann::json to_json_value(const SessionChatSettings& settings);
nlohmann::ordered_json to_ordered_json(const SessionChatSettings& settings);
// "revision" required; the three texts optional (missing or null = absent).
Result<SessionChatSettings> read_session_chat_settings(const nlohmann::json& value);
// null reads as absent.
Result<std::optional<SessionChatSettings>> read_optional_session_chat_settings(const nlohmann::json& value);

// Keys in order: "model", "reasoningEffort"; both required when read.
std::string to_json_text(const SessionChatSettingsPair& pair);
nlohmann::json to_json_value(const SessionChatSettingsPair& pair);
nlohmann::ordered_json to_ordered_json(const SessionChatSettingsPair& pair);
Result<SessionChatSettingsPair> read_session_chat_settings_pair(const nlohmann::json& value);
// From stored text (the remembered last-used selection); trailing input refused.
Result<SessionChatSettingsPair> read_session_chat_settings_pair_text(std::string_view text);
// null reads as absent.
Result<std::optional<SessionChatSettingsPair>> read_optional_session_chat_settings_pair(
    const nlohmann::json& value);

} // namespace tovalo::runtime
