/*
 * Builds the permit for a Codex send through a chain of awaited steps, each feeding the next: the
 * mapping names the profile, the profile gives the runtime, the runtime gives the leased client,
 * and that client lists the models the requested pair is resolved against. The permit is filled in
 * only after the last step, so a refused preflight never yields a partly checked one. Afterwards
 * the permit can be compared with a request or turned towards a fresh thread, both without
 * touching its lease.
 */
#include "agents/codex/turns/send/outbox_send/selection.hpp"

#include "agents/codex/app_server/client/shared.hpp"
#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/auth/service.hpp"
#include "agents/codex/turns/send/outbox_send.hpp"
#include "chat/chat_settings/catalog.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "runtime/chat_model_option.hpp"
#include "utils/text/unicode.hpp"

#include <utility>

namespace tovalo::agents::codex::turns::send::outbox_send::selection {

// The preflight stores its thread through this and matches_request compares through it, so " t1 "
// equals "t1" and a string of spaces counts as no thread.
std::optional<std::string> normalized_thread_id(const std::optional<std::string>& thread_id) {
    if (!thread_id || utils::text::is_blank(*thread_id)) return std::nullopt;
    return std::string(utils::text::trim(*thread_id));
}

bool CodexAppServerSelectionPermit::matches_request(std::string_view request_session_id,
                                                    const std::optional<std::string>& request_thread_id,
                                                    const runtime::SessionChatSettingsPair& requested) const {
    if (request_session_id != session_id) return false;
    // After a retarget the permit's side is none, so a request that still names the old thread no
    // longer matches.
    if (normalized_thread_id(request_thread_id) != normalized_thread_id(explicit_thread_id)) return false;
    return requested.model == selection.model && requested.reasoning_effort == selection.reasoning_effort;
}

std::expected<CodexAppServerSelectionPermit, std::string>
CodexAppServerSelectionPermit::retarget_fresh_thread_after_stale_link_clear(CodexAppServerSelectionPermit permit,
                                                                            std::string_view session_id) {
    if (permit.session_id != session_id) return std::unexpected(std::string(kPermitOfAnotherSession));
    // These four change together: a thread id or rollout path left in the mapping would contradict
    // fresh_thread and still point at the cleared link.
    permit.explicit_thread_id.reset();
    permit.mapping.codex_thread_id.reset();
    permit.mapping.rollout_path.reset();
    permit.mapping.fresh_thread = true;
    return permit;
}

chat::send::ChatSendError outbox_error_from_turn_execution(const lifecycle::runner::TurnExecutionError& error) {
    // Once the turn has started, Unadmitted would wrongly say that it never began.
    if (error.turn_was_started()) return chat::send::ChatSendError::uncertain(error.message());
    return chat::send::ChatSendError::unadmitted(error.message());
}

platform::async::Task<SelectionPreflight> preflight_codex_app_server_chat_selection(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string session_id, std::optional<std::string> explicit_thread_id, runtime::SessionChatSettingsPair requested) {
    // The session and thread ids are passed without a move because the permit takes them at the
    // end.
    auto mapped = co_await mapping::resolve_send_mapping(app, settings, session_id, explicit_thread_id);
    if (!mapped) co_return std::unexpected(pre_admission_error(std::move(mapped).error()));

    auto runtime = co_await auth::resolve_and_freeze_agent_chat_codex_runtime_for_send(app, mapped->profile_id);
    if (!runtime) co_return std::unexpected(pre_admission_error(runtime.error()));

    auto leased = co_await app_server::registry::client_lifecycle::lease_codex_app_server_for_runtime(
        app_server::registry::codex_app_server_registry(*app), std::move(*runtime));
    if (!leased) co_return std::unexpected(pre_admission_error(leased.error()));
    // From here every way out drops the lease and the client with `held`.
    auto held = std::move(*leased);

    // An app-server that could not record the history of a spawned task
    // takes no new send until it is replaced.
    held.client->ensure_descendant_source_observer(settings->pool());
    if (auto failure = held.client->shared().publishers.descendant_tracker->failure()) {
        co_return std::unexpected(pre_admission_error(*failure));
    }

    auto models = co_await held.client->list_models();
    if (!models) co_return std::unexpected(pre_admission_error(models.error()));
    // The permit keeps the pair this returns, and matches_request later compares against that pair
    // rather than the raw arguments.
    auto accepted = commands::project::sessions::workspace::chat_settings::catalog::resolve_catalog_chat_pair(
        *models, requested.model, requested.reasoning_effort);
    if (!accepted) co_return std::unexpected(pre_admission_error(accepted.error()));

    CodexAppServerSelectionPermit permit;
    permit.session_id = std::move(session_id);
    permit.explicit_thread_id = normalized_thread_id(explicit_thread_id);
    // The mapping is moved only now, since the runtime step above still reads its profile id.
    permit.mapping = std::move(*mapped);
    // Lease and client move together, which leaves the permit as the lease's sole owner when
    // `held` goes out of scope.
    permit.lease = std::move(held.lease);
    permit.client = std::move(held.client);
    permit.selection = std::move(*accepted);
    co_return permit;
}

} // namespace tovalo::agents::codex::turns::send::outbox_send::selection
