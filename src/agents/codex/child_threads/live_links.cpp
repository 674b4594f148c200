/*
 * Completes message links in order of cost: first those that need no lookup, then, if a sub-agent
 * message is still unlinked, those that need a leased app-server to list threads. Each failure on
 * the way is logged with the session id and hands back the entries as they stand, so the caller
 * gets its whole list in every case.
 */
#include "agents/codex/child_threads/live_links.hpp"

#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/child_threads/message_links.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::agents::codex::child_threads::live_links {

namespace {

constexpr std::string_view kLiveLinksLogTarget = "app::agents::codex::child_threads::live_links";
constexpr std::string_view kLiveLinksWarning = "Could not resolve Codex message links for '{}': {}";

} // namespace

platform::async::Task<Entries> complete_live_links(std::shared_ptr<platform::shell::AppHandle> app,
                                                   std::string app_session_id, Entries entries) {
    // With no agents given, this pass can set root links only. It runs before the lease so that
    // those links are kept when the lease fails.
    message_links::apply_links(entries, {});
    if (!message_links::needs_agent_links(entries)) co_return entries;
    auto leased =
        co_await app_server::registry::client_lifecycle::lease_codex_app_server_for_agent_chat_session(app, app_session_id);
    if (!leased) {
        LOG_WARN(kLiveLinksLogTarget, kLiveLinksWarning, app_session_id, leased.error().to_string());
        co_return entries;
    }
    auto settings = app->try_state<db_utils::SettingsRepository>();
    if (!settings) {
        LOG_WARN(kLiveLinksLogTarget, kLiveLinksWarning, app_session_id, "The settings repository is not initialized.");
        co_return entries;
    }
    // `leased` holds the app-server until the completion has ended.
    auto completed = co_await message_links::complete_links(app, leased->client, std::move(settings), app_session_id,
                                                            entries);
    // An error is only logged, because complete_links writes into `entries` by reference: links
    // set before the failure are already in the list returned below.
    if (!completed) LOG_WARN(kLiveLinksLogTarget, kLiveLinksWarning, app_session_id, completed.error().to_string());
    co_return entries;
}

} // namespace tovalo::agents::codex::child_threads::live_links
