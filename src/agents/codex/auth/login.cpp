/*
 * Runs a browser sign-in for a Codex profile, from the pending profile row to the stored account.
 * start_codex_login_for_profile leases an app-server, begins the login, opens the sign-in page,
 * and hands the attempt to a background task before answering with the URL and login id. That task
 * waits for the login to end, reads the account on the same app-server, and lets
 * settle_codex_login write the result to the profile row. Starting, settling and creating a
 * pending profile each run under the profile lifecycle lock, while the wait for the user does not.
 * The settlement reaches others twice, through the settlement channel and as an application event.
 */
#include "agents/codex/auth/login.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/client/session/account.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/app_server/registry/login.hpp"
#include "agents/codex/auth/profile_account_columns.hpp"
#include "agents/codex/auth/service.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "platform/log/log.hpp"
#include "platform/net/curl_url.hpp"
#include "platform/shell/shell.hpp"
#include "platform/text/ascii.hpp"
#include "utils/ids/uuid.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::codex::auth::login {

using platform::async::Task;
using AppPtr = std::shared_ptr<platform::shell::AppHandle>;
using Settings = std::shared_ptr<db_utils::SettingsRepository>;
using app_server::registry::login::CodexAppServerLoginAttempt;
using app_server::registry::login::LoginCancellationToken;
using app_server::types::profile_account::CodexAppServerProfileAccount;
using login_attempts::CodexLoginSettled;

namespace {

constexpr std::string_view kLoginLogTarget = "app::agents::codex::auth::login";
// These texts are stored in the profile rows, and ensure_pending_codex_auth_profile compares
// against the first one, so changing it would stop existing pending rows from being found.
constexpr std::string_view kLoginSignedOutStatus = "signed_out";
constexpr std::string_view kLoginAuthenticatedStatus = "authenticated";

// The desktop's opener, reached through the application handle.
Result<void> open_sign_in_url(const AppPtr& app, const std::string& url) {
    // Checked before the shell is looked up, so a refused URL gives the same error whether or not
    // a desktop is running.
    TRY(check_sign_in_url(url));
    // The cast gives null when the handle is not a desktop shell, and that becomes an error
    // instead of a sign-in that nobody sees.
    auto shell = std::dynamic_pointer_cast<platform::shell::Shell>(app);
    if (!shell) return Err(AppError::shell_error("no desktop shell is running"));
    return shell->open_url_with_default_application(url);
}

// "account/read", then "account/sessions/list" (its failure only loses the
// session's fields), on the app-server the login ran on.
Task<Result<CodexAppServerProfileAccount>> read_signed_in_account(std::shared_ptr<app_server::CodexAppServerClient> client) {
    auto account = co_await client->request("account/read", nlohmann::json::object());
    if (!account) co_return Err(std::move(account).error());
    std::optional<nlohmann::json> sessions;
    if (auto listed = co_await client->request("account/sessions/list", {{"refreshWorkspaceMetadata", true}})) {
        sessions = std::move(*listed);
    }
    auto profile = app_server::client::session::account::profile_account_from_responses(*account, sessions);
    // A login can succeed and still yield no account; that counts as a failed sign-in, so the
    // profile is settled as signed out.
    if (!profile) {
        co_return Err(AppError::external_service_error("Codex browser login completed without a ChatGPT account."));
    }
    co_return std::move(*profile);
}

// What the login came to: the signed-in account, or why there is none.
Task<Result<CodexAppServerProfileAccount>> login_outcome(CodexAppServerLoginAttempt& attempt,
                                                         LoginCancellationToken token) {
    // The attempt is passed by reference and stays with wait_for_codex_login, which decides when
    // it ends.
    auto completion = co_await CodexAppServerLoginAttempt::wait_for_completion_holding(attempt, std::move(token));
    if (!completion) co_return Err(std::move(completion).error());
    if (!completion->success) {
        // An error made only of white space counts as none and gets the general message; any other
        // text is passed on untrimmed.
        const bool has_error = completion->error && !utils::text::trim(*completion->error).empty();
        co_return Err(AppError::external_service_error(has_error ? *completion->error
                                                                 : std::string("Codex browser login did not complete")));
    }
    // The client comes from the attempt, so the account is read while the attempt still exists.
    co_return co_await read_signed_in_account(attempt.client());
}

// One per started sign-in; nothing waits for it.
Task<void> wait_for_codex_login(AppPtr app, Settings settings, std::string profile_id, CodexAppServerLoginAttempt attempt,
                                LoginCancellationToken token, login_attempts::SettlementSender settlement) {
    // Copied now, because the attempt is moved away below and the settlement still needs the id.
    const std::string login_id = attempt.login_id();
    auto result = co_await login_outcome(attempt, std::move(token));
    {
        // The sign-in lease ends before the settlement: the profile stops
        // counting as signing in and its app-servers are rotated.
        CodexAppServerLoginAttempt ended = std::move(attempt);
    }
    // Taken only after the login has ended. Holding it during the wait would keep other sign-ins
    // from starting for as long as the user leaves the browser page open.
    auto lifecycle = profile_lifecycle_lock();
    auto held = co_await lifecycle->lock();
    auto settled = co_await settle_codex_login(std::move(settings), profile_id, login_id, std::move(result));
    settlement.send(settled);
    // A failed announcement is only logged: the row is already written and the settlement already
    // sent.
    if (auto emitted = app->emit_raw(kCodexLoginSettledEvent, login_attempts::to_ordered_json(settled).dump()); !emitted) {
        LOG_WARN(kLoginLogTarget, "Could not announce a settled Codex sign-in: {}", emitted.error().to_string());
    }
}

bool is_loopback_host(std::string_view host) {
    // Whole-host comparison, so a name that merely begins with "localhost" does not match. libcurl
    // returns an IPv6 host with its brackets, which is why that form is listed.
    return host == "127.0.0.1" || host == "[::1]" || host == "::1" || host == "localhost";
}

} // namespace

