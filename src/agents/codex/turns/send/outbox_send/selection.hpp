// The selection of a Codex send, checked before the send is admitted: the
// session's mapping, the runtime of its profile, a leased and healthy
// app-server and a model pair that app-server offers. The permit that proves
// it holds the lease of the app-server that will run the turn. Also how the
// failure of a turn's execution becomes the send's error.
#pragma once

#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/turns/lifecycle/runner/turn_execution_error.hpp"
#include "agents/codex/turns/send/mapping.hpp"
#include "chat/send/send_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/chat_settings.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::agents::codex::turns::send::outbox_send::selection {

inline constexpr std::string_view kPermitOfAnotherSession =
    "The prevalidated model selection belongs to another chat session.";

// None when absent or blank, else trimmed.
std::optional<std::string> normalized_thread_id(const std::optional<std::string>& thread_id);

// Move-only: dropping it releases the lease.
struct CodexAppServerSelectionPermit {
    std::string session_id;
    std::optional<std::string> explicit_thread_id;  // trimmed; none for an absent or blank one
    mapping::ResolvedSendMapping mapping;
    std::unique_ptr<app_server::registry::CodexAppServerLease> lease;
    std::shared_ptr<app_server::CodexAppServerClient> client;
    runtime::SessionChatSettingsPair selection;  // copies of the requested pair

    // Same session, same explicit thread (both none, or equal once trimmed)
    // and the same model and effort exactly.
    bool matches_request(std::string_view request_session_id, const std::optional<std::string>& request_thread_id,
                         const runtime::SessionChatSettingsPair& requested) const;
    // The permit for a fresh thread once the session's stale link was
    // cleared: no explicit thread, no mapped thread or rollout path; the
    // selection, profile and lease kept. Another session's permit is refused
    // (and dropped).
    static std::expected<CodexAppServerSelectionPermit, std::string> retarget_fresh_thread_after_stale_link_clear(
        CodexAppServerSelectionPermit permit, std::string_view session_id);
};

// Unadmitted with the text when the turn was refused or not started;
// Uncertain with the failure's message once "turn/start" was written.
chat::send::ChatSendError outbox_error_from_turn_execution(const lifecycle::runner::TurnExecutionError& error);

using SelectionPreflight = std::expected<CodexAppServerSelectionPermit, chat::send::ChatSendError>;

// Mapping, frozen runtime, lease, the app-server's descendant-source health
// and its "model/list", in this order; the first failure refuses the send as
// Unadmitted with its text (an error value's display text) and releases what
// was taken.
platform::async::Task<SelectionPreflight> preflight_codex_app_server_chat_selection(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    std::string session_id, std::optional<std::string> explicit_thread_id, runtime::SessionChatSettingsPair requested);

} // namespace tovalo::agents::codex::turns::send::outbox_send::selection
