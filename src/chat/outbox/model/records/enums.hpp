// The enumerations of a session's outbox. In memory each is a small integer in
// declaration order; only the value strings cross a boundary.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovalo::chat::outbox::model::records {

// The enumerators here and below have no explicit values, so they count from 0 and serve as
// indexes into the name tables. Adding, removing or moving one needs the same change at the same
// place in its table.
enum class WorkspaceChatOutboxStatus : std::uint8_t { Queued, Sending };
enum class WorkspaceChatOutboxSendMode : std::uint8_t { Queue, SteerRunning, InterruptRunning };
enum class WorkspaceChatOutboxSource : std::uint8_t { Queue, Composer };
// Standard is an entry's default and is left out of its JSON form, so making another mode the
// default would change what a missing "speedMode" means.
enum class WorkspaceChatSpeedMode : std::uint8_t { Standard, Fast };
// An entry holds this as an optional: having no access mode is a state of its own, distinct from
// Unrestricted.
enum class WorkspaceChatAccessMode : std::uint8_t { Unrestricted, FullAccess, FullAuto, ReadOnly };
enum class WorkspaceChatOutboxHandoffStage : std::uint8_t { Requested, ReplayAuthorized, Dedicated };
enum class WorkspaceChatOutboxSubmitIntent : std::uint8_t { Automatic, Enqueue, ReplaceLatest };
// Has a name table and a `wire_name` but no reader in this header.
enum class WorkspaceChatOutboxOutcome : std::uint8_t { Idle, Loaded, Updated, Blocked, Canceled, Sent, Failed };

// The sizes are written out by hand. A name too many does not compile, but a name too few does:
// the last element is then an empty view, and `wire_name` would return it as the name.
inline constexpr std::array<std::string_view, 2> kWorkspaceChatOutboxStatusNames{"queued", "sending"};
// These texts are also what stored entries are matched against. After a renaming, a stored
// "steer-running" would no longer be recognised and would read as nothing.
inline constexpr std::array<std::string_view, 3> kWorkspaceChatOutboxSendModeNames{"queue", "steer-running",
                                                                                   "interrupt-running"};
inline constexpr std::array<std::string_view, 2> kWorkspaceChatOutboxSourceNames{"queue", "composer"};
inline constexpr std::array<std::string_view, 2> kWorkspaceChatSpeedModeNames{"standard", "fast"};
inline constexpr std::array<std::string_view, 4> kWorkspaceChatAccessModeNames{"unrestricted", "full-access",
                                                                               "full-auto", "read-only"};
// Stage names in declaration order: Requested is 0 and "requested", Dedicated is 2 and
// "dedicated".
inline constexpr std::array<std::string_view, 3> kWorkspaceChatOutboxHandoffStageNames{"requested",
                                                                                       "replay-authorized",
                                                                                       "dedicated"};
inline constexpr std::array<std::string_view, 3> kWorkspaceChatOutboxSubmitIntentNames{"automatic", "enqueue",
                                                                                       "replace-latest"};
inline constexpr std::array<std::string_view, 7> kWorkspaceChatOutboxOutcomeNames{
    "idle", "loaded", "updated", "blocked", "canceled", "sent", "failed"};

// The index is not checked, so the argument must be a declared enumerator; a number cast from
// elsewhere could read past the table. The overloads choose the table by type, so a status cannot
// be looked up among the send modes. The returned view points to a string literal and stays valid
// for the whole run.
constexpr std::string_view wire_name(WorkspaceChatOutboxStatus v) {
    return kWorkspaceChatOutboxStatusNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view wire_name(WorkspaceChatOutboxSendMode v) {
    return kWorkspaceChatOutboxSendModeNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view wire_name(WorkspaceChatOutboxSource v) {
    return kWorkspaceChatOutboxSourceNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view wire_name(WorkspaceChatSpeedMode v) {
    return kWorkspaceChatSpeedModeNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view wire_name(WorkspaceChatAccessMode v) {
    return kWorkspaceChatAccessModeNames[static_cast<std::size_t>(v)];
}
// ReplayAuthorized has the value 1 and gives "replay-authorized", which
// `handoff_stage_from_persisted_value` turns back into the same stage.
constexpr std::string_view wire_name(WorkspaceChatOutboxHandoffStage v) {
    return kWorkspaceChatOutboxHandoffStageNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view wire_name(WorkspaceChatOutboxSubmitIntent v) {
    return kWorkspaceChatOutboxSubmitIntentNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view wire_name(WorkspaceChatOutboxOutcome v) {
    return kWorkspaceChatOutboxOutcomeNames[static_cast<std::size_t>(v)];
}

// Readers of the values that arrive in requests and stored origins: the exact
// string, or an object whose single key is that string with the value null.
// The error names the refused value and the allowed ones.
Result<WorkspaceChatAccessMode> read_workspace_chat_access_mode(const nlohmann::json& value);
// Reads "standard" as well as "fast", although an entry's JSON form spells out only "fast".
Result<WorkspaceChatSpeedMode> read_workspace_chat_speed_mode(const nlohmann::json& value);
Result<WorkspaceChatOutboxSource> read_workspace_chat_outbox_source(const nlohmann::json& value);
Result<WorkspaceChatOutboxSendMode> read_workspace_chat_outbox_send_mode(const nlohmann::json& value);
Result<WorkspaceChatOutboxSubmitIntent> read_workspace_chat_outbox_submit_intent(const nlohmann::json& value);

// The stored texts, compared byte for byte; nothing for any other or a missing text.
std::optional<WorkspaceChatOutboxStatus> status_from_persisted_value(std::optional<std::string_view> text);
// A missing text gives nothing, not Standard. Since the writer omits the standard mode, a caller
// reading that form has to supply Standard for a missing key itself, and can still refuse a text
// that is present but unknown.
std::optional<WorkspaceChatSpeedMode> speed_mode_from_persisted_value(std::optional<std::string_view> text);
std::optional<WorkspaceChatAccessMode> access_mode_from_persisted_value(std::optional<std::string_view> text);
std::optional<WorkspaceChatOutboxSendMode> send_mode_from_persisted_value(std::optional<std::string_view> text);
std::optional<WorkspaceChatOutboxSource> source_from_persisted_value(std::optional<std::string_view> text);
// Takes the text only; whether the handoff's fingerprint matches its entry is not checked here.
std::optional<WorkspaceChatOutboxHandoffStage> handoff_stage_from_persisted_value(
    std::optional<std::string_view> text);

} // namespace tovalo::chat::outbox::model::records