nlohmann::ordered_json to_ordered_json(const CodexLoginStart& start) {
    nlohmann::ordered_json out;
    out["authUrl"] = start.auth_url;
    out["loginId"] = start.login_id;
    return out;
}

// Accepts https with any host, and plain http only for this machine, as a local sign-in callback
// would use. "HTTP" with host "LOCALHOST" passes after lower-casing; http with another host is
// refused.
Result<void> check_sign_in_url(std::string_view url) {
    const auto refused = [] { return Err(AppError::shell_error("the URL's scheme is not allowed")); };
    auto parsed = TRY(platform::net::CurlUrl::open());
    // The flag makes libcurl parse schemes it does not itself support, so the choice of allowed
    // schemes is made below and not by how the library was built.
    if (!parsed.set(std::string(url), CURLU_NON_SUPPORT_SCHEME)) return refused();
    std::string scheme = parsed.get(CURLUPART_SCHEME).value_or("");
    std::string host = parsed.get(CURLUPART_HOST).value_or("");
    for (auto& c : scheme) c = platform::text::ascii_lower(c);
    for (auto& c : host) c = platform::text::ascii_lower(c);
    // Applies to https too: a URL without a host is refused whatever its scheme.
    if (host.empty()) return refused();
    if (scheme == "https") return {};
    if (scheme == "http" && is_loopback_host(host)) return {};
    return refused();
}

AppError login_browser_open_error(const AppError& opener_error, const Result<void>& cancel_result) {
    // Starts with a space because it follows the full stop of the first sentence. With opener
    // detail "no browser" and a cancellation error "timed out", the message ends "in the browser:
    // no browser. Login cancellation also failed: timed out".
    const std::string cancel_text =
        cancel_result ? std::string() : fmt::format(" Login cancellation also failed: {}", cancel_result.error().to_string());
    return AppError::external_service_error(
        fmt::format("Could not open Codex sign-in in the browser: {}.{}", opener_error.detail(), cancel_text));
}

