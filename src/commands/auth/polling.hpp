// Whether a poll still belongs to a live sign-in attempt, the checks of the
// server's handoff (CSRF token and authorization code), and the requests to
// the product server's poll and finalize-login paths. No log line or error
// text carries a token, a code or a body that may hold one, except where
// the server's own error answer is quoted.
#pragma once

#include "commands/auth/models.hpp"
#include "error/app_error.hpp"
#include "error/sign_in_rejection.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/auth0_state_store.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::runtime {
class AppState;
}

namespace tovalo::commands::auth::polling {

// The attempt when it exists and still belongs to the selected server.
std::optional<tovalo::runtime::Auth0LoginAttempt> current_attempt(const runtime::AppState& state,
                                                               const std::string& polling_id);
bool is_current_attempt(const runtime::AppState& state, const std::string& polling_id, std::string_view server_url);
// Removes the attempt (also when there is none) and logs the cancellation.
void end_attempt(const runtime::AppState& state, const std::string& polling_id);

// The code of a ready poll answer whose CSRF token matches the attempt's.
Result<std::string> verified_authorization_code(models::PollStatusResponse response, std::string_view expected_csrf);

// "{category} error at line {l} column {c}" for a failed JSON reading: nothing of the text read.
std::string parse_failure_without_values(const AppError& failure, std::string_view text);

// The product server's error body; "message" and "error_type" required.
struct ServerErrorResponse {
    std::string message;
    std::string error_type;
    std::optional<error::SignInRejection> sign_in_rejection;
};
Result<ServerErrorResponse> read_server_error_response(std::string_view body);

// None: keep waiting (no answer yet, or an answer that says so).
platform::async::Task<Result<std::optional<models::PollStatusResponse>>> read_pending_auth_code(
    std::shared_ptr<runtime::AppState> state, std::string server_url, std::string polling_id);

platform::async::Task<Result<runtime::AuthDataResponse>> finalize_login(std::shared_ptr<runtime::AppState> state,
                                                                        std::string server_url,
                                                                        models::FinalizeLoginRequest request);

} // namespace tovalo::commands::auth::polling
