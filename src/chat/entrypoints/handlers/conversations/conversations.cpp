/*
 * Passes conversation requests to the agent dispatch and returns its errors as they are. Listing
 * is a plain hand-over and resolving only wraps the id, while a preview is checked first and
 * completed afterwards: its deleted files get their text once the rows are loaded.
 */
#include "chat/entrypoints/handlers/conversations/conversations.hpp"

#include "agents/dispatch/conversations.hpp"
#include "chat/entrypoints/handlers/timeline/timeline.hpp"
#include "platform/async/runtime.hpp"

#include <utility>

namespace tovalo::chat::entrypoints::handlers::conversations {

using platform::async::Task;

Task<Result<ExistingConversationList>> list_existing_sessions(std::shared_ptr<platform::shell::AppHandle> app,
                                                              runtime::ChatAgent agent,
                                                              std::optional<std::string> project_directory,
                                                              std::optional<std::uint64_t> page_size,
                                                              std::optional<std::string> cursor) {
    auto page = co_await agents::dispatch::conversations::list_existing_conversations(
        std::move(app), agent, std::move(project_directory), page_size, std::move(cursor));
    co_return page;
}

Task<Result<ChatLoadResult>> preview_existing_session(std::shared_ptr<platform::shell::AppHandle> app,
                                                      runtime::ChatAgent agent,
                                                      std::optional<std::string> project_directory,
                                                      std::string conversation_id, std::uint64_t page_size,
                                                      presentation::timeline::patches::patch_blocks::DeletedTextAdmission
                                                          deleted_texts) {
    // An invalid size ends the coroutine here, before any conversation is read. The listing has no
    // such check because its size is optional and left to the dispatch.
    CO_TRY(timeline::check_page_size(page_size));
    // The project directory is copied into this call, not moved, because the deletion step below
    // still needs it.
    auto preview = co_await agents::dispatch::conversations::preview_existing_conversation(
        std::move(app), agent, project_directory, std::move(conversation_id), page_size);
    if (!preview) co_return preview;
    // Changes the loaded timeline in place and gives back no result, so from here on the preview
    // is returned as a success.
    co_await presentation::timeline::patches::patch_blocks::fill_deleted_texts(
        preview->timeline, std::move(project_directory), std::move(deleted_texts));
    co_return preview;
}

Task<Result<ChatResolveResult>> resolve(std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id) {
    auto native = co_await agents::dispatch::conversations::resolve_native_conversation_id(std::move(app),
                                                                                           std::move(app_session_id));
    if (!native) co_return Err(std::move(native).error());
    // The inner value may be empty, which is a successful answer for a session without a native
    // conversation; only a failed lookup takes the error path above.
    co_return ChatResolveResult{std::move(*native)};
}

} // namespace tovalo::chat::entrypoints::handlers::conversations
