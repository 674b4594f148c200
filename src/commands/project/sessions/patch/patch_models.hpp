// The partial update of one session: the fields to leave, clear or set, and
// apart from them a chat settings change guarded by the revision the caller
// last saw. Read from JSON strictly: unknown keys are refused.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tovalo::commands::project::sessions::patch::patch_models {

struct PatchMissing {
    bool operator==(const PatchMissing&) const = default;
};
struct PatchNull {
    bool operator==(const PatchNull&) const = default;
};

// Missing (the key is absent: leave the field), Null (clear it) or the text to set.
using PatchField = std::variant<PatchMissing, PatchNull, std::string>;

inline bool is_missing(const PatchField& field) { return std::holds_alternative<PatchMissing>(field); }

struct SessionChatSettingsUpdate {
    std::optional<std::string> model;
    std::optional<std::string> reasoning_effort;
    std::optional<std::string> access_mode;  // a wire name, checked by the chat settings update
    std::int64_t expected_revision = 0;

    bool operator==(const SessionChatSettingsUpdate&) const = default;
};

struct SessionUpdatePatch {
    PatchField name;
    PatchField project_directory;
    PatchField video_analysis_prompt;
    std::optional<SessionChatSettingsUpdate> chat_settings;

    bool operator==(const SessionUpdatePatch&) const = default;
};

// An object with the keys "name", "projectDirectory", "videoAnalysisPrompt",
// "chatSettings", or an array of their values in that order. JSON_ERROR with
// the reader's texts, for example "unknown field `Name`, expected one of
// `name`, `projectDirectory`, `videoAnalysisPrompt`, `chatSettings`",
// "invalid length 5, expected fewer elements in array" or (inside
// "chatSettings") "missing field `expectedRevision`".
Result<SessionUpdatePatch> read_session_update_patch(const nlohmann::json& value);
Result<SessionChatSettingsUpdate> read_session_chat_settings_update(const nlohmann::json& value);

} // namespace tovalo::commands::project::sessions::patch::patch_models

namespace tovalo::commands::project::sessions {
using patch::patch_models::SessionUpdatePatch;
}
