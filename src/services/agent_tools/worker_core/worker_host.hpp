// The agent host that runs a private worker job: one JSON request message in,
// the JSON result (or the host's failure) out. The Claude host implements it.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

namespace tovalo::services::agent_tools::worker_core {

class WorkerHost {
public:
    virtual ~WorkerHost();
    virtual platform::async::Task<Result<nlohmann::json>> request(nlohmann::json message) = 0;
};

} // namespace tovalo::services::agent_tools::worker_core
