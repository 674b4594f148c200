/*
 * Resolves a session to its agent threads in a chain of awaited steps, where an error from a step
 * ends the chain and becomes the result. The session id leads to a linked thread, the thread to
 * the runtime that owns it, and the runtime to a leased app-server. The lease is taken midway
 * because the descendant listing and the metadata step after it both work through the leased
 * client. Repository reads block, so they run through spawn_blocking instead of on the coroutine's
 * own thread.
 */
#include "agents/codex/child_threads/listing.hpp"

#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/auth/service.hpp"
#include "agents/codex/child_threads/descendants.hpp"
#include "agents/codex/session/mapping.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "runtime/codex_profile_id.hpp"
#include "utils/sessions/identifiers.hpp"

#include <utility>

namespace tovalo::agents::codex::child_threads {

using platform::async::Task;

namespace {

// A relative or missing path names no file the app-server could read.
bool listing_has_absolute_rollout_path(const session::mapping::CodexSessionMappingResolution& mapping) {
    // The emptiness test has to come before front(), which is undefined on an empty string.
    // "/data/a.jsonl" passes, "data/a.jsonl" does not.
    return mapping.rollout_path && !mapping.rollout_path->empty() && mapping.rollout_path->front() == '/';
}

} // namespace

Task<Result<AgentThreads>> list_agent_threads(std::shared_ptr<platform::shell::AppHandle> app,
                                              std::string app_session_id) {
    auto settings = app->try_state<db_utils::SettingsRepository>();
    if (!settings) co_return Err(AppError::internal_error("The settings repository is not initialized."));
    auto threads = co_await list_agent_threads_for_session(std::move(app), std::move(settings), std::move(app_session_id));
    co_return threads;
}

Task<Result<AgentThreads>> list_agent_threads_for_session(std::shared_ptr<platform::shell::AppHandle> app,
                                                          std::shared_ptr<db_utils::SettingsRepository> settings,
                                                          std::string app_session_id) {
    auto mapping = co_await session::mapping::resolve_codex_session_mapping(app, settings, app_session_id);
    if (!mapping) co_return Err(std::move(mapping).error());
    // An unlinked session is an empty success, not an error, so the caller sees a session without
    // agents. The test also guards the dereference of codex_thread_id that follows.
    if (!mapping->codex_thread_id || !listing_has_absolute_rollout_path(*mapping)) co_return AgentThreads{};
    const std::string thread_id = *mapping->codex_thread_id;

    // The owner has to be settled before the lease, since the lease is made for one given runtime.
    // The arguments are not moved because later steps use them again.
    auto runtime = co_await root_owning_runtime(app, settings, app_session_id, thread_id);
    if (!runtime) co_return Err(std::move(runtime).error());
    auto leased = co_await app_server::registry::client_lifecycle::lease_codex_app_server_for_runtime(
        app_server::registry::codex_app_server_registry(*app), std::move(*runtime));
    if (!leased) co_return Err(std::move(leased).error());
    // `leased` holds the app-server until this listing returns, on every path.
    std::string base_id(utils::sessions::base_session_id(app_session_id));
    // `app` and the client are not moved here, as the metadata step still needs both.
    auto threads = co_await agent_threads_below(app, settings, leased->client, std::move(base_id), thread_id);
    if (!threads) co_return Err(std::move(threads).error());
    auto completed = co_await execution_metadata::apply_execution_metadata(*app, leased->client, std::move(*threads));
    co_return completed;
}

Task<Result<auth::owned_runtime::AppOwnedCodexRuntime>> root_owning_runtime(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string app_session_id, std::string thread_id) {
    std::string base_id(utils::sessions::base_session_id(app_session_id));
    // The job holds its own reference to the repository and its own base id, so it does not depend
    // on this frame's locals.
    auto links = co_await platform::async::spawn_blocking([settings, base_id = std::move(base_id)] {
        return settings->load_codex_session_source_links_for_base_session(base_id);
    });
    if (!links) co_return Err(std::move(links).error());
    // Stays empty when no link names the thread with a profile, or when the first such link has an
    // id that does not parse.
    std::optional<ProfileId> owner;
    // For thread t1 and the links (t1, no profile), (t2, p2), (t1, p1), (t1, p9), the first two
    // are skipped, p1 is taken and p9 is never looked at.
    for (const auto& link : *links) {
        if (link.codex_thread_id != thread_id || link.profile_id.empty()) continue;
        // A profile id that does not parse falls back to the storage-neutral runtime.
        if (auto parsed = ProfileId::parse(link.profile_id)) owner = std::move(*parsed);
        // Stands outside the parse test on purpose of the rule: the first matching link decides,
        // and a later one is not tried even if its id would parse.
        break;
    }
    if (owner) {
        auto runtime = co_await auth::for_profile(std::move(app), std::move(*owner));
        co_return runtime;
    }
    auto runtime = co_await auth::resolve_storage_neutral_agent_chat_codex_runtime(std::move(app));
    co_return runtime;
}

Task<Result<AgentThreads>> agent_threads_below(std::shared_ptr<platform::shell::AppHandle> app,
                                               std::shared_ptr<db_utils::SettingsRepository> settings,
                                               std::shared_ptr<app_server::CodexAppServerClient> client,
                                               std::string base_session_id, std::string thread_id) {
    // The linked thread itself is left out: the sources are the session's other threads.
    auto sources = co_await platform::async::spawn_blocking(
        [settings = std::move(settings), base_session_id = std::move(base_session_id), thread_id] {
            // The thread id was copied into the job rather than moved, because the enumeration
            // below needs it too.
            return settings->load_codex_history_sources(base_session_id, thread_id);
        });
    if (!sources) co_return Err(std::move(sources).error());
    // The sources are only lent here; the append step afterwards consumes them. It must run
    // second, since it takes the enumerated agents to tell which linked ones are missing.
    auto below = co_await enumerate_descendant_agents(*app, client, thread_id, *sources);
    if (!below) co_return Err(std::move(below).error());
    auto all = co_await append_linked_agents_missing_from_index(*app, std::move(client), std::move(*sources),
                                                               std::move(*below));
    co_return all;
}

} // namespace tovalo::agents::codex::child_threads