Task<Result<CodexLoginStart>> start_codex_login_for_profile(AppPtr app, std::string profile_text) {
    auto lifecycle = profile_lifecycle_lock();
    // Held until this coroutine returns, so the background task, which takes the lifecycle lock
    // before settling, cannot settle a login that is still being set up.
    auto held = co_await lifecycle->lock();
    auto profile_id = co_await existing_profile_id(app, std::move(profile_text));
    if (!profile_id) co_return Err(std::move(profile_id).error());
    auto runtime = co_await for_profile(app, *profile_id);
    if (!runtime) co_return Err(std::move(runtime).error());
    auto settings = codex_auth_settings(*app);
    if (!settings) co_return Err(std::move(settings).error());

    auto registry = app_server::registry::codex_app_server_registry(*app);
    auto leased = co_await app_server::registry::login::lease_for_login(registry, std::move(*runtime));
    if (!leased) co_return Err(std::move(leased).error());
    auto started = co_await app_server::registry::login::start_chatgpt_login_with_lease(std::move(*leased),
                                                                                      registry->runtime());
    if (!started) co_return Err(std::move(started).error());

    if (auto opened = open_sign_in_url(app, started->auth_url); !opened) {
        // Without a browser page the login could not be finished, so it is cancelled here. Nothing
        // has been tracked or spawned yet, so this path produces no settlement, only the returned
        // error.
        auto cancelled = co_await CodexAppServerLoginAttempt::cancel(std::move(started->attempt));
        co_return Err(login_browser_open_error(opened.error(), cancelled));
    }

    // Built before the attempt is moved into the background task, since the login id is read from
    // it.
    CodexLoginStart answer{started->auth_url, started->attempt.login_id()};
    // The two halves part here: the tracked login keeps the cancel sender and the settlement
    // receiver, and the background task gets the token and the settlement sender.
    auto [cancel_sender, token] = app_server::registry::login::login_cancellation();
    auto [settlement_sender, settlement_receiver] = login_attempts::settlement_channel();
    // Tracking comes before the spawn, so that the login can already be found when the background
    // task begins.
    co_await login_attempts::track_login(
        profile_id->as_str(),
        login_attempts::TrackedLogin(answer.login_id, std::move(cancel_sender), std::move(settlement_receiver)));
    // The task outlives this call, so it owns everything it uses: its parameters are taken by
    // value, and the attempt, token and sender are moved in.
    platform::async::spawn(wait_for_codex_login(app, std::move(*settings), profile_id->as_str(),
                                                std::move(started->attempt), std::move(token),
                                                std::move(settlement_sender)));
    co_return answer;
}

// Takes no lock itself. The caller holds the lifecycle lock, so that two callers cannot both find
// no pending profile and each create one.
Task<Result<std::string>> create_codex_auth_profile_while_claimed(AppPtr app, Settings settings) {
    std::string profile_id = utils::ids::new_v4_uuid();
    auto parsed = ProfileId::parse(profile_id);
    if (!parsed) co_return Err(std::move(parsed).error());
    // The folders first: a profile row never names a home that cannot exist.
    auto runtime = co_await for_profile(app, *parsed);
    if (!runtime) co_return Err(std::move(runtime).error());
    // The repository call blocks, so it runs off the async thread; the captured shared pointer
    // keeps the repository alive until it is done.
    auto written = co_await platform::async::spawn_blocking([settings, profile_id] {
        return settings->upsert_codex_profile(profile_id, std::nullopt, kLoginSignedOutStatus);
    });
    if (!written) co_return Err(std::move(written).error());
    co_return profile_id;
}

