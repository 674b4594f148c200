/*
 * Builds the source a watched thread's follower reads from, and hands it out only once the thread
 * is shown to belong to the session. Control runs from leasing the client, through subscribing, to
 * resolving the thread's root and comparing it with the root of the session's linked thread. Any
 * failing step returns its error, and the subscriptions made so far are dropped with the
 * coroutine. Each ancestry lookup has its own time limit.
 */
#include "agents/codex/turns/watched_threads/approval_observer.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/client/shared.hpp"
#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/session/mapping.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <fmt/format.h>

namespace tovalo::agents::codex::turns::watched_threads::approval_observer {

namespace {

// The root of `thread_id` within the limit; `timeout_text` names the thread
// the caller asked about.
platform::async::Task<Result<std::string>> watched_root_within_limit(
    std::shared_ptr<app_server::CodexAppServerClient> client, std::string thread_id, std::string timeout_text) {
    // Two layers of failure come back: the outer one is the timeout, turned into an external
    // service error, and the inner one is the lookup's own result, passed on unchanged.
    auto resolved = co_await platform::async::timeout(kWatchedRootLookupLimit,
                                                      client->root_thread_id_for_direct_input(std::move(thread_id)));
    if (!resolved) co_return Err(AppError::external_service_error(std::move(timeout_text)));
    co_return std::move(*resolved);
}

} // namespace

platform::async::Task<Result<std::string>> verified_watched_thread_root(
    std::shared_ptr<app_server::CodexAppServerClient> client, std::string thread_id) {
    // Formatted before the call below, which moves thread_id away.
    auto text = fmt::format("Timed out resolving root ancestry for watched Codex thread '{}' after {} seconds",
                            thread_id, kWatchedRootLookupLimit.count());
    auto root = co_await watched_root_within_limit(std::move(client), std::move(thread_id), std::move(text));
    co_return root;
}

// Plain comparison of two ids that must already be resolved to roots; an unresolved child id would
// be rejected even if it shares the root.
Result<void> ensure_matching_root(std::string_view thread_id, std::string_view app_session_id,
                                  std::string_view linked_root_thread_id, std::string_view root_thread_id) {
    if (linked_root_thread_id == root_thread_id) return {};
    return Err(AppError::validation_error(
        fmt::format("Codex thread '{}' does not belong to session '{}'", thread_id, app_session_id)));
}

// `root_thread_id` must be the resolved root of `thread_id`; it is taken as given here, and
// `thread_id` itself serves only the error texts.
platform::async::Task<Result<void>> verify_watched_thread_root_matches_session(
    std::shared_ptr<app_server::CodexAppServerClient> client, std::shared_ptr<platform::shell::AppHandle> app,
    std::string app_session_id, std::string thread_id, std::string root_thread_id) {
    auto settings = app->try_state<db_utils::SettingsRepository>();
    if (!settings) co_return Err(AppError::internal_error("The settings repository is not initialized."));
    auto mapping = co_await session::mapping::resolve_codex_session_mapping(app, std::move(settings), app_session_id);
    if (!mapping) co_return Err(std::move(mapping).error());
    // A session without a linked thread is refused, since there is nothing to compare the root
    // with.
    if (!mapping->codex_thread_id) {
        co_return Err(AppError::validation_error(fmt::format(
            "Session '{}' has no linked root for watched Codex thread '{}'", app_session_id, thread_id)));
    }
    std::string linked_root = *mapping->codex_thread_id;
    // Equal ids need no second lookup. Otherwise the linked thread may itself be a descendant: if
    // the link is B and B's root is A, a watched thread with root A still matches. This lookup
    // gets a fresh 10 seconds, so the two together can take up to 20.
    if (linked_root != root_thread_id) {
        auto text = fmt::format("Timed out verifying linked root ancestry for watched Codex thread '{}' after {} seconds",
                                thread_id, kWatchedRootLookupLimit.count());
        // The client's shared pointer and the linked id are passed as copies, because linked_root
        // is overwritten only after the lookup succeeds.
        auto resolved = co_await watched_root_within_limit(client, linked_root, std::move(text));
        if (!resolved) co_return Err(std::move(resolved).error());
        linked_root = std::move(*resolved);
    }
    co_return ensure_matching_root(thread_id, app_session_id, linked_root, root_thread_id);
}

platform::async::Task<Result<WatchedThreadSource>> prepare_watched_thread_source(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id, std::string thread_id) {
    auto leased = co_await app_server::registry::client_lifecycle::lease_codex_app_server_for_agent_chat_session(
        app, app_session_id);
    if (!leased) co_return Err(std::move(leased).error());
    if (!leased->client) co_return Err(AppError::internal_error("The leased Codex app-server has no client."));
    // A copy of the shared pointer keeps the client object alive in the returned source after the
    // lease has ended.
    auto client = leased->client;
    // Subscribed before any check, so that nothing announced meanwhile is missed.
    auto notifications = client->shared().publishers.broadcasts.notifications.subscribe();
    auto approvals = client->shared().publishers.approval_events.subscribe();

    auto root = co_await verified_watched_thread_root(client, thread_id);
    if (!root) co_return Err(std::move(root).error());
    // Runs second because it needs the root resolved above; thread_id is passed as a copy in both
    // calls.
    auto matches = co_await verify_watched_thread_root_matches_session(client, app, app_session_id, thread_id, *root);
    if (!matches) co_return Err(std::move(matches).error());
    // The lease goes here: a follower holds none.
    co_return WatchedThreadSource{std::move(*root), std::move(client), std::move(notifications), std::move(approvals)};
}

} // namespace tovalo::agents::codex::turns::watched_threads::approval_observer
