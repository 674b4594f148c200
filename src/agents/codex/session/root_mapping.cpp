/*
 * Finds the Codex thread that a chat should read, following a link that names a child thread up to
 * its root. There are two entry points, one with the send check and one with the lighter load
 * check. Both first resolve the session's link, then pass the checked resolution to one shared
 * step, which leases an app-server and asks it for the root. Ownership of the rollout file steers
 * the route: a file outside the profile's folders skips the app-server. Errors from any stage go
 * straight back to the caller.
 */
#include "agents/codex/session/root_mapping.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/auth/owned_runtime.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "runtime/codex_profile_id.hpp"

#include <utility>

namespace tovalo::agents::codex::session::root_mapping {

using mapping::CodexSessionMappingResolution;
using platform::async::Task;

namespace {

// False also covers a link with no rollout path, so callers test `rollout_path` as well to tell an
// external file from no file at all.
bool root_mapping_profile_owned(const platform::shell::AppHandle& app, const CodexSessionMappingResolution& r) {
    return mapping::available_rollout_path_is_profile_owned(app, r.status, r.profile_id, r.rollout_path);
}

// The root of `thread_id`, asked of the client; the lease is dropped with
// the frame once the walk has ended.
Task<Result<std::string>> root_thread_of(std::shared_ptr<app_server::CodexAppServerClient> client,
                                         std::unique_ptr<app_server::registry::CodexAppServerLease> lease,
                                         std::string thread_id) {
    // The lease has to outlive this await. The result, error or not, is held in the frame until
    // the lease is gone.
    auto root = co_await client->root_thread_id_for_direct_input(std::move(thread_id));
    lease.reset();
    co_return root;
}

} // namespace

// An absent status compares unequal to "available", so it gives none, just as "profile_required"
// does. The returned profile is a copy and may itself be absent.
std::optional<std::string> indexed_profile_id_for_load(const CodexSessionMappingResolution& resolution, bool owned) {
    if (resolution.status != "available" || !owned) return std::nullopt;
    return resolution.profile_id;
}

Task<Result<CodexSessionMappingResolution>> resolve_linked_root_codex_session_mapping(
    CodexSessionMappingResolution resolution, std::shared_ptr<platform::shell::AppHandle> app,
    std::string app_session_id, std::string thread_id) {
    // A path that is not profile-owned ends here, before any lease. This includes a
    // "profile_required" link with a path, so the fallback lease further down is reached only by
    // links without a rollout path.
    if (resolution.rollout_path && !root_mapping_profile_owned(*app, resolution)) co_return resolution;

    // Starting value only: each branch either assigns the client's answer or returns its own error
    // first.
    Result<std::string> root = std::string();
    if (root_mapping_profile_owned(*app, resolution) && resolution.status == "available" && resolution.profile_id) {
        auto profile = ProfileId::parse(*resolution.profile_id);
        if (!profile) co_return Err(std::move(profile).error());
        auto runtime = auth::owned_runtime::AppOwnedCodexRuntime::for_profile(*app, profile->as_str());
        if (!runtime) co_return Err(std::move(runtime).error());
        auto leased = co_await app_server::registry::client_lifecycle::lease_codex_app_server_for_runtime(
            app_server::registry::codex_app_server_registry(*app), std::move(*runtime));
        if (!leased) co_return Err(std::move(leased).error());
        // `thread_id` is copied into the call because it is still compared with the answer and
        // logged afterwards.
        root = co_await root_thread_of(std::move(leased->client), std::move(leased->lease), thread_id);
    } else {
        auto leased =
            co_await app_server::registry::client_lifecycle::lease_codex_app_server_for_agent_chat_session(app, app_session_id);
        if (!leased) co_return Err(std::move(leased).error());
        root = co_await root_thread_of(std::move(leased->client), std::move(leased->lease), thread_id);
    }
    if (!root) co_return Err(std::move(root).error());

    // With a link to "child" whose root is "top", `codex_thread_id` becomes "top", while the
    // profile, rollout path and status keep the link's values. A thread that is its own root
    // leaves the resolution untouched.
    if (*root != thread_id) {
        LOG_WARN(kRootMappingLogTarget,
                 "chat_load_command: session '{}' was linked to child Codex thread '{}'; loading root thread '{}' "
                 "instead",
                 app_session_id, thread_id, *root);
        resolution.codex_thread_id = std::move(*root);
    }
    co_return resolution;
}

Task<Result<CodexSessionMappingResolution>> resolve_root_codex_session_mapping(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string app_session_id) {
    auto resolved = co_await mapping::resolve_codex_session_mapping(app, settings, app_session_id);
    if (!resolved) co_return Err(std::move(resolved).error());
    auto validated = co_await mapping::validate_codex_session_mapping(app, std::move(settings), std::move(*resolved));
    if (!validated) co_return Err(std::move(validated).error());
    if (!validated->codex_thread_id) co_return std::move(*validated);
    // Copied out in its own statement, since the next call moves the whole resolution and the
    // order in which arguments are evaluated is not fixed.
    std::string thread_id = *validated->codex_thread_id;
    auto linked = co_await resolve_linked_root_codex_session_mapping(std::move(*validated), std::move(app),
                                                                     std::move(app_session_id), std::move(thread_id));
    co_return linked;
}

Task<Result<std::optional<RootCodexLoadTarget>>> resolve_root_codex_session_mapping_for_load(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string app_session_id) {
    auto resolved = co_await mapping::resolve_codex_session_mapping(app, std::move(settings), app_session_id);
    if (!resolved) co_return Err(std::move(resolved).error());
    auto checked = mapping::validate_codex_session_mapping_for_load(std::move(*resolved));
    if (!checked) co_return Err(std::move(checked).error());
    // A session without a thread is a success holding an empty optional, which callers must tell
    // apart from an error.
    if (!checked->codex_thread_id) co_return std::optional<RootCodexLoadTarget>();

    std::string thread_id = *checked->codex_thread_id;
    // Worked out before `checked` is moved away; the same answer later decides whether the target
    // carries a profile.
    const bool owned = root_mapping_profile_owned(*app, *checked);
    // An external or not yet "available" file is loaded under the linked thread id and without an
    // indexed profile.
    if (!owned && checked->rollout_path) {
        co_return std::optional<RootCodexLoadTarget>(RootCodexLoadTarget{thread_id, checked->rollout_path, std::nullopt});
    }

    auto linked = co_await resolve_linked_root_codex_session_mapping(std::move(*checked), app, app_session_id,
                                                                     std::move(thread_id));
    if (!linked) co_return Err(std::move(linked).error());
    auto indexed = indexed_profile_id_for_load(*linked, owned);
    // The linked step replaces the thread id but does not clear it, so this guards that invariant
    // before the dereference below.
    if (!linked->codex_thread_id) co_return Err(AppError::internal_error(std::string(kLinkedMappingLostThread)));
    co_return std::optional<RootCodexLoadTarget>(
        RootCodexLoadTarget{std::move(*linked->codex_thread_id), std::move(linked->rollout_path), std::move(indexed)});
}

} // namespace tovalo::agents::codex::session::root_mapping