// Reuses a signed-out profile before creating another, so repeated requests do not pile up empty
// rows. The active profile is passed over even when signed out: with A signed out and active, B
// authenticated and C signed out, the answer is C.
Task<Result<std::string>> ensure_pending_codex_auth_profile(AppPtr app) {
    auto lifecycle = profile_lifecycle_lock();
    auto held = co_await lifecycle->lock();
    auto active = co_await active_codex_auth_profile_id(app);
    if (!active) co_return Err(std::move(active).error());
    auto settings = codex_auth_settings(*app);
    if (!settings) co_return Err(std::move(settings).error());
    auto profiles =
        co_await platform::async::spawn_blocking([settings = *settings] { return settings->list_codex_profiles(); });
    if (!profiles) co_return Err(std::move(profiles).error());
    for (auto& profile : *profiles) {
        if (profile.status != kLoginSignedOutStatus) continue;
        // The first star opens the Result and the second the optional inside it, which is empty
        // when no profile is active.
        if (*active && **active == profile.profile_id) continue;
        co_return std::move(profile.profile_id);
    }
    co_return co_await create_codex_auth_profile_while_claimed(std::move(app), std::move(*settings));
}

// Reports every outcome in the returned record and has no error path of its own. The caller holds
// the lifecycle lock, so the row checked first is the row written later.
Task<CodexLoginSettled> settle_codex_login(Settings settings, std::string profile_id, std::string login_id,
                                           Result<CodexAppServerProfileAccount> login_result) {
    // Starts as not authenticated, and each early return below relies on that; only the end of the
    // function sets it to true.
    CodexLoginSettled settled{profile_id, login_id, false, std::nullopt};
    auto row = co_await platform::async::spawn_blocking(
        [settings, profile_id] { return settings->get_codex_profile(profile_id); });
    if (!row) {
        LOG_WARN(kLoginLogTarget, "Could not confirm Codex profile after browser sign-in: {}", row.error().to_string());
    }
    // The profile may have been removed while the browser was open. The upserts below can create a
    // row, so going on would bring a removed profile back. A failed read is treated the same way,
    // and in both cases the login's own result is dropped.
    if (!row || !*row) {
        settled.error_message = std::string(kSignInProfileGoneMessage);
        co_return settled;
    }
    if (!login_result) {
        const std::string error_text = login_result.error().to_string();
        LOG_WARN(kLoginLogTarget, "Codex browser sign-in did not authenticate profile: {}", error_text);
        auto written = co_await platform::async::spawn_blocking([settings, profile_id] {
            return settings->upsert_codex_profile(profile_id, std::nullopt, kLoginSignedOutStatus);
        });
        // Only logged, so that the user is told why the sign-in failed and not that the status
        // could not be stored.
        if (!written) {
            LOG_WARN(kLoginLogTarget, "Could not persist signed-out Codex profile: {}", written.error().to_string());
        }
        settled.error_message = error_text;
        co_return settled;
    }
    const CodexAppServerProfileAccount account = std::move(*login_result);
    auto written = co_await platform::async::spawn_blocking([settings, profile_id, account] {
        return settings->upsert_codex_profile(profile_id, account.display_name, kLoginAuthenticatedStatus);
    });
    // Without the stored status the profile would not count as signed in later, so the sign-in is
    // reported as failed although the login itself succeeded.
    if (!written) {
        LOG_WARN(kLoginLogTarget, "Could not persist authenticated Codex profile: {}", written.error().to_string());
        settled.error_message = written.error().to_string();
        co_return settled;
    }
    const std::int64_t now_ms = codex_profile_account_now_ms();
    auto saved = co_await platform::async::spawn_blocking([settings, profile_id, account, now_ms] {
        return save_codex_profile_account(*settings, profile_id, account, now_ms);
    });
    // The status is already stored at this point, so losing the account details leaves the sign-in
    // successful.
    if (!saved) {
        LOG_WARN(kLoginLogTarget, "Could not persist Codex profile account identity: {}", saved.error().to_string());
    }
    settled.is_authenticated = true;
    co_return settled;
}

} // namespace tovalo::agents::codex::auth::login
