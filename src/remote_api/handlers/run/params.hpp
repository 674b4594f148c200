// Params records of the "run" namespace: the active runs and their control,
// the timeline loads, the reconciliation of several timelines, the agents'
// own conversations, the agent threads, the model options, the context usage,
// the link preview, the outbox, command output, approvals and text improvement.
// Each refuses unknown keys and reads from an object by name or from an array
// by position, in the order its fields are declared.
#pragma once

#include "chat/approvals/request_id.hpp"
#include "chat/contracts/command_output.hpp"
#include "chat/presentation/messages/anchor/anchor.hpp"
#include "commands/text/improvement_mode.hpp"
#include "remote_api/params.hpp"
#include "runtime/chat_agent.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::remote_api::handlers::run {

using chat::presentation::messages::anchor::ChatLoadAnchor;
using params::ParamField;
using params::ParamRole;

// The static members describe the record to the decoder before an instance is filled; the plain
// members hold the result. The records below follow the same pattern, so a new field needs an
// entry in kFields, a member and a case in read_field.
struct ChatLoadRpcParams {
    // Passed to the decoder along with the field table, as read_target does for a nested record.
    static constexpr std::string_view kRecordName = "ChatLoadRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    // The order is part of the request format: in array form "s1", "app", 50 at positions 0 to 2
    // land in app_session_id, project_directory and page_size. A true after the name marks a field
    // that may be absent, and its member is a std::optional. Inserting an entry in the middle
    // shifts the later positions for array callers and for read_field.
    static constexpr std::array<ParamField, 4> kFields{
        {{"appSessionId", false, ParamRole::Session}, {"projectDirectory", false, ParamRole::ProjectName}, {"pageSize"},
         {"anchor", true}}};
    std::string app_session_id;
    std::string project_directory;
    // A starting value until read_field fills it. pageSize is not marked optional, so 0 is no
    // default offered to callers.
    std::uint32_t page_size = 0;
    // Stays empty when the key is absent or when the anchor reader succeeds without an anchor.
    std::optional<ChatLoadAnchor> anchor;
    // Expects an index into kFields. An index past the table is not refused but handled as the
    // last field, so the caller must stay within the table.
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

// All five fields are required: a cursor and a boundary token take the place of the optional
// anchor of ChatLoadRpcParams.
struct ChatLoadPageBeforeRpcParams {
    static constexpr std::string_view kRecordName = "ChatLoadPageBeforeRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 5> kFields{
        {{"appSessionId", false, ParamRole::Session}, {"projectDirectory", false, ParamRole::ProjectName}, {"pageSize"},
         {"beforeCursor"}, {"expectedBoundaryToken"}}};
    std::string app_session_id;
    std::string project_directory;
    std::uint32_t page_size = 0;
    std::string before_cursor;
    std::string expected_boundary_token;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

// ChatLoadRpcParams narrowed to one thread of the session. The thread id stands third, before the
// page size, which matters to callers that send an array.
struct ChatThreadLoadRpcParams {
    static constexpr std::string_view kRecordName = "ChatThreadLoadRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 5> kFields{
        {{"appSessionId", false, ParamRole::Session}, {"projectDirectory", false, ParamRole::ProjectName}, {"threadId"},
         {"pageSize"}, {"anchor", true}}};
    std::string app_session_id;
    std::string project_directory;
    std::string thread_id;
    std::uint32_t page_size = 0;
    std::optional<ChatLoadAnchor> anchor;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

// The thread form of ChatLoadPageBeforeRpcParams. None of the six fields may be left out, so a
// thread id is required even though a reconciliation target can do without one.
struct ChatThreadLoadPageBeforeRpcParams {
    static constexpr std::string_view kRecordName = "ChatThreadLoadPageBeforeRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 6> kFields{{{"appSessionId", false, ParamRole::Session},
                                                        {"projectDirectory", false, ParamRole::ProjectName},
                                                        {"threadId"},
                                                        {"pageSize"},
                                                        {"beforeCursor"},
                                                        {"expectedBoundaryToken"}}};
    std::string app_session_id;
    std::string project_directory;
    std::string thread_id;
    std::uint32_t page_size = 0;
    std::string before_cursor;
    std::string expected_boundary_token;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

