// Browser sign-in of a Codex profile: the profile's app-server asks for a
// ChatGPT login, the URL opens in the desktop's browser, and one background
// task per sign-in waits (at most 630 s) for the app-server's outcome, reads
// the signed-in account, writes the profile row, publishes the settlement to
// the attempt registry and emits "codex-login-settled".
#pragma once

#include "agents/codex/app_server/types/profile_account.hpp"
#include "agents/codex/auth/login_attempts.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::agents::codex::auth::login {

inline constexpr std::string_view kCodexLoginSettledEvent = "codex-login-settled";
inline constexpr std::string_view kSignInProfileGoneMessage = "The sign-in profile is no longer available. Try again.";

// The answer of a started sign-in; both values trimmed.
struct CodexLoginStart {
    std::string auth_url;
    std::string login_id;
    bool operator==(const CodexLoginStart&) const = default;
};
// {"authUrl", "loginId"} in that order.
nlohmann::ordered_json to_ordered_json(const CodexLoginStart& start);

// Starts a sign-in of the profile (under the profile lifecycle lock) and
// answers once the browser was handed the URL; the outcome follows as
// "codex-login-settled". The URL is opened only when it is https, or http on
// a loopback host; any other URL, like an opener failure, cancels the login.
platform::async::Task<Result<CodexLoginStart>> start_codex_login_for_profile(
    std::shared_ptr<platform::shell::AppHandle> app, std::string profile_id);

// The oldest signed-out profile that is not the active one, else a new one.
platform::async::Task<Result<std::string>> ensure_pending_codex_auth_profile(
    std::shared_ptr<platform::shell::AppHandle> app);
// A new random profile id with its folders and a "signed_out" row; only
// while the profile lifecycle lock is held.
platform::async::Task<Result<std::string>> create_codex_auth_profile_while_claimed(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings);

// The settlement step of the waiting task: writes the profile row for the
// login's result and gives the settlement. Nothing is written when the row
// is gone or cannot be read.
platform::async::Task<login_attempts::CodexLoginSettled> settle_codex_login(
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string profile_id, std::string login_id,
    Result<app_server::types::profile_account::CodexAppServerProfileAccount> login_result);

// EXTERNAL_SERVICE_ERROR "Could not open Codex sign-in in the browser: {}.{}".
AppError login_browser_open_error(const AppError& opener_error, const Result<void>& cancel_result);

// The sign-in URL as the browser may get it: https, or http on 127.0.0.1,
// ::1 or localhost, read with libcurl's URL parser. Otherwise a shell error
// saying the URL's scheme is not allowed; libcurl's own error when it cannot
// be opened.
Result<void> check_sign_in_url(std::string_view url);

} // namespace tovalo::agents::codex::auth::login
