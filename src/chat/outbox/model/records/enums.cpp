/*
 * Turns text back into outbox enumerators by two routes that differ in how they refuse a value.
 * The request readers pass the JSON value and a name table to `read_enum` and return its error;
 * the stored-value readers go through `from_names` and give nothing instead. Both use the tables
 * that `wire_name` writes from, so a written name reads back as the same enumerator.
 */
#include "chat/outbox/model/records/enums.hpp"

#include "platform/json/json.hpp"

#include <span>

namespace tovalo::chat::outbox::model::records {

namespace {

// The position of the matching name becomes the enumerator: "full-auto" is found at index 2 of the
// access mode names and gives FullAuto. A table in another order than its enumeration would still
// compile and give wrong values.
template <class E, std::size_t N>
std::optional<E> from_names(std::optional<std::string_view> text, const std::array<std::string_view, N>& names) {
    // A missing text gives the same result as an unknown one, so a caller that treats the two
    // differently must check for the text first.
    if (!text) return std::nullopt;
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == *text) return static_cast<E>(i);
    }
    return std::nullopt;
}

} // namespace

Result<WorkspaceChatAccessMode> read_workspace_chat_access_mode(const nlohmann::json& value) {
    return platform::json::read_enum<WorkspaceChatAccessMode>(value, kWorkspaceChatAccessModeNames);
}
Result<WorkspaceChatSpeedMode> read_workspace_chat_speed_mode(const nlohmann::json& value) {
    return platform::json::read_enum<WorkspaceChatSpeedMode>(value, kWorkspaceChatSpeedModeNames);
}
Result<WorkspaceChatOutboxSource> read_workspace_chat_outbox_source(const nlohmann::json& value) {
    return platform::json::read_enum<WorkspaceChatOutboxSource>(value, kWorkspaceChatOutboxSourceNames);
}
Result<WorkspaceChatOutboxSendMode> read_workspace_chat_outbox_send_mode(const nlohmann::json& value) {
    return platform::json::read_enum<WorkspaceChatOutboxSendMode>(value, kWorkspaceChatOutboxSendModeNames);
}
// Submit intents are read from JSON values only; they have no stored-value reader below.
Result<WorkspaceChatOutboxSubmitIntent> read_workspace_chat_outbox_submit_intent(const nlohmann::json& value) {
    return platform::json::read_enum<WorkspaceChatOutboxSubmitIntent>(value, kWorkspaceChatOutboxSubmitIntentNames);
}

// The match is exact: "queued" gives Queued, while "Queued" or "queued " gives nothing. No default
// is put in here, so the caller decides what an unreadable status means.
std::optional<WorkspaceChatOutboxStatus> status_from_persisted_value(std::optional<std::string_view> text) {
    return from_names<WorkspaceChatOutboxStatus>(text, kWorkspaceChatOutboxStatusNames);
}
std::optional<WorkspaceChatSpeedMode> speed_mode_from_persisted_value(std::optional<std::string_view> text) {
    return from_names<WorkspaceChatSpeedMode>(text, kWorkspaceChatSpeedModeNames);
}
std::optional<WorkspaceChatAccessMode> access_mode_from_persisted_value(std::optional<std::string_view> text) {
    return from_names<WorkspaceChatAccessMode>(text, kWorkspaceChatAccessModeNames);
}
std::optional<WorkspaceChatOutboxSendMode> send_mode_from_persisted_value(std::optional<std::string_view> text) {
    return from_names<WorkspaceChatOutboxSendMode>(text, kWorkspaceChatOutboxSendModeNames);
}
std::optional<WorkspaceChatOutboxSource> source_from_persisted_value(std::optional<std::string_view> text) {
    return from_names<WorkspaceChatOutboxSource>(text, kWorkspaceChatOutboxSourceNames);
}
// "replay-authorized" sits at index 1 and gives ReplayAuthorized. An unknown stage gives nothing
// and does not fall back to Requested.
std::optional<WorkspaceChatOutboxHandoffStage> handoff_stage_from_persisted_value(
    std::optional<std::string_view> text) {
    return from_names<WorkspaceChatOutboxHandoffStage>(text, kWorkspaceChatOutboxHandoffStageNames);
}

} // namespace tovalo::chat::outbox::model::records
