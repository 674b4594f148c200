// A client of one Codex app-server. Requests go to the server through its
// actor; callers obtain a client together with a lease from the app-server
// registry and keep the lease while they use the client.
#pragma once

#include "agents/codex/app_server/approvals/resolution.hpp"
#include "agents/codex/app_server/types/pending_input_replay.hpp"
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

    // Hands the resolution to the actor (at most 5 s to queue it, then 6 s for
    // the actor's answer), which checks it against its pending request and
    // answers the app-server. Until the app-server actor exists: NOT_IMPLEMENTED
    // "The Codex app-server is not available yet.".
    virtual platform::async::Task<Result<void>> resolve_approval(CodexAppServerApprovalResolution resolution);

    // "account/rateLimits/read" with null params; the reply's result unchanged.
    platform::async::Task<Result<nlohmann::json>> read_account_rate_limits();

    // "turn/detachPendingInputForReplay": asks the app-server to withdraw the
    // pending input `client_user_message_id` from the expected turn. Never
    // Unconfirmed: an answer without a known outcome is EXTERNAL_SERVICE_ERROR,
    // and every failure of `request` is returned as it is.
    platform::async::Task<Result<PendingInputReplayOutcome>> detach_pending_input_for_replay(
        std::string thread_id, std::string expected_turn_id, std::string client_user_message_id);
};

} // namespace tovalo::agents::codex::app_server
