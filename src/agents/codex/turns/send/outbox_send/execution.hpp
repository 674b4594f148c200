// The Codex start path of one outbox send: the turn prepared on the permit's
// leased app-server, run through the turn runner, the app-server cleaned up
// afterwards (descendant commits, "thread/unload", retirement when either
// failed), and the outcome turned into the send's result or error.
#pragma once

#include "agents/codex/app_server/app_tools.hpp"
#include "agents/codex/app_server/types/turn_requests.hpp"
#include "agents/codex/turns/lifecycle/active_turns.hpp"
#include "agents/codex/turns/lifecycle/runner/execution.hpp"
#include "agents/codex/turns/lifecycle/thread_owners.hpp"
#include "agents/codex/turns/send/outbox_send.hpp"
#include "agents/codex/turns/send/outbox_send/selection.hpp"
#include "chat/send/request.hpp"
#include "chat/send/send_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/chat_agent.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::agents::codex::turns::send::outbox_send::execution {

inline constexpr std::string_view kOutboxExecutionLogTarget = "app::agents::codex::turns::send::outbox_send";
inline constexpr std::string_view kPreviousSubscriptionStillFinishing =
    "The task is still finishing on the previous subscription. It remains queued: {}";
// A permit the Claude preflight admitted never starts a Codex turn.
inline constexpr std::string_view kNotACodexPermit = "The model selection was admitted for another agent.";
inline constexpr std::string_view kCouldNotFenceWriter = "Could not fence the Codex app-server writer in the runtime registry";

struct PreparedCodexAppServerSend {
    app_server::app_tools::AppCapabilityInjection injection;
    std::vector<nlohmann::json> input_items;
    std::string send_text;
    mapping::ResolvedSendMapping mapping;
    std::optional<std::string> project_directory;
    runtime::ChatAccessMode access_mode = runtime::ChatAccessMode::ReadOnly;
    std::optional<std::string> service_tier;
    // Present when the send continues an existing thread.
    std::optional<lifecycle::thread_owners::CodexThreadOwnerGuard> owner;
};

struct PreparedOutboxTurn {
    chat::send::ChatSendRequest request;
    std::shared_ptr<app_server::registry::CodexAppServerLease> lease;
    std::shared_ptr<app_server::CodexAppServerClient> client;
    PreparedCodexAppServerSend send;
    app_server::types::turn_requests::CodexAppServerTurnRequest turn_request;
    std::shared_ptr<lifecycle::active_turns::AcceptedSteerOperations> accepted_steer_operations =
        std::make_shared<lifecycle::active_turns::AcceptedSteerOperations>();
};

// Every failure is Unadmitted with its text, except the release of the thread
// from another profile's app-server (Deferred). A failure drops the owner
// claim, the lease and the client.
platform::async::Task<std::expected<PreparedOutboxTurn, chat::send::ChatSendError>> prepare_outbox_turn(
    chat::send::ChatSendRequest request, selection::CodexAppServerSelectionPermit permit);

// The permit's own start: prepare, run, clean up, finish.
platform::async::Task<chat::send::ChatSendOutcome> execute_codex_app_server_chat_send_with_codex_permit(
    chat::send::ChatSendRequest request, selection::CodexAppServerSelectionPermit permit);

// Retires the client after a failed clean-up: shut down when the registry
// still holds it (marked retiring), else only when its process has stopped.
platform::async::Task<Result<void>> retire_client_after_unload_failure(
    std::shared_ptr<app_server::registry::CodexAppServerRegistry> registry,
    std::shared_ptr<app_server::CodexAppServerClient> client);

// The starter the send execution calls. The dispatch's permit carries only
// the admitted selection, so the Codex preflight runs here again for it and
// yields the permit that holds the lease.
class CodexAppServerOutboxTurnStarter final : public CodexOutboxTurnStarter {
public:
    platform::async::Task<chat::send::ChatSendOutcome> execute_codex_app_server_chat_send_with_selection_for_outbox(
        chat::send::ChatSendRequest request, ChatSelectionPermit permit) override;
};

} // namespace tovalo::agents::codex::turns::send::outbox_send::execution