// One target of a reconciliation: a session's timeline, or one of its threads'.
struct ChatReconcileSessionRpcParams {
    static constexpr std::string_view kRecordName = "ChatReconcileSessionRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    // {"appSessionId": "s1"} names the session's own timeline; adding "threadId": "t1" names that
    // thread's. The project directory is not repeated here, because the enclosing request gives it
    // once.
    static constexpr std::array<ParamField, 2> kFields{{{"appSessionId", false, ParamRole::Session},
                                                        {"threadId", true}}};
    std::string app_session_id;
    std::optional<std::string> thread_id;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

// Must stay below ChatReconcileSessionRpcParams: the table uses that type's kFields in a constant
// expression, which needs the complete type.
struct ChatReconcileSessionsRpcParams {
    static constexpr std::string_view kRecordName = "ChatReconcileSessionsRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    // The "sessions" entry carries the field table of its elements, and its closing true goes with
    // an array of such records, as for the outbox attachments further down.
    static constexpr std::array<ParamField, 3> kFields{
        {{"projectDirectory", false, ParamRole::ProjectName},
         {"pageSize"},
         {"sessions", false, ParamRole::Record, ChatReconcileSessionRpcParams::kFields, true}}};
    std::string project_directory;
    // One size for the whole request; a target cannot bring its own, since its record has no such
    // field and refuses unknown keys.
    std::uint32_t page_size = 0;
    std::vector<ChatReconcileSessionRpcParams> sessions;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

// The agent is the one required field, so {"agent": ...} alone is a complete request.
struct ChatExistingSessionsRpcParams {
    static constexpr std::string_view kRecordName = "ChatExistingSessionsRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 4> kFields{
        {{"agent"}, {"projectDirectory", true, ParamRole::ProjectName}, {"pageSize", true}, {"cursor", true}}};
    // A starting value only: "agent" is not marked optional, so leaving it out does not select
    // Codex.
    runtime::ChatAgent agent = runtime::ChatAgent::Codex;
    std::optional<std::string> project_directory;
    // Optional and 64 bits wide, unlike the required 32-bit page size of the preview record below.
    // Code that passes one to the other has to handle both absence and narrowing.
    std::optional<std::uint64_t> page_size;
    std::optional<std::string> cursor;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

struct ChatPreviewExistingSessionRpcParams {
    static constexpr std::string_view kRecordName = "ChatPreviewExistingSessionRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    // The directory has the role Project here, where the other records of this header use
    // ProjectName. Keep the difference when copying an entry between tables.
    static constexpr std::array<ParamField, 4> kFields{
        {{"agent"}, {"projectDirectory", true, ParamRole::Project}, {"conversationId"}, {"pageSize"}}};
    runtime::ChatAgent agent = runtime::ChatAgent::Codex;
    std::optional<std::string> project_directory;
    std::string conversation_id;
    std::uint32_t page_size = 0;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

struct ChatAgentThreadsRpcParams {
    static constexpr std::string_view kRecordName = "ChatAgentThreadsRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    // The list of session ids carries no role, while the single session id of the timeline loads
    // is marked Session. The directory is required and applies to the whole list.
    static constexpr std::array<ParamField, 2> kFields{{{"appSessionIds"},
                                                        {"projectDirectory", false, ParamRole::ProjectName}}};
    std::vector<std::string> app_session_ids;
    std::string project_directory;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

// "run.chatModelOptions" and "run.chatContextUsage" name one session.
struct ChatModelOptionsRpcParams {
    static constexpr std::string_view kRecordName = "ChatModelOptionsRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    // Neither a Session role nor a project directory accompanies the id, unlike in the timeline
    // loads.
    static constexpr std::array<ParamField, 1> kFields{{{"appSessionId"}}};
    std::string app_session_id;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

// Same layout as ChatModelOptionsRpcParams but a separate type, so that the decoder gets this
// request's own record name.
struct ChatContextUsageRpcParams {
    static constexpr std::string_view kRecordName = "ChatContextUsageRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 1> kFields{{{"appSessionId"}}};
    std::string app_session_id;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

struct WebPageMarkdownPreviewRpcParams {
    static constexpr std::string_view kRecordName = "WebPageMarkdownPreviewRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 1> kFields{{{"url"}}};
    // Kept as plain text; read_field does not parse it as a URL.
    std::string url;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

// "run.get" and "run.delete".
struct RunIdRpcParams {
    static constexpr std::string_view kRecordName = "RunIdRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 1> kFields{{{"runId"}}};
    std::string run_id;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

// Kept apart from RunIdRpcParams because unknown keys are refused: a "reason" sent to "run.delete"
// fails the decoding, while here it is accepted.
struct RunCancelRpcParams {
    static constexpr std::string_view kRecordName = "RunCancelRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 2> kFields{{{"runId"}, {"reason", true}}};
    std::string run_id;
    // Shown in the answer's message: "done" gives "Run cancelled: done", and an absent or blank
    // reason gives "Run cancelled".
    std::optional<std::string> reason;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

// All eight fields are optional, so an empty object decodes and leaves each member empty. Code
// that reads them must therefore supply its own defaults.
struct RunListRpcParams {
    static constexpr std::string_view kRecordName = "RunListRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 8> kFields{{{"sessionId", true},
                                                        {"projectDirectory", true, ParamRole::ProjectName},
                                                        {"statusFilter", true},
                                                        {"taskTypeFilter", true},
                                                        {"page", true},
                                                        {"pageSize", true},
                                                        {"bypassCache", true},
                                                        {"includeContent", true}}};
    std::optional<std::string> session_id;
    std::optional<std::string> project_directory;
    std::optional<std::vector<std::string>> status_filter;
    // ["chat"] admits the chat runs and ["Chat"] does not, as the comparison is exact. The status
    // filter differs in trimming its elements first.
    std::optional<std::vector<std::string>> task_type_filter;
    // Signed 64-bit, unlike the unsigned page sizes elsewhere in this header; converting a
    // negative value to an unsigned type would turn it into a very large one.
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> page_size;
    // Three states: absent, false and true. Testing the optional itself is true even for a given
    // false, so read the value or use value_or.
    std::optional<bool> bypass_cache;
    std::optional<bool> include_content;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

struct ChatOutboxSessionRpcParams {
    static constexpr std::string_view kRecordName = "ChatOutboxSessionRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 1> kFields{{{"appSessionId"}}};
    std::string app_session_id;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

struct ChatOutboxRemoveRpcParams {
    static constexpr std::string_view kRecordName = "ChatOutboxRemoveRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    // Both ids are required strings, so in array form the session must come first; the types would
    // not reveal an exchange.
    static constexpr std::array<ParamField, 2> kFields{{{"appSessionId"}, {"queueId"}}};
    std::string app_session_id;
    std::string queue_id;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

struct ChatOutboxReorderRpcParams {
    static constexpr std::string_view kRecordName = "ChatOutboxReorderRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 2> kFields{{{"appSessionId"}, {"orderedQueueIds"}}};
    std::string app_session_id;
    // Positions in this list carry the meaning: ["b", "a"] and ["a", "b"] are different requests.
    std::vector<std::string> ordered_queue_ids;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

struct ChatCommandOutputReadRpcParams {
    static constexpr std::string_view kRecordName = "ChatCommandOutputReadRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 4> kFields{{{"appSessionId"}, {"source"}, {"offset"}, {"maxBytes"}}};
    std::string app_session_id;
    chat::contracts::CommandOutputReadSource source;
    // Both this and max_bytes can take the full unsigned range, so their sum can wrap:
    // 18446744073709551615 plus 1 gives 0. Compare against the remaining length rather than adding
    // them first.
    std::uint64_t offset = 0;
    std::uint64_t max_bytes = 0;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

struct ChatResolveApprovalRpcParams {
    static constexpr std::string_view kRecordName = "ChatResolveApprovalRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 5> kFields{
        {{"requestId"}, {"threadId"}, {"turnId"}, {"itemId"}, {"decision"}}};
    // The integer 0 only gives the member a value until the required "requestId" is read.
    chat::approvals::models::ChatApprovalRequestId request_id = chat::approvals::models::ChatApprovalRequestId::integer(0);
    std::string thread_id;
    std::string turn_id;
    std::string item_id;
    // Starts as Decline, so a record that has not been filled does not hold an approval.
    // "decision" is required, so callers cannot rely on this value by omitting it.
    chat::approvals::models::ChatApprovalDecision decision = chat::approvals::models::ChatApprovalDecision::Decline;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

struct ImproveTextRpcParams {
    static constexpr std::string_view kRecordName = "ImproveTextRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    // A blank session id is refused by the handler after decoding, not by this table.
    static constexpr std::array<ParamField, 3> kFields{{{"appSessionId"}, {"text"}, {"mode"}}};
    std::string app_session_id;
    std::string text;
    // Overwritten by the required "mode"; a request without it is not treated as Improve.
    commands::text::TextImprovementMode mode = commands::text::TextImprovementMode::Improve;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

// The outbox requests the interface's own records read
// (chat/outbox/model/records/requests.hpp), in their order: a submission's
// attachments lie in its session's project (or its uploaded attachments).
inline constexpr std::array<ParamField, 5> kChatOutboxAttachmentFields{
    {{"path", false, ParamRole::Path}, {"name"}, {"kind"}, {"mimeType", true}, {"sizeBytes", true}}};
// Positions count the optional fields too: "attachments" is index 6 and "intent" index 12, so an
// array must keep the places between them. The Session role on "sessionId" belongs with the Path
// role of the nested attachments, whose paths are related to that session's project.
inline constexpr std::array<ParamField, 16> kChatOutboxSubmitParams{
    {{"queueId"},
     {"operationId"},
     {"sessionId", false, ParamRole::Session},
     {"threadId", true},
     {"userText"},
     {"promptText"},
     {"attachments", true, ParamRole::Record, kChatOutboxAttachmentFields, true},
     {"expectedChatSettings", true},
     {"speedMode", true},
     {"accessMode", true},
     {"createdAt"},
     {"updatedAt"},
     {"intent"},
     {"sendMode"},
     {"expectedActiveRunId", true},
     {"source", true}}};
// All six fields are required, the run, thread and turn included, whereas a submission may omit
// "expectedActiveRunId". The session id has no role here, and no field of this table is a path.
inline constexpr std::array<ParamField, 6> kChatOutboxStopAndSendNowParams{
    {{"sessionId"}, {"queueId"}, {"operationId"}, {"expectedRunId"}, {"expectedThreadId"}, {"expectedTurnId"}}};

// The explainer records' params (handlers/run/explainers.cpp): a started
// explainer reads its session's project.
inline constexpr std::array<ParamField, 2> kExplainerStartParams{
    {{"appSessionId", false, ParamRole::Session}, {"subject"}}};
// Unlike a start, a cancellation gives its session id no Session role.
inline constexpr std::array<ParamField, 2> kExplainerCancelParams{{{"appSessionId"}, {"explainerId"}}};
// The session is the only key; with no explainer id among the fields, a list request cannot be
// narrowed to one explainer.
inline constexpr std::array<ParamField, 1> kExplainerListParams{{{"appSessionId"}}};

} // namespace tovalo::remote_api::handlers::run
