// A client of one Codex app-server. Requests go to the server through its
// actor; callers obtain a client together with a lease from the app-server
// registry and keep the lease while they use the client.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <string>

namespace tovalo::agents::codex::app_server {

inline constexpr std::chrono::seconds kDefaultRequestTimeout{30};

class CodexAppServerClient {
public:
    virtual ~CodexAppServerClient();

    // Sends `method` with `params` under the default request time-out (at
    // most 5 s to hand the request to the actor, then the time-out plus 1 s
    // for the answer) and answers the JSON result; an error when the actor is
    // closed, a wait ends or the app-server answers with an error.
    virtual platform::async::Task<Result<nlohmann::json>> request(std::string method, nlohmann::json params) = 0;
};

} // namespace tovalo::agents::codex::app_server
