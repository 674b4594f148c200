#include "agents/dispatch/cancel/cancel_run.hpp"

#include "agents/dispatch/cancel/cancel_run_placeholder.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <utility>

namespace tovalo::agents::dispatch::cancel {

RunCanceller::~RunCanceller() = default;

platform::async::Task<CancelRunOutcome> PlaceholderRunCanceller::cancel_run(std::shared_ptr<platform::shell::AppHandle>,
                                                                           std::string, std::string) {
    co_return CancelRunOutcome(std::unexpected(std::string(kRunCancellationUnavailable)));
}

platform::async::Task<CancelRunOutcome> cancel_run(std::shared_ptr<platform::shell::AppHandle> app,
                                                   std::string session_id, std::string run_id) {
    std::shared_ptr<RunCanceller> canceller = app->try_state<RunCanceller>();
    if (!canceller) canceller = std::make_shared<PlaceholderRunCanceller>();
    auto outcome = co_await canceller->cancel_run(std::move(app), std::move(session_id), std::move(run_id));
    co_return outcome;
}

} // namespace tovalo::agents::dispatch::cancel
