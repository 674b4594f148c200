// Stands in for the agent dispatch's view of child threads until it is built.
#pragma once

#include "agents/dispatch/runs.hpp"

namespace tovalo::agents::dispatch::runs {

class PlaceholderSessionChildThreads final : public SessionChildThreads {
public:
    platform::async::Task<Result<bool>> session_has_child_threads(std::string app_session_id) override;
};

} // namespace tovalo::agents::dispatch::runs
