#include "agents/codex/app_server/client.hpp"

#include "platform/async/runtime.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::app_server {

CodexAppServerClient::~CodexAppServerClient() = default;

platform::async::Task<Result<void>> CodexAppServerClient::resolve_approval(CodexAppServerApprovalResolution) {
    co_return Err(AppError::not_implemented("The Codex app-server is not available yet."));
}

platform::async::Task<Result<nlohmann::json>> CodexAppServerClient::read_account_rate_limits() {
    co_return co_await request("account/rateLimits/read", nlohmann::json());
}

} // namespace tovalo::agents::codex::app_server

namespace tovalo::agents::codex::app_server {

platform::async::Task<Result<PendingInputReplayOutcome>> CodexAppServerClient::detach_pending_input_for_replay(
    std::string thread_id, std::string expected_turn_id, std::string client_user_message_id) {
    nlohmann::json params = nlohmann::json::object();
    params["threadId"] = std::move(thread_id);
    params["expectedTurnId"] = std::move(expected_turn_id);
    params["clientUserMessageId"] = std::move(client_user_message_id);
    auto answer = co_await request("turn/detachPendingInputForReplay", std::move(params));
    if (!answer) co_return Err(std::move(answer).error());
    const auto outcome = replay_outcome_of_answer(*answer);
    if (!outcome) {
        co_return Err(AppError::external_service_error("turn/detachPendingInputForReplay returned an invalid outcome"));
    }
    co_return *outcome;
}

} // namespace tovalo::agents::codex::app_server
