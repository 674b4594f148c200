// The conversations the agents already have (a page of them, a preview of
// one) and the agent threads of sessions of one project. The interface's
// commands answer the same from the same services.
#include "chat/contracts/models/agent_threads.hpp"
#include "chat/contracts/models/conversations.hpp"
#include "chat/entrypoints/handlers/conversations/conversations.hpp"
#include "chat/entrypoints/threads/threads.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "remote_api/handlers/files/git_diff.hpp"
#include "remote_api/handlers/files/path_access.hpp"
#include "remote_api/handlers/files/project_validation.hpp"
#include "remote_api/handlers/run/dispatch.hpp"
#include "remote_api/handlers/run/params.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace tovalo::remote_api::handlers::run {

namespace {

namespace conversations = chat::entrypoints::handlers::conversations;
using params::decode_rpc_params;
using params::optional_non_blank;
using params::required_non_blank;

// The trimmed ids in their first-seen order, each once.
std::expected<std::vector<std::string>, RpcError> parse_agent_thread_session_ids(ChatAgentThreadsRpcParams request) {
    std::vector<std::string> ids;
    for (const auto& entry : request.app_session_ids) {
        const auto trimmed = utils::text::trim(entry);
        if (trimmed.empty()) return std::unexpected(RpcError::invalid_params("sessionId cannot be blank"));
        if (std::find(ids.begin(), ids.end(), trimmed) == ids.end()) ids.emplace_back(trimmed);
    }
    if (ids.empty()) return std::unexpected(RpcError::invalid_params("At least one appSessionId is required"));
    return ids;
}

// A named project must be one the "files" methods admit; it goes on in its
// comparable form, so that "/p/" finds the conversations of "/p".
platform::async::Task<std::expected<std::string, RpcError>> admitted_conversation_project(
    std::shared_ptr<const files::CallExclusions> exclusions, std::string named) {
    auto admitted = co_await platform::async::spawn_blocking(
        [exclusions = std::move(exclusions), text = named] {
            return files::canonicalize_remote_project_directory(*exclusions, text);
        });
    if (!admitted) co_return std::unexpected(std::move(admitted).error());
    co_return files::comparable_project_directory(named);
}

// Blocking. The page without the conversations whose folder is no known
// project: an agent lists the conversations of every folder when it is named
// none, the command-line and editor clients' too.
std::expected<chat::contracts::models::ExistingConversationList, RpcError> of_known_projects(
    const AppPtr& app, chat::contracts::models::ExistingConversationList page) {
    const files::CallExclusions exclusions(app);
    const auto& known = exclusions.known_projects();
    if (!known) return std::unexpected(RpcError::from_app_error(known.error()));
    std::erase_if(page.sessions, [&](const chat::contracts::models::ExistingConversation& conversation) {
        return !known->find(conversation.project_directory);
    });
    return page;
}

} // namespace

platform::async::Task<DispatchResult> handle_chat_existing_sessions(AppPtr app, nlohmann::json params) {
    auto request = decode_rpc_params<ChatExistingSessionsRpcParams>(std::move(params), "run.chatExistingSessions");
    if (!request) co_return std::unexpected(std::move(request).error());
    std::optional<std::string> project_directory = optional_non_blank(std::move(request->project_directory));
    if (project_directory) {
        auto admitted =
            co_await admitted_conversation_project(files::call_exclusions(app), std::move(*project_directory));
        if (!admitted) co_return std::unexpected(std::move(admitted).error());
        project_directory = std::move(*admitted);
    }
    const bool every_folder = !project_directory;
    // The page size and the cursor are the listing's to check.
    auto listed = co_await conversations::list_existing_sessions(app, request->agent, std::move(project_directory),
                                                                 request->page_size, std::move(request->cursor));
    if (!listed) co_return std::unexpected(RpcError::from_app_error(std::move(listed).error()));
    if (every_folder) {
        // The cursor stays the agent's: a page may hold fewer entries than
        // asked for, or none, and still have a next one.
        auto kept = co_await platform::async::spawn_blocking(
            [app, page = std::move(*listed)] { return of_known_projects(app, page); });
        if (!kept) co_return std::unexpected(std::move(kept).error());
        co_return chat::contracts::models::to_json_value(*kept);
    }
    co_return chat::contracts::models::to_json_value(*listed);
}

platform::async::Task<DispatchResult> handle_chat_preview_existing_session(
    AppPtr app, nlohmann::json params, std::shared_ptr<platform::async::HeldForWork> held) {
    auto request =
        decode_rpc_params<ChatPreviewExistingSessionRpcParams>(std::move(params), "run.chatPreviewExistingSession");
    if (!request) co_return std::unexpected(std::move(request).error());
    auto conversation_id = required_non_blank(std::move(request->conversation_id), "conversationId");
    if (!conversation_id) co_return std::unexpected(std::move(conversation_id).error());
    auto page_size = validate_chat_timeline_page_size(request->page_size);
    if (!page_size) co_return std::unexpected(std::move(page_size).error());
    // Only a conversation of a known project is shown, and only the folder
    // names it: the agent checks that the conversation's own folder is that
    // one (the thread's working folder, the project a Claude conversation is
    // saved in). Without a folder a phone could read any thread by its id.
    auto named = required_non_blank(std::move(request->project_directory).value_or(std::string()), "projectDirectory");
    if (!named) co_return std::unexpected(std::move(named).error());
    const auto exclusions = files::call_exclusions(app);
    auto project_directory = co_await admitted_conversation_project(exclusions, std::move(*named));
    if (!project_directory) co_return std::unexpected(std::move(project_directory).error());
    // Only the page size bounds a preview: it is no live timeline, and a
    // client asks for it one conversation at a time.
    auto admission = files::remote_deleted_text_admission(app, exclusions, held);
    auto preview = co_await conversations::preview_existing_session(std::move(app), request->agent,
                                                                    std::move(*project_directory),
                                                                    std::move(*conversation_id), *page_size,
                                                                    std::move(admission));
    if (!preview) co_return std::unexpected(RpcError::from_app_error(std::move(preview).error()));
    co_return chat::presentation::models::timeline_blocks::page::into_value(std::move(*preview));
}

platform::async::Task<DispatchResult> handle_chat_agent_threads(AppPtr app, nlohmann::json params) {
    auto request = decode_rpc_params<ChatAgentThreadsRpcParams>(std::move(params), "run.chatAgentThreads");
    if (!request) co_return std::unexpected(std::move(request).error());
    auto directory = required_non_blank(request->project_directory, "projectDirectory");
    if (!directory) co_return std::unexpected(std::move(directory).error());
    auto ids = parse_agent_thread_session_ids(std::move(*request));
    if (!ids) co_return std::unexpected(std::move(ids).error());
    for (const auto& id : *ids) {
        if (auto exists = co_await validate_session_exists(app, id); !exists)
            co_return std::unexpected(std::move(exists).error());
        if (auto belongs = co_await validate_session_project_directory(app, id, *directory); !belongs)
            co_return std::unexpected(std::move(belongs).error());
    }
    auto listed = co_await chat::entrypoints::threads::chat_list_agent_threads_command(std::move(app), std::move(*ids));
    if (!listed) co_return std::unexpected(RpcError::from_app_error(std::move(listed).error()));
    co_return chat::contracts::models::to_json_value(*listed);
}

} // namespace tovalo::remote_api::handlers::run
