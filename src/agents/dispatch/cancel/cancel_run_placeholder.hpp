// Stands in until the agent dispatch stops runs itself.
#pragma once

#include "agents/dispatch/cancel/cancel_run.hpp"

namespace tovalo::agents::dispatch::cancel {

class PlaceholderRunCanceller final : public RunCanceller {
public:
    platform::async::Task<CancelRunOutcome> cancel_run(std::shared_ptr<platform::shell::AppHandle> app,
                                                       std::string session_id, std::string run_id) override;
};

} // namespace tovalo::agents::dispatch::cancel
