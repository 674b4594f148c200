/*
 * Works out the thread, profile and history file of a send in two stages. The first reads the link
 * of the base session, validates it and, when another thread is asked for, swaps in that thread's
 * recorded source. The second needs a live client and decides whether the file path stays in the
 * mapping or the thread is resumed by id. The external-source test uses the same ownership check
 * as the second stage, so the two agree on which files belong to the runtime.
 */
#include "agents/codex/turns/send/mapping.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/client/conversation/threads.hpp"
#include "agents/codex/auth/owned_runtime.hpp"
#include "agents/codex/turns/send/outbox_send/selection.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <utility>

namespace tovalo::agents::codex::turns::send::mapping {

std::optional<std::string> available_profile_id(const CodexSessionMappingResolution& resolution) {
    if (resolution.status != "available") return std::nullopt;
    return resolution.profile_id;
}

ResolvedSendMapping resolve_send_mapping_from_read_resolution(CodexSessionMappingResolution resolution) {
    ResolvedSendMapping mapping;
    mapping.profile_id = available_profile_id(resolution);
    mapping.fresh_thread = !resolution.codex_thread_id.has_value();
    mapping.codex_thread_id = std::move(resolution.codex_thread_id);
    mapping.rollout_path = std::move(resolution.rollout_path);
    return mapping;
}

platform::async::Task<SendMappingResolution> resolve_send_mapping(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string session_id, std::optional<std::string> explicit_thread_id) {
    const std::string base_session_id(utils::sessions::base_session_id(session_id));
    auto resolved = co_await session::mapping::resolve_codex_session_mapping(app, settings, base_session_id);
    if (!resolved) co_return std::unexpected(resolved.error().to_string());

    const auto requested = outbox_send::selection::normalized_thread_id(explicit_thread_id);
    // An explicit thread is accepted only beside a linked root thread, and this is checked before
    // the resolution is moved into validation.
    if (requested && !resolved->codex_thread_id) {
        co_return std::unexpected(fmt::format(fmt::runtime(kNoLinkedRootThread), base_session_id));
    }
    auto validated = co_await session::mapping::validate_codex_session_mapping(app, settings, std::move(*resolved));
    if (!validated) co_return std::unexpected(validated.error().to_string());
    auto mapping = resolve_send_mapping_from_read_resolution(std::move(*validated));
    // Asking for the root thread itself is the same as asking for none, so no history lookup
    // follows.
    if (!requested || requested == mapping.codex_thread_id) co_return mapping;

    auto target = settings->load_codex_history_target(base_session_id, *requested);
    if (!target) co_return std::unexpected(target.error().to_string());
    // The lookup has two layers: the outer one is a failed read, the inner one a thread with no
    // recorded source.
    if (!*target) co_return std::unexpected(fmt::format(fmt::runtime(kThreadSourceMissing), *requested));
    // The profile id is left as the root link gave it. With root T1 and a request for T2, the send
    // uses T2 and T2's file under the profile of T1's link.
    mapping.codex_thread_id = (*target)->thread_id;
    mapping.rollout_path = (*target)->rollout_path;
    mapping.fresh_thread = false;
    co_return mapping;
}

platform::async::Task<SendMappingResolution> resolve_send_history_route(
    ResolvedSendMapping mapping, const auth::owned_runtime::AppOwnedCodexRuntime& runtime,
    app_server::CodexAppServerClient& client) {
    if (!mapping.codex_thread_id || !mapping.rollout_path) co_return mapping;
    // An external path is returned as it stands, untrimmed, and the app-server is not asked for
    // the history mode.
    if (!session::mapping::rollout_path_is_owned_by_runtime(*mapping.rollout_path, runtime.storage_home)) {
        co_return mapping;
    }
    auto mode = co_await client.thread_history_mode(*mapping.codex_thread_id);
    if (!mode) co_return std::unexpected(mode.error().to_string());
    if (*mode == app_server::client::conversation::threads::CodexThreadHistoryMode::Paginated) {
        mapping.rollout_path.reset();
        co_return mapping;
    }
    const auto trimmed = utils::text::trim(*mapping.rollout_path);
    if (trimmed.empty()) {
        // A path of spaces alone counts as no path, so the thread is then resumed by its id.
        mapping.rollout_path.reset();
    } else {
        mapping.rollout_path = std::string(trimmed);
    }
    co_return mapping;
}

bool send_history_route_is_external_exact_source(const auth::owned_runtime::AppOwnedCodexRuntime& runtime,
                                                 const ResolvedSendMapping& route) {
    if (!route.rollout_path) return false;
    return !session::mapping::rollout_path_is_owned_by_runtime(*route.rollout_path, runtime.storage_home);
}

} // namespace tovalo::agents::codex::turns::send::mapping
