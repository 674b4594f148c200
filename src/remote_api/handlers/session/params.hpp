// Params records of the "session" namespace. Each refuses unknown keys and
// reads from an object by name or from an array by position, in the order its
// fields are declared. "session.create" reads the interface's own
// CreateSessionRequest instead, which ignores unknown keys.
#pragma once

#include "commands/project/sessions/patch/patch_models.hpp"
#include "models/task_history.hpp"
#include "remote_api/params.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::remote_api::handlers::session {

using params::ParamField;
using params::ParamRole;

// The interface's own records the session methods read: CreateSessionRequest
// ("session.create"), which ignores keys it does not know, and
// SessionUpdatePatch with its chat settings ("session.update"). A session's
// workspace lies in its project root.
inline constexpr std::array<ParamField, 11> kCreateSessionParams{{{"agent"},
                                                                  {"id", true},
                                                                  {"name", true},
                                                                  {"titleSource", true},
                                                                  {"projectDirectory", false, ParamRole::Path},
                                                                  {"projectRootDirectory", false, ParamRole::Project},
                                                                  {"projectHash", true},
                                                                  {"taskDescription", true},
                                                                  {"createdAt", true},
                                                                  {"videoAnalysisPrompt", true},
                                                                  {"conversationId", true}}};
// An entry's second value marks a field that may be left out. Here expectedRevision lacks it, so a
// chatSettings object has to carry the revision even when it changes a single setting. Declared
// ahead of the patch table, which refers to it.
inline constexpr std::array<ParamField, 4> kSessionChatSettingsUpdateFields{
    {{"model", true}, {"reasoningEffort", true}, {"accessMode", true}, {"expectedRevision"}}};
// Every field may be left out, so a patch names just what it changes. SessionUpdateRpcParams
// attaches this table to updateData; the values themselves are parsed by
// read_session_update_patch, not through these entries.
inline constexpr std::array<ParamField, 4> kSessionUpdatePatchFields{
    {{"name", true},
     {"projectDirectory", true, ParamRole::Path},
     {"videoAnalysisPrompt", true},
     {"chatSettings", true, ParamRole::Record, kSessionChatSettingsUpdateFields}}};

// The shared shape for methods that need nothing but a session id. kFields describes the keys and
// their positions, read_field stores the values, and the decoder is given the record as its
// template argument, as decode_rpc_params shows in the recovery handler.
struct SessionIdRpcParams {
    static constexpr std::string_view kRecordName = "SessionIdRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 1> kFields{{{"sessionId"}}};
    std::string session_id;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

struct SessionActiveRpcParams {
    static constexpr std::string_view kRecordName = "SessionActiveRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 1> kFields{{{"projectDirectory", false, ParamRole::ProjectName}}};
    std::string project_directory;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

// Both paging values stay unset when the caller omits them, so a handler can tell an omitted limit
// from an explicit 0. They are unsigned 32-bit, which leaves no room for a negative offset.
struct SessionListRpcParams {
    static constexpr std::string_view kRecordName = "SessionListRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 3> kFields{
        {{"projectDirectory", false, ParamRole::ProjectName}, {"limit", true}, {"offset", true}}};
    std::string project_directory;
    std::optional<std::uint32_t> limit;
    std::optional<std::uint32_t> offset;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

// Has no project field, so the paging values sit one position earlier than in
// SessionListRpcParams: [20, 40] means limit 20 and offset 40 here, while there position 0 is the
// directory.
struct SessionRecentRpcParams {
    static constexpr std::string_view kRecordName = "SessionRecentRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 2> kFields{{{"limit", true}, {"offset", true}}};
    std::optional<std::uint32_t> limit;
    std::optional<std::uint32_t> offset;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

// The list is stored as it was read: blanks and repeats are still in it after decoding, and
// cleaning is left to the ordering helpers. The closing true in the entry goes with a role on a
// field that holds a list, where the other roles in these records sit on single values.
struct SessionProjectOrderRpcParams {
    static constexpr std::string_view kRecordName = "SessionProjectOrderRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 1> kFields{
        {{"projectDirectories", false, ParamRole::ProjectName, {}, true}}};
    std::vector<std::string> project_directories;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

// Carries one project's new session order. In array form the ids are a nested list: ["/p", ["b",
// "a"]] gives project_directory "/p" and session_ids b, a. The ids keep the order they were sent
// in, since that order is the content of the request.
struct SessionProjectSessionsOrderRpcParams {
    static constexpr std::string_view kRecordName = "SessionProjectSessionsOrderRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 2> kFields{
        {{"projectDirectory", false, ParamRole::ProjectName}, {"sessionIds"}}};
    std::string project_directory;
    std::vector<std::string> session_ids;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

struct SessionDuplicateRpcParams {
    static constexpr std::string_view kRecordName = "SessionDuplicateRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 2> kFields{{{"sourceSessionId"}, {"newName", true}}};
    std::string source_session_id;
    // Unset when the caller gives no name, which stays distinct from a name that was sent as an
    // empty string.
    std::optional<std::string> new_name;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

// The id and the patch are separate fields, so the patch's keys belong inside updateData; a name
// placed beside sessionId is an unknown key and is refused.
struct SessionUpdateRpcParams {
    static constexpr std::string_view kRecordName = "SessionUpdateRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 2> kFields{
        {{"sessionId", false, ParamRole::Session},
         {"updateData", false, ParamRole::Record, kSessionUpdatePatchFields}}};
    std::string session_id;
    commands::project::sessions::SessionUpdatePatch update_data;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

struct RecoverMissingWorkspacesRpcParams {
    static constexpr std::string_view kRecordName = "RecoverMissingWorkspacesRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 1> kFields{{{"projectRootDirectory", false, ParamRole::Project}}};
    // Holds the caller's spelling. The recovery handler moves it out and, unless it is blank,
    // replaces it with the canonical directory before the recovery runs, so this text should not
    // be compared with stored paths.
    std::string project_root_directory;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

struct HistoryStateGetRpcParams {
    static constexpr std::string_view kRecordName = "HistoryStateGetRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 3> kFields{{{"sessionId"}, {"summaryOnly", true}, {"maxEntries", true}}};
    std::string session_id;
    // False when omitted, so a caller has to ask for the summary explicitly.
    bool summary_only = false;
    // Signed, unlike the session lists' limits, so the type does not rule out a negative count;
    // unset means the caller named no maximum.
    std::optional<std::int64_t> max_entries;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

// All three fields are required. The version travels with the state so that the receiver can
// compare it with the one it holds.
struct HistoryStateSyncRpcParams {
    static constexpr std::string_view kRecordName = "HistoryStateSyncRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 3> kFields{{{"sessionId"}, {"state"}, {"expectedVersion"}}};
    std::string session_id;
    models::TaskHistoryState state;
    // The 0 just initializes the member; it is not a default offered to callers, because
    // expectedVersion is not marked as one that may be left out.
    std::int64_t expected_version = 0;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

// Unlike the sync record this one carries no expected version, so whatever handles it has only the
// remote state itself to go by.
struct HistoryStateMergeRpcParams {
    static constexpr std::string_view kRecordName = "HistoryStateMergeRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 2> kFields{{{"sessionId"}, {"remoteState"}}};
    std::string session_id;
    models::TaskHistoryState remote_state;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

} // namespace tovalo::remote_api::handlers::session
