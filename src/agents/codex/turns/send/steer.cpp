// Steering the running Codex turn with an outbox message: the run, the thread
// and the turn are each compared before and after "turn/steer", so that the
// message lands in exactly the turn the user saw or stays queued.
#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/turns/send/outbox_send.hpp"
#include "agents/codex/turns/send/input_items.hpp"
#include "agents/codex/turns/send/mapping.hpp"
#include "chat/send/operation_persistence.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <utility>

namespace tovalo::agents::codex::turns::send::outbox_send {

namespace {

constexpr std::string_view kSteerLogTarget = "app::agents::codex::turns::send::outbox_send";

using chat::send::ChatSendError;
using chat::send::ChatSendOutcome;
using lifecycle::active_turns::ActiveCodexAppServerTurn;

std::int64_t steer_clock_ms() {
    using namespace std::chrono;
    const auto ms =
        duration_cast<milliseconds>(platform::async::Runtime::global().clock().wall_now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// Only a requested thread that is not blank is checked; it must resolve to
// the active turn's thread.
platform::async::Task<std::optional<ChatSendError>> validate_requested_steer_thread(const chat::send::ChatSendRequest& request,
                                                                                   const ActiveCodexAppServerTurn& turn) {
    if (!request.thread_id || utils::text::is_blank(*request.thread_id)) co_return std::nullopt;
    auto resolved = co_await mapping::resolve_send_mapping(request.app, request.settings, request.session_id,
                                                           std::string(utils::text::trim(*request.thread_id)));
    if (!resolved) co_return ChatSendError::unadmitted(std::move(resolved).error());
    if (!resolved->codex_thread_id) co_return ChatSendError::unadmitted(std::string(kSteerThreadUnavailable));
    if (*resolved->codex_thread_id != turn.thread_id) {
        co_return ChatSendError::unadmitted(std::string(kSteerThreadNotActive));
    }
    co_return std::nullopt;
}

// The turn id the app-server answered, trimmed; an answer without one is an
// external service error.
platform::async::Task<Result<std::string>> steer_turn(app_server::CodexAppServerClient& client, std::string thread_id,
                                                      std::string expected_turn_id, std::string client_user_message_id,
                                                      nlohmann::json input) {
    nlohmann::json params = {{"threadId", std::move(thread_id)},
                             {"expectedTurnId", std::move(expected_turn_id)},
                             {"clientUserMessageId", std::move(client_user_message_id)},
                             {"input", std::move(input)}};
    auto answer = co_await client.request("turn/steer", std::move(params));
    if (!answer) co_return Err(std::move(answer).error());
    const auto found = answer->is_object() ? answer->find("turnId") : answer->end();
    if (found == answer->end() || !found->is_string() || utils::text::is_blank(found->get_ref<const std::string&>())) {
        co_return Err(AppError::external_service_error(std::string(kSteerReturnedNoTurnId)));
    }
    co_return std::string(utils::text::trim(found->get_ref<const std::string&>()));
}

chat::contracts::ChatSendResult steer_accepted_result(const chat::send::ChatSendRequest& request,
                                                      const ActiveCodexAppServerTurn& turn, std::int64_t accepted_at) {
    chat::contracts::ChatSendResult result;
    result.status = chat::contracts::ChatSendStatus::Sending;
    result.operation_id = request.operation_id;
    result.run_id = turn.run_id;
    result.thread_id = turn.thread_id;
    result.turn_id = turn.turn_id;
    result.accepted_at = accepted_at;
    return result;
}

// The result of an accepted steer, recorded in the operation ledger; a failed
// write only warns, the steer has happened.
platform::async::Task<chat::contracts::ChatSendResult> mark_codex_app_server_steer_accepted(
    const chat::send::ChatSendRequest& request, const ActiveCodexAppServerTurn& turn) {
    const auto accepted_at = steer_clock_ms();
    auto result = steer_accepted_result(request, turn, accepted_at);
    auto written = co_await chat::send::operation_persistence::persist_accepted_operation_if_needed(
        request.settings, request.session_id, request.operation_id, turn.run_id, turn.thread_id, turn.turn_id,
        accepted_at, std::nullopt, std::nullopt);
    if (!written) {
        LOG_WARN(kSteerLogTarget, "Failed to persist accepted steered Codex app-server operation for session '{}': {}",
                 request.session_id, written.error());
    }
    co_return result;
}

} // namespace

platform::async::Task<ChatSendOutcome> execute_codex_app_server_chat_steer_for_outbox(chat::send::ChatSendRequest request) {
    auto turn = lifecycle::active_turns::active_codex_app_server_turn(request.session_id);
    if (!turn) co_return std::unexpected(ChatSendError::deferred(std::string(kNoActiveTurnToSteer)));
    if (turn->run_id != request.run_id) co_return std::unexpected(ChatSendError::deferred(std::string(kSteerTurnChanged)));

    auto registry = app_server::registry::codex_app_server_registry(*request.app);
    auto leased = co_await app_server::registry::client_lifecycle::lease_codex_app_server_for_runtime(
        std::move(registry), turn->runtime);
    if (!leased) co_return std::unexpected(pre_admission_error(leased.error()));
    // Client and lease stay in this frame until the steer has returned, on every way out.
    auto held = std::move(*leased);

    auto refused = co_await validate_requested_steer_thread(request, *turn);
    if (refused) co_return std::unexpected(std::move(*refused));

    // The record was copied before the waits above: a run whose ending has
    // taken its steers since settles no more of them, so the message is not
    // handed to its turn.
    auto& accepted = *turn->accepted_steer_operations;
    if (lifecycle::active_turns::accepted_steer_operations_settled(accepted)) {
        co_return std::unexpected(ChatSendError::deferred(std::string(kNoActiveTurnToSteer)));
    }
    auto input = input_items::build_app_server_input_items(request.prompt_text, request.image_paths, request.attachments);
    auto steered = co_await steer_turn(*held.client, turn->thread_id, turn->turn_id, request.operation_id,
                                       std::move(input));
    if (!steered) co_return std::unexpected(steer_admission_error(steered.error()));
    if (*steered != turn->turn_id) {
        co_return std::unexpected(ChatSendError::uncertain(std::string(kSteerAcceptedForOtherTurn)));
    }
    // The app-server took it, but the ending settled the run while the answer
    // was on its way: "sending" would never become "sent" or go back to the
    // queue.
    if (!remember_accepted_steer_operation(request.operation_id, accepted)) {
        co_return std::unexpected(ChatSendError::uncertain(std::string(kSteerTurnEndedWhileTaking)));
    }
    auto result = co_await mark_codex_app_server_steer_accepted(request, *turn);
    co_return result;
}

} // namespace tovalo::agents::codex::turns::send::outbox_send
