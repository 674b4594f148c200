#include "agents/codex/history/session_access/existing_sessions/preview.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/client/conversation/threads.hpp"
#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/history/session_access/chat/loading.hpp"
#include "agents/codex/history/session_access/existing_sessions/attachable_thread.hpp"
#include "agents/codex/history/string_field.hpp"
#include "agents/codex/history/timeline/protocol/chat_window.hpp"
#include "agents/codex/history/timeline/protocol/restart_reconciliation.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace tovalo::agents::codex::history::session_access::existing_sessions {

using ::tovalo::chat::presentation::models::timeline_blocks::page::ChatLoadResult;
using platform::async::Task;

Task<Result<ChatLoadResult>> preview_existing_codex_app_server_session(std::shared_ptr<platform::shell::AppHandle> app,
                                                                      std::optional<std::string> project_directory,
                                                                      std::string conversation_id,
                                                                      std::uint64_t page_size) {
    std::string thread_id(utils::text::trim(conversation_id));
    if (thread_id.empty()) co_return Err(AppError::validation_error(std::string(kCodexSessionIdRequired)));

    // No app session: the active Codex profile's app-server.
    auto leased =
        co_await app_server::registry::client_lifecycle::lease_codex_app_server_for_agent_chat_session(app, std::nullopt);
    if (!leased) co_return Err(std::move(leased).error());
    auto thread = co_await leased->client->read_thread(thread_id, false);
    if (!thread) co_return Err(std::move(thread).error());
    CO_TRY(validate_attachable_protocol_thread(*app, *thread, thread_id, project_directory));

    auto mode = app_server::client::conversation::threads::thread_history_mode_of(*thread, thread_id);
    if (!mode) co_return Err(std::move(mode).error());
    const bool reads_file = *mode == app_server::client::conversation::threads::CodexThreadHistoryMode::Legacy;
    auto rollout_path = chat::loading::rollout_path_for_history_mode(reads_file, string_field(*thread, "path"));

    auto guard = co_await timeline::protocol::restart_reconciliation::lock_restart_history_source_boundary(app, thread_id);
    if (!guard) co_return Err(std::move(guard).error());
    // The guard and the lease are held while the window is built and dropped with this frame.
    auto window = co_await timeline::protocol::build_protocol_chat_window_result(
        std::move(app), leased->client, std::move(thread_id), std::move(rollout_path), page_size);
    co_return window;
}

} // namespace tovalo::agents::codex::history::session_access::existing_sessions
