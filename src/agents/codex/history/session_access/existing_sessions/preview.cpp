/*
 * Goes from a typed thread id to a finished chat window without creating a session. A client is
 * leased, the thread is read and checked, its history mode settles how the rollout path is passed
 * on, and the window is then built under the boundary lock. Each step returns its error at once,
 * so the later ones work on a thread that has passed the checks. The trimmed id is the one value
 * used throughout, for the read, the check, the lock and the window.
 */
#include "agents/codex/history/session_access/existing_sessions/preview.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/client/conversation/threads.hpp"
#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/history/session_access/chat/loading.hpp"
#include "agents/codex/history/session_access/existing_sessions/exact_path_checks.hpp"
#include "agents/codex/history/string_field.hpp"
#include "agents/codex/history/timeline/protocol/chat_window.hpp"
#include "agents/codex/history/timeline/protocol/restart_reconciliation.hpp"
#include "db_utils/registered_settings.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace tovalo::agents::codex::history::session_access::existing_sessions {

using ::tovalo::chat::presentation::models::timeline_blocks::page::ChatLoadResult;
using platform::async::Task;

// The parameters are taken by value because the coroutine is suspended at its awaits, when
// references to a caller's temporaries could already dangle.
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
    // False leaves the turns out; the checks and the mode below need only the thread's own
    // members.
    auto thread = co_await leased->client->read_thread(thread_id, false);
    if (!thread) co_return Err(std::move(thread).error());
    // Runs before the lock is taken, so a child thread or one of another project is refused
    // without any history being built.
    CO_TRY(validate_attachable_protocol_thread(*thread, thread_id, project_directory));

    auto mode = app_server::client::conversation::threads::thread_history_mode_of(*thread, thread_id);
    if (!mode) co_return Err(std::move(mode).error());
    // Legacy is the mode whose history comes from the rollout file; the flag tells the helper
    // below which rule to apply to the path.
    const bool reads_file = *mode == app_server::client::conversation::threads::CodexThreadHistoryMode::Legacy;
    auto rollout_path = chat::loading::rollout_path_for_history_mode(reads_file, string_field(*thread, "path"));

    // The handle is dereferenced here, so app must not be null.
    auto settings = db_utils::registered_settings(*app);
    if (!settings) co_return Err(std::move(settings).error());
    std::optional<std::string> presented_directory;
    // A blank directory becomes none, matching the check above, which skips the project comparison
    // for it.
    if (project_directory && !utils::text::trim(*project_directory).empty()) {
        presented_directory = std::string(utils::text::trim(*project_directory));
    }

    // The thread belongs to no session yet: its own id stands for the session
    // and the timeline target, as it does for the boundary.
    auto guard = co_await timeline::protocol::restart_reconciliation::lock_restart_history_source_boundary(thread_id);
    // The lease is held while the window is built and dropped with this frame.
    const auto profile_id = leased->runtime.storage_profile_id;
    // The guard moves into the builder together with the source, so the lock covers the building
    // of the window. The thread id is copied into three fields and must not be moved into the
    // first of them.
    auto window = co_await timeline::protocol::build_protocol_chat_window_result(
        std::move(guard), timeline::protocol::ProtocolWindowSource{
                              .app = app,
                              .runtime = leased->runtime,
                              .client = leased->client,
                              .thread_id = thread_id,
                              .app_session_id = thread_id,
                              .settings = std::move(*settings),
                              .timeline_target_id = thread_id,
                              .profile_id = profile_id,
                              .project_directory = std::move(presented_directory),
                              .exact_rollout_path = std::move(rollout_path),
                              .page_size = page_size,
                          });
    co_return window;
}

} // namespace tovalo::agents::codex::history::session_access::existing_sessions
