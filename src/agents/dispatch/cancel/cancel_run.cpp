/*
 * Cancels one run by asking the agents in turn until one gives an answer. The free function picks
 * the canceller and hands it the request; the live one tries Claude first and turns to the chat's
 * abort mark and Codex only when Claude has no answer.
 */
#include "agents/dispatch/cancel/cancel_run.hpp"

#include "agents/claude/run/registry.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/runs/cancellation.hpp"
#include "chat/entrypoints/abort/abort.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::agents::dispatch::cancel {

namespace {

class LiveRunCanceller final : public RunCanceller {
public:
    platform::async::Task<CancelRunOutcome> cancel_run(std::shared_ptr<platform::shell::AppHandle> app,
                                                       std::string session_id, std::string run_id) override {
        // An empty optional sends the request on to Codex, so both ids are passed without a move;
        // `false` or an error is an answer too and ends here.
        if (auto claude = co_await claude::run::cancel(session_id, run_id)) co_return std::move(*claude);
        // Only the session's active run is marked; anything else has nothing left to cancel.
        if (!chat::entrypoints::abort::mark_run_aborted_if_active(session_id, run_id)) co_return true;
        auto outcome = co_await codex::runs::cancellation::cancel_codex_run(
            codex::app_server::registry::codex_app_server_registry(*app), std::move(session_id), std::move(run_id));
        co_return outcome;
    }
};

} // namespace

RunCanceller::~RunCanceller() = default;

platform::async::Task<CancelRunOutcome> cancel_run(std::shared_ptr<platform::shell::AppHandle> app,
                                                   std::string session_id, std::string run_id) {
    std::shared_ptr<RunCanceller> canceller = app->try_state<RunCanceller>();
    if (!canceller) canceller = std::make_shared<LiveRunCanceller>();
    // The local pointer keeps the canceller alive while its coroutine is suspended.
    auto outcome = co_await canceller->cancel_run(std::move(app), std::move(session_id), std::move(run_id));
    co_return outcome;
}

} // namespace tovalo::agents::dispatch::cancel
