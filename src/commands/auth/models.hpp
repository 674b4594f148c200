// Records of the browser sign-in: the product server's poll answer, the
// result of a poll as the page gets it, and the finalize-login body.
#pragma once

#include "error/app_error.hpp"
#include "runtime/user_records.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::commands::auth::models {

// The product server's answer to a poll; "status" is required.
struct PollStatusResponse {
    std::string status;
    std::optional<std::string> authorization_code;
    std::optional<std::string> csrf_token;
};
Result<PollStatusResponse> read_poll_status_response(std::string_view body);

// {"status": "pending"}, {"status": "signedIn", "user": {...}} or {"status": "ended"}.
struct LoginPollResult {
    enum class Status { Pending, SignedIn, Ended };
    Status status = Status::Pending;
    std::optional<runtime::FrontendUser> user; // with SignedIn
};
std::string to_json_text(const LoginPollResult& result);

struct LoginHandoff {
    std::string polling_id;
    std::string csrf_token;
};

// Compact JSON, snake_case members in this order.
struct FinalizeLoginRequest {
    std::string auth0_id_token;
    std::optional<std::string> auth0_refresh_token;
    std::string device_id;
    std::optional<LoginHandoff> login_handoff;
};
std::string to_json_text(const FinalizeLoginRequest& request);

} // namespace tovalo::commands::auth::models
