// Getting a Codex turn back after its notification stream was lost: the
// runtime's app-server leased again, the thread resumed there, and the turn
// either followed to its end or taken as it ended meanwhile. When that is not
// possible the turn is abandoned on the app-server, so that it does not keep
// running unobserved, and a failure is reported.
#pragma once

#include "agents/codex/app_server/types/terminal_failures.hpp"
#include "agents/codex/app_server/types/turn_requests.hpp"
#include "agents/codex/auth/owned_runtime.hpp"
#include "agents/codex/turns/lifecycle/active_turns.hpp"
#include "agents/codex/turns/lifecycle/goal_continuations/continuation_loop.hpp"
#include "agents/codex/turns/timeline/live_timeline/live_timeline.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::agents::codex::turns::observations::observed_approval_requests {
class ObservedApprovalRequests;
}
namespace tovalo::agents::codex::turns::observations::observed_agent_communications {
class ObservedAgentCommunications;
}

namespace tovalo::agents::codex::turns::lifecycle::recovery::connection {

inline constexpr std::string_view kConnectionRecoveryLogTarget = "app::agents::codex::turns::lifecycle::recovery";
// A turn joined while the app-server lists it as running, and that then sends
// nothing at all for this long, is taken for one that nobody runs any more
// (its app-server died before it saved the turn's end): it is interrupted and
// ends as interrupted.
inline constexpr std::chrono::minutes kRejoinedTurnQuietBound{10};

using app_server::types::terminal_failures::CodexAppServerTurnFailure;

// The text names a lost app-server connection (any case, anywhere in it).
bool is_recoverable_codex_app_server_connection_error(std::string_view text);

// The client that now serves the run and the lease that keeps it.
using RecoveredCodexAppServerConnection = goal_continuations::continuation_loop::RecoveredConnection;

// The run's observers, replaced in place when the run moves to another
// client. A slot may be empty (no observer to replace) or null.
struct CodexRunObservers {
    std::optional<observations::observed_approval_requests::ObservedApprovalRequests>* approvals = nullptr;
    std::optional<observations::observed_agent_communications::ObservedAgentCommunications>* communications = nullptr;
    // The thread the run's rows are shown under; the run's thread when absent.
    std::optional<std::string> canonical_thread_id;
};

// Waits at most 1 s for the old client to close, leases the old client's
// runtime again and records the new process as the thread owner's; the
// observers are restarted only when the leased client is another one. The
// lease error's display text on failure.
platform::async::Task<std::expected<RecoveredCodexAppServerConnection, std::string>>
recover_codex_app_server_connection(std::shared_ptr<app_server::CodexAppServerClient> old_client,
                                    std::string session_id, std::string run_id, std::string thread_id,
                                    std::shared_ptr<platform::shell::AppHandle> app, CodexRunObservers observers);

namespace rejoin_result {
// The turn had completed with an assistant text.
struct SettledWithText {
    std::string text;
    std::string turn_id;
    RecoveredCodexAppServerConnection connection;
};
// The turn had ended without a text to report.
struct SettledWithoutText {
    std::string turn_id;
    RecoveredCodexAppServerConnection connection;
};
// The turn was still running and was read to its end; its registration is
// still in place and the caller clears it.
struct Rejoined {
    std::string text;
    std::string turn_id;
    RecoveredCodexAppServerConnection connection;
    active_turns::ActiveCodexAppServerTurnGuard guard;
};
} // namespace rejoin_result

using CodexAppServerRejoinResult =
    std::variant<rejoin_result::SettledWithText, rejoin_result::SettledWithoutText, rejoin_result::Rejoined>;
using RejoinOutcome = std::expected<CodexAppServerRejoinResult, CodexAppServerTurnFailure>;

// The turn whose read failed.
struct RecoveringTurn {
    std::shared_ptr<app_server::CodexAppServerClient> client;
    auth::owned_runtime::AppOwnedCodexRuntime runtime;
    std::string session_id;
    std::string run_id;
    std::string thread_id;
    std::string turn_id;
    app_server::types::turn_requests::CodexAppServerTurnRequest request;
    // Filled by the live handling of the rejoined turn.
    std::shared_ptr<active_turns::AcceptedSteerOperations> accepted_steer_operations;
};

// Only a lost notification stream is rejoined; any other failure comes back
// unchanged after the turn was abandoned (unless it already ended). The
// caller has cleared the turn's registration. `timeline` and `live` are the
// run's, borrowed for the call.
platform::async::Task<RejoinOutcome> recover_codex_app_server_turn_after_read_error(
    CodexAppServerTurnFailure failure, RecoveringTurn turn, timeline::live_timeline::LiveAppServerTurnTimeline& timeline,
    timeline::live_timeline::LiveEmissionContext live, CodexRunObservers observers);

// Nothing is sent for a failure that carries a terminal status; a failed
// request is only logged.
platform::async::Task<void> abandon_codex_app_server_turn_after_read_error(
    std::shared_ptr<app_server::CodexAppServerClient> client, std::string thread_id, std::string turn_id,
    const CodexAppServerTurnFailure& failure);

// The (message, "codex_error_info") of a resumed turn's "error".
std::optional<app_server::types::terminal_failures::CodexAppServerTurnError> recovered_turn_error(
    const nlohmann::json& turn);

// How a resumed turn that no longer runs ended: its assistant text (none
// when it has none to report) or a failure.
std::expected<std::optional<std::string>, CodexAppServerTurnFailure> recovered_turn_outcome(const nlohmann::json& turn);

// A settled form carrying the turn id and the connection; on a failure the
// connection is released.
RejoinOutcome settled_rejoin_result(RecoveredCodexAppServerConnection connection, std::string turn_id,
                                    const nlohmann::json& turn);

} // namespace tovalo::agents::codex::turns::lifecycle::recovery::connection
