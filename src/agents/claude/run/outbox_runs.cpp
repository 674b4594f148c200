/*
 * Routes the steering, the turn query and the start of one outbox message to an object found in
 * the application's state, or to a default otherwise. Steering and the query share one lookup
 * helper, while the start does its own with the same rule. A default is built anew for each call,
 * so nothing can be remembered in it between calls.
 */
#include "agents/claude/run/outbox_runs.hpp"

#include "agents/claude/run/registry.hpp"
#include "agents/claude/run/start.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::agents::claude::run {

namespace {

// Steering through the live runs of RUNS.
class LiveClaudeRunSteering final : public ClaudeRunSteering {
public:
    platform::async::Task<chat::send::ChatSendOutcome> steer(chat::send::ChatSendRequest request) override {
        auto outcome = co_await steer_live_run(std::move(request));
        co_return outcome;
    }
    bool send_result_has_active_turn(std::string_view session_id,
                                     const chat::contracts::ChatSendResult& result) override {
        return live_send_result_has_active_turn(session_id, result);
    }
};

// Does not return null: a null app and an app with nothing registered both end in a fresh
// LiveClaudeRunSteering, so the callers dereference the result unchecked.
std::shared_ptr<ClaudeRunSteering> claude_steering_of(const platform::shell::AppHandle* app) {
    std::shared_ptr<ClaudeRunSteering> steering;
    if (app) steering = app->try_state<ClaudeRunSteering>();
    if (!steering) steering = std::make_shared<LiveClaudeRunSteering>();
    return steering;
}

} // namespace

ClaudeRunSteering::~ClaudeRunSteering() = default;
ClaudeRunStarter::~ClaudeRunStarter() = default;

platform::async::Task<chat::send::ChatSendOutcome> steer(chat::send::ChatSendRequest request) {
    // The lookup reads request.app, so it has to come before the request is moved away.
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
    // A default starter has no owner but this frame. It must stay here across the await, because
    // its send still reads its options after suspending.
    if (!starter) starter = std::make_shared<HostClaudeRunStarter>();
    auto outcome = co_await starter->send(std::move(request), std::move(model), std::move(reasoning_effort));
    co_return outcome;
}

} // namespace tovalo::agents::claude::run
