/*
 * Runs a job with the agent its settings name, races it against a stop signal and turns the end
 * into the job's outcome. `run` picks the Codex or Claude body and gives it to `run_until`, and
 * only a normal end leads on to the job's `finish`. `WorkerSettings::of_tool_call` derives the
 * settings from the session that made the call, so a worker uses the same kind of agent as its
 * caller. `parent_run_ended` is a separate wait that watches the chat run registry.
 */
#include "services/agent_tools/worker_core/runtime.hpp"

#include "agents/claude/run/registry.hpp"
#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/client/session/settings.hpp"
#include "agents/codex/app_server/client/shared.hpp"
#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/dispatch/session.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/async/task_handle.hpp"
#include "services/agent_tools/tool_calls/app_handle.hpp"
#include "services/agent_tools/worker_core/claude_worker.hpp"
#include "services/agent_tools/worker_core/codex_worker.hpp"

#include <chrono>

namespace tovalo::services::agent_tools::worker_core {

using platform::async::Task;
using BodyResult = std::expected<void, std::string>;

namespace {

inline constexpr std::string_view kCodexRequestMissing = "A Codex worker call needs its Codex tool request.";
constexpr auto kParentRunPoll = std::chrono::milliseconds(250);

// Each channel has room for one value and gets at most one, so the send does not need to wait. Its
// result is ignored because the race may be over by then.
template <class T>
Task<void> deliver(Task<T> task, platform::async::Sender<T> out) {
    T value = co_await std::move(task);
    (void)out.try_send(std::move(value));
}

// Both sides are aborted when the race ends or is itself dropped.
struct AbortOnExit {
    platform::async::TaskHandle<> body;
    platform::async::TaskHandle<> stop;
    ~AbortOnExit() {
        body.abort();
        stop.abort();
    }
};

} // namespace

// Whichever side finishes first decides. If the stop signal yields "cancelled" while the body
// still runs, the result is the error "cancelled" and the body is aborted on exit.
Task<BodyResult> run_until(Task<BodyResult> body, StopSignal stop) {
    auto [body_out, body_in] = platform::async::channel<BodyResult>(1);
    auto [stop_out, stop_in] = platform::async::channel<std::string>(1);
    // An aborted body has no chance to run its normal closing steps. Stopping the host or
    // unloading the thread then falls to the guards inside `claude::run` and `codex::run`.
    AbortOnExit sides{platform::async::spawn_with_handle(deliver(std::move(body), std::move(body_out))),
                      platform::async::spawn_with_handle(deliver(std::move(stop), std::move(stop_out)))};
    platform::async::ReceiverSource<BodyResult> body_source(body_in);
    platform::async::ReceiverSource<std::string> stop_source(stop_in);
    // The position in this array is the index `select` reports: 0 for the body, 1 for the stop
    // signal.
    platform::async::SelectSource* sources[] = {&body_source, &stop_source};
    auto picked = co_await platform::async::select(sources);
    if (picked && *picked == 1) {
        if (auto reason = stop_source.take()) co_return std::unexpected(std::move(*reason));
        // A stop signal that ended without a reason never stops the worker.
        auto ended = co_await body_in.recv();
        if (ended) co_return std::move(*ended);
    } else if (auto ended = body_source.take()) {
        co_return std::move(*ended);
    }
    // Reached when the body's channel closed without a value. Joining the task yields its own
    // error if it failed, or else the fixed text is used.
    auto joined = co_await sides.body.join();
    co_return std::unexpected(joined ? std::string("the worker ended without a result") : std::move(joined).error());
}

Task<WorkerOutcome> run(std::shared_ptr<platform::shell::AppHandle> app, const WorkerSettings& settings,
                        std::shared_ptr<WorkerJob> job, StopSignal stop) {
    // The agent's settings are copied into the body before the first wait, so `settings` has to be
    // alive only until then.
    Task<BodyResult> body =
        std::holds_alternative<WorkerSettings::Codex>(settings.agent)
            ? codex::run(std::move(app), job, std::get<WorkerSettings::Codex>(settings.agent))
            : claude::run(std::move(app), job, std::get<WorkerSettings::Claude>(settings.agent));
    auto ended = co_await run_until(std::move(body), std::move(stop));
    // After a failure or a stop, `finish` is not called.
    if (!ended) co_return std::unexpected(std::move(ended).error());
    // A job's finish may publish its result folder (flushes and renames).
    co_return co_await platform::async::spawn_blocking([job] { return job->finish(); });
}

Task<std::expected<WorkerSettings, std::string>> WorkerSettings::of_tool_call(const route::AppToolRouting& routing,
                                                                               const route::AppToolRoute& route) {
    auto app = required_app_handle();
    if (!app) co_return std::unexpected(app.error().to_string());
    auto session = co_await agents::dispatch::session(*app, route.session_id);
    if (!session) co_return std::unexpected(session.error().to_string());
    if (session->agent == tovalo::runtime::ChatAgent::Claude) {
        // A Claude worker takes account, model and effort from the active run. A missing run id
        // and a run without settings give the same error.
        if (!route.active_run_id) co_return std::unexpected(std::string(kClaudeRunNotRunning));
        auto run = agents::claude::run::run_settings(route.session_id, *route.active_run_id);
        if (!run) co_return std::unexpected(std::string(kClaudeRunNotRunning));
        co_return WorkerSettings{Claude{run->account_id, run->model, run->effort}};
    }
    auto turn = routing.codex_turn();
    // Two checks are needed: the lookup itself can fail, or it can succeed and find that the call
    // carries no Codex turn.
    if (!turn) co_return std::unexpected(std::move(turn).error());
    if (!*turn) co_return std::unexpected(std::string(kCodexRequestMissing));
    // `leased` stays in scope to the end, which keeps the client available while the turn's
    // settings are read.
    auto leased = co_await agents::codex::app_server::registry::client_lifecycle::
        lease_codex_app_server_for_agent_chat_session(*app, route.session_id);
    if (!leased) co_return std::unexpected(leased.error().to_string());
    auto model = agents::codex::app_server::client::session::settings::turn_model(
        *leased->client->shared().publishers.turn_settings, (*turn)->first, (*turn)->second);
    // A turn without known settings is not an error; the worker gets default Codex settings.
    if (!model) co_return WorkerSettings{Codex{}};
    co_return WorkerSettings{Codex{model->model, model->effort}};
}

Task<void> parent_run_ended(std::string session_id, std::string run_id) {
    for (;;) {
        auto active = chat::runs::registry::active_chat_run_id(session_id);
        // A different active run also counts as the end: waiting for "r1" returns once "r2" is
        // active in the session.
        if (!active || *active != run_id) co_return;
        // The end is noticed at the next poll. A run ending 10 ms after a check is seen about 240
        // ms later.
        co_await platform::async::sleep(kParentRunPoll);
    }
}

} // namespace tovalo::services::agent_tools::worker_core
