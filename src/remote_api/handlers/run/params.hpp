// Params records of the "run" namespace's reads: the timeline loads, the
// reconciliation of several timelines, the agents' own conversations, the
// agent threads, the model options, the context usage and the link preview.
// Each refuses unknown keys and reads from an object by name or from an array
// by position, in the order its fields are declared.
#pragma once

#include "chat/presentation/messages/anchor/anchor.hpp"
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

struct ChatLoadRpcParams {
    static constexpr std::string_view kRecordName = "ChatLoadRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 4> kFields{
        {{"appSessionId"}, {"projectDirectory"}, {"pageSize"}, {"anchor", true}}};
    std::string app_session_id;
    std::string project_directory;
    std::uint32_t page_size = 0;
    std::optional<ChatLoadAnchor> anchor;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

struct ChatLoadPageBeforeRpcParams {
    static constexpr std::string_view kRecordName = "ChatLoadPageBeforeRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 5> kFields{
        {{"appSessionId"}, {"projectDirectory"}, {"pageSize"}, {"beforeCursor"}, {"expectedBoundaryToken"}}};
    std::string app_session_id;
    std::string project_directory;
    std::uint32_t page_size = 0;
    std::string before_cursor;
    std::string expected_boundary_token;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

struct ChatThreadLoadRpcParams {
    static constexpr std::string_view kRecordName = "ChatThreadLoadRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 5> kFields{
        {{"appSessionId"}, {"projectDirectory"}, {"threadId"}, {"pageSize"}, {"anchor", true}}};
    std::string app_session_id;
    std::string project_directory;
    std::string thread_id;
    std::uint32_t page_size = 0;
    std::optional<ChatLoadAnchor> anchor;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

struct ChatThreadLoadPageBeforeRpcParams {
    static constexpr std::string_view kRecordName = "ChatThreadLoadPageBeforeRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 6> kFields{{{"appSessionId"},
                                                        {"projectDirectory"},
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
    static constexpr std::array<ParamField, 2> kFields{{{"appSessionId"}, {"threadId", true}}};
    std::string app_session_id;
    std::optional<std::string> thread_id;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

struct ChatReconcileSessionsRpcParams {
    static constexpr std::string_view kRecordName = "ChatReconcileSessionsRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 3> kFields{{{"projectDirectory"}, {"pageSize"}, {"sessions"}}};
    std::string project_directory;
    std::uint32_t page_size = 0;
    std::vector<ChatReconcileSessionRpcParams> sessions;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

struct ChatExistingSessionsRpcParams {
    static constexpr std::string_view kRecordName = "ChatExistingSessionsRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 4> kFields{
        {{"agent"}, {"projectDirectory", true}, {"pageSize", true}, {"cursor", true}}};
    runtime::ChatAgent agent = runtime::ChatAgent::Codex;
    std::optional<std::string> project_directory;
    std::optional<std::uint64_t> page_size;
    std::optional<std::string> cursor;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

struct ChatPreviewExistingSessionRpcParams {
    static constexpr std::string_view kRecordName = "ChatPreviewExistingSessionRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 4> kFields{
        {{"agent"}, {"projectDirectory", true}, {"conversationId"}, {"pageSize"}}};
    runtime::ChatAgent agent = runtime::ChatAgent::Codex;
    std::optional<std::string> project_directory;
    std::string conversation_id;
    std::uint32_t page_size = 0;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

struct ChatAgentThreadsRpcParams {
    static constexpr std::string_view kRecordName = "ChatAgentThreadsRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 2> kFields{{{"appSessionIds"}, {"projectDirectory"}}};
    std::vector<std::string> app_session_ids;
    std::string project_directory;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

// "run.chatModelOptions" and "run.chatContextUsage" name one session.
struct ChatModelOptionsRpcParams {
    static constexpr std::string_view kRecordName = "ChatModelOptionsRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<ParamField, 1> kFields{{{"appSessionId"}}};
    std::string app_session_id;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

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
    std::string url;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

} // namespace tovalo::remote_api::handlers::run
