#include "agents/claude/run/outbox_runs.hpp"

#include "agents/claude/run/outbox_runs_placeholder.hpp"
#include "agents/claude/run/runs.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::agents::claude::run {

namespace {

std::shared_ptr<ClaudeRunSteering> claude_steering_of(const platform::shell::AppHandle* app) {
    std::shared_ptr<ClaudeRunSteering> steering;
    if (app) steering = app->try_state<ClaudeRunSteering>();
    if (!steering) steering = std::make_shared<PlaceholderClaudeRunSteering>();
    return steering;
}

} // namespace

ClaudeRunSteering::~ClaudeRunSteering() = default;
ClaudeRunStarter::~ClaudeRunStarter() = default;

platform::async::Task<chat::send::ChatSendOutcome> PlaceholderClaudeRunSteering::steer(chat::send::ChatSendRequest) {
    co_return std::unexpected(chat::send::ChatSendError::unadmitted(std::string(kClaudeSteerUnavailable)));
}

platform::async::Task<chat::send::ChatSendOutcome> PlaceholderClaudeRunStarter::send(chat::send::ChatSendRequest,
                                                                                     std::string, std::string) {
    co_return std::unexpected(chat::send::ChatSendError::unadmitted(std::string(kClaudeStartUnavailable)));
}

bool send_result_names_live_claude_turn(std::string_view session_id, const chat::contracts::ChatSendResult& result) {
    if (result.status != chat::contracts::ChatSendStatus::Sending || !result.turn_id) return false;
    const auto live = RUNS().find(std::string(session_id));
    if (!live || live->turn_id.empty() || live->turn_id != *result.turn_id) return false;
    return !result.thread_id || *result.thread_id == live->thread_id;
}

platform::async::Task<chat::send::ChatSendOutcome> steer(chat::send::ChatSendRequest request) {
    auto steering = claude_steering_of(request.app.get());
    auto outcome = co_await steering->steer(std::move(request));
    co_return outcome;
}

bool send_result_has_active_turn(const platform::shell::AppHandle& app, std::string_view session_id,
                                 const chat::contracts::ChatSendResult& result) {
    return claude_steering_of(&app)->send_result_has_active_turn(session_id, result);
}

platform::async::Task<chat::send::ChatSendOutcome> send(chat::send::ChatSendRequest request, std::string model,
                                                       std::string reasoning_effort) {
    std::shared_ptr<ClaudeRunStarter> starter;
    if (request.app) starter = request.app->try_state<ClaudeRunStarter>();
    if (!starter) starter = std::make_shared<PlaceholderClaudeRunStarter>();
    auto outcome = co_await starter->send(std::move(request), std::move(model), std::move(reasoning_effort));
    co_return outcome;
}

} // namespace tovalo::agents::claude::run
