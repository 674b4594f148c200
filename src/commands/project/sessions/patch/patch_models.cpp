/*
 * Turns JSON into a session patch, stopping at the first error. Each record is checked for excess
 * array elements, opened, searched for unknown keys and only then read field by field. The chat
 * settings are a nested record that goes through the same steps with its own field list.
 */
#include "commands/project/sessions/patch/patch_models.hpp"

#include "platform/json/json.hpp"

#include <array>

namespace tovalo::commands::project::sessions::patch::patch_models {

namespace {

namespace json = platform::json;

// Serves three checks: opening the record, refusing unknown keys and limiting the array form. A
// new field must be added here as well as read below.
constexpr std::array<std::string_view, 4> kPatchFields{"name", "projectDirectory", "videoAnalysisPrompt",
                                                       "chatSettings"};
constexpr std::array<std::string_view, 4> kChatSettingsFields{"model", "reasoningEffort", "accessMode",
                                                              "expectedRevision"};
constexpr std::string_view kFewerElements = "fewer elements in array";

// Keeps three cases apart: {} gives PatchMissing, {"name": null} gives PatchNull and {"name": ""}
// gives an empty text.
Result<PatchField> patch_field(const json::ObjectReader& reader, std::string_view key) {
    const json::Json* value = reader.find(key);
    if (!value) return PatchField{PatchMissing{}};
    if (value->is_null()) return PatchField{PatchNull{}};
    if (!value->is_string()) return Err(json::invalid_type(*value, "a string"));
    return PatchField{value->get<std::string>()};
}

// Unlike patch_field, this treats a missing key and null alike, as no value.
Result<std::optional<std::string>> optional_text(const json::ObjectReader& reader, std::string_view key) {
    const json::Json* value = reader.find(key);
    if (!value || value->is_null()) return std::optional<std::string>{};
    if (!value->is_string()) return Err(json::invalid_type(*value, "a string"));
    return std::optional<std::string>{value->get<std::string>()};
}

} // namespace

Result<SessionChatSettingsUpdate> read_session_chat_settings_update(const nlohmann::json& value) {
    if (value.is_array() && value.size() > kChatSettingsFields.size()) {
        return Err(json::invalid_length(value.size(), kFewerElements));
    }
    auto reader = TRY(json::ObjectReader::open_record(value, "struct SessionChatSettingsUpdate", kChatSettingsFields,
                                                      kChatSettingsFields.size()));
    // A misspelt key such as "modle" becomes an error here instead of being silently ignored.
    TRY(reader.refuse_unknown(kChatSettingsFields));
    SessionChatSettingsUpdate update;
    update.model = TRY(optional_text(reader, "model"));
    update.reasoning_effort = TRY(optional_text(reader, "reasoningEffort"));
    update.access_mode = TRY(optional_text(reader, "accessMode"));
    update.expected_revision = TRY(reader.i64("expectedRevision"));
    return update;
}

Result<SessionUpdatePatch> read_session_update_patch(const nlohmann::json& value) {
    // With four fields, an array of five elements is refused, and the error carries the length 5.
    if (value.is_array() && value.size() > kPatchFields.size()) {
        return Err(json::invalid_length(value.size(), kFewerElements));
    }
    auto reader = TRY(json::ObjectReader::open_record(value, "struct SessionUpdatePatch", kPatchFields, 0));
    TRY(reader.refuse_unknown(kPatchFields));
    SessionUpdatePatch patch;
    patch.name = TRY(patch_field(reader, "name"));
    patch.project_directory = TRY(patch_field(reader, "projectDirectory"));
    patch.video_analysis_prompt = TRY(patch_field(reader, "videoAnalysisPrompt"));
    const json::Json* chat = reader.find("chatSettings");
    // Missing and null both leave the chat settings of the patch unset, so null does not clear
    // anything.
    if (chat && !chat->is_null()) {
        // Objects and arrays both go on, since the nested reader takes either; a number or text is
        // refused here.
        if (!chat->is_object() && !chat->is_array()) {
            return Err(json::invalid_type(*chat, "struct SessionChatSettingsUpdate"));
        }
        patch.chat_settings = TRY(read_session_chat_settings_update(*chat));
    }
    return patch;
}

} // namespace tovalo::commands::project::sessions::patch::patch_models
