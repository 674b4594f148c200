// Records of the browser sign-in: the product server's poll answer, the
// result of a poll as the page gets it, and the finalize-login body; and the
// verdict on a stored sign-in session.
#pragma once

#include "auth/auth_session.hpp"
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

// The verdict of a session reconciliation: "authenticated", "offline",
// "signed_out" or "missing".
enum class AuthSessionReconcileStatus { Authenticated, Offline, SignedOut, Missing };
std::string_view to_wire(AuthSessionReconcileStatus status);

struct AuthSessionReconcileResponse {
    AuthSessionReconcileStatus status = AuthSessionReconcileStatus::Missing;
    std::optional<tovalo::auth::auth_session::AuthSessionSnapshot> session;
    std::optional<std::string> error; // the display text behind "offline" and "signed_out"
};
// {"status", "session", "error"}, each always present (null when absent).
std::string to_json_text(const AuthSessionReconcileResponse& response);

} // namespace tovalo::commands::auth::models
