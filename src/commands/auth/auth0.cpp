/*
 * Signs a user in through the browser with an authorization code and PKCE. The start command
 * stores an attempt (verifier, CSRF value, server address) under a new polling ID and returns the
 * address to open. The caller then polls with that ID; once the server reports the code ready, one
 * poll claims the attempt, exchanges the code for tokens, has the login finalized and persists the
 * session. Those network calls run without the session mutation lock, so the commit takes it
 * afterwards and checks again that the attempt is still current. Cancelling ends the attempt under
 * the same lock.
 */
#include "commands/auth/auth0.hpp"

#include "auth/auth_session.hpp"
#include "auth/constants.hpp"
#include "auth/device_id_manager.hpp"
#include "auth/startup_session.hpp"
#include "auth/token_manager.hpp"
#include "auth/token_refresh.hpp"
#include "commands/auth/polling.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/encoding/percent.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/net/http_client.hpp"
#include "platform/text/utf8.hpp"
#include "platform/url/whatwg_url.hpp"
#include "runtime/app_state.hpp"
#include "utils/content/hashing.hpp"
#include "utils/ids/uuid.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::commands::auth::auth0 {

namespace {

constexpr std::string_view kLogTarget = "app::commands::auth::auth0";
namespace constants = tovalo::auth::constants;
namespace pj = platform::json;
using models::LoginPollResult;

// Unpadded URL-safe text, as PKCE requires: a trailing '=' would make the challenge differ from
// the one the token endpoint computes.
std::string base64url(std::string_view bytes) {
    return platform::encoding::base64_encode(bytes, platform::encoding::Base64Alphabet::UrlSafe,
                                          platform::encoding::Base64Padding::Unpadded);
}

ipc::IpcAnswer answer_poll(LoginPollResult::Status status, std::optional<runtime::FrontendUser> user = std::nullopt) {
    return ipc::IpcAnswer::resolved_raw(models::to_json_text(LoginPollResult{status, std::move(user)}));
}

Result<std::shared_ptr<runtime::AppState>> app_state(const ipc::CommandContext& ctx) {
    auto state = ctx.shell->try_state<runtime::AppState>();
    if (!state) return Err(AppError::internal_error("AppState not managed in application state"));
    return state;
}

// "error: description" of an OAuth error answer, else the status.
std::string oauth_error_text(const platform::net::HttpResponse& response) {
    // An error body need not be JSON, so each step is tested and whatever does not fit falls
    // through to the status line. An "error" of "invalid_grant" with the description "expired"
    // reads "invalid_grant: expired"; without a description the error stands alone.
    auto value = pj::parse(response.body);
    if (value && value->is_object()) {
        const auto error = value->find("error");
        if (error != value->end() && error->is_string()) {
            std::string text = error->get<std::string>();
            const auto description = value->find("error_description");
            if (description != value->end() && description->is_string()) text += ": " + description->get<std::string>();
            return fmt::format("Server returned error response: {}", text);
        }
    }
    return fmt::format("Server returned error response: HTTP {}", platform::net::status_text(response.status));
}

Result<Auth0Tokens> read_token_answer(const platform::net::HttpResponse& response) {
    const auto failed = [](std::string why) {
        return Err(AppError::external_service_error(fmt::format("Token exchange failed: {}", why)));
    };
    if (response.status < 200 || response.status > 299) return failed(oauth_error_text(response));
    auto value = pj::parse(response.body);
    if (!value) {
        return failed(fmt::format("Failed to parse server response: {}",
                                  polling::parse_failure_without_values(value.error(), response.body)));
    }
    if (!value->is_object()) return failed("Failed to parse server response: not an object");
    const auto access = value->find("access_token");
    if (access == value->end() || !access->is_string()) return failed("Failed to parse server response: no access_token");
    Auth0Tokens tokens{access->get<std::string>(), std::nullopt};
    // Unlike access_token, this one is optional: a missing or non-string value leaves the field
    // empty and the exchange still succeeds.
    const auto refresh = value->find("refresh_token");
    if (refresh != value->end() && refresh->is_string()) tokens.refresh_token = refresh->get<std::string>();
    return tokens;
}

// Builds the token request in a plain function: a lambda written inside a
// coroutine body that is handed to the blocking pool has misbehaved here.
platform::async::Task<Result<platform::net::HttpResponse>> send_token_request(platform::net::HttpRequest request,
                                                                              std::string trust_anchors) {
    platform::net::HttpClient::Options options;
    options.request_timeout = kTokenExchangeTimeout;
    auto client = platform::net::HttpClient::create(options, std::move(trust_anchors));
    if (!client) {
        // This function is not a coroutine, so an error must be wrapped in a Task by a small one
        // called on the spot. The error is passed as a parameter, which the coroutine frame keeps;
        // a capture would die with the temporary lambda, possibly before the task has run.
        return [](AppError e) -> platform::async::Task<Result<platform::net::HttpResponse>> { co_return Err(std::move(e)); }(
            std::move(client).error());
    }
    return (*client)->send_async(std::move(request));
}

} // namespace

platform::async::Task<Result<Auth0Tokens>> exchange_authorization_code(std::string code, std::string pkce_verifier,
                                                                       std::string server_url) {
    // The addresses built from these settings and from the server address are parsed before
    // anything is sent, so a bad one is reported as a configuration error and not as a failed
    // exchange.
    const auto settings = constants::auth0_settings();
    const std::string authorize = constants::auth0_url(settings.tenant_domain, "/authorize");
    if (!platform::url::parse(authorize)) {
        co_return Err(AppError::config_error(fmt::format("Invalid auth URL: {}", error::quote_input(authorize))));
    }
    const std::string token_url = constants::auth0_url(settings.tenant_domain, "/oauth/token");
    if (!platform::url::parse(token_url)) {
        co_return Err(AppError::config_error(fmt::format("Invalid token URL: {}", error::quote_input(token_url))));
    }
    // Must equal the redirect_uri that start_auth0_login_flow sent, since OAuth servers refuse a
    // code whose redirect address differs. The caller passes the server address stored with the
    // attempt, so a change of server in the meantime does not break the match.
    const std::string redirect = fmt::format("{}/auth/auth0/callback", tovalo::auth::server_base(server_url));
    if (!platform::url::parse(redirect)) {
        co_return Err(AppError::config_error(fmt::format("Invalid redirect URL: {}", error::quote_input(redirect))));
    }
    auto request = platform::net::HttpRequest::post(token_url);
    request.header("Accept", "application/json");
    // No client secret is sent; the verifier is what proves that this program started the login.
    request.text_body(platform::encoding::form_urlencode_pairs({{"grant_type", "authorization_code"},
                                                            {"code", code},
                                                            {"code_verifier", pkce_verifier},
                                                            {"redirect_uri", redirect},
                                                            {"client_id", settings.client_id}}),
                      "application/x-www-form-urlencoded");
    auto sent = co_await send_token_request(std::move(request), settings.extra_trust_anchors_pem);
    if (!sent) {
        co_return Err(AppError::external_service_error(fmt::format("Token exchange failed: {}", sent.error().detail())));
    }
    co_return read_token_answer(*sent);
}

platform::async::Task<ipc::IpcAnswer> start_auth0_login_flow(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    const auto hint = CO_ARG_TRY(args.optional_string("providerHint"));
    auto state = app_state(ctx);
    if (!state) co_return ipc::answer_serializable(std::move(state).error());
    // Taken before the server address is read, so that no sign-out, cancel or commit comes between
    // reading it and storing the attempt that carries it.
    auto guard = co_await tovalo::auth::auth_session::mutation_lock().lock();
    const auto server_url = (*state)->get_server_url();
    if (!server_url) co_return ipc::answer_serializable(AppError::no_server_region());

    const std::string polling_id = utils::ids::new_v4_uuid();
    // 32 random bytes become 43 characters, the shortest verifier PKCE allows.
    const std::string verifier = base64url(utils::ids::random_bytes(32));
    // The hash covers the encoded verifier text, not the 32 raw bytes, since the token endpoint
    // hashes the text it receives. The 32-byte digest again gives 43 characters.
    const std::string challenge = base64url(utils::content::sha256_digest(verifier));
    const std::string csrf = base64url(utils::ids::random_bytes(16));
    (*state)->auth0_state_store()->store_attempt(polling_id, verifier, csrf, *server_url);

    const std::string_view base = tovalo::auth::server_base(*server_url);
    const std::string callback = fmt::format("{}/auth/auth0/callback", base);
    const std::string initiate = fmt::format("{}/auth/auth0/initiate-login", base);
    auto parsed = platform::url::parse(initiate);
    if (!parsed) {
        co_return ipc::answer_serializable(
            AppError::config_error(fmt::format("Invalid server URL: {}", error::quote_input(initiate))));
    }
    const auto settings = constants::auth0_settings();
    std::string address = parsed->href();
    // A second '?' would become part of the existing query's text, so '&' joins when the parsed
    // address already has one.
    address += parsed->query ? "&" : "?";
    // The challenge travels through the browser; the verifier stays in the attempt until the token
    // exchange.
    address += platform::encoding::form_urlencode_pairs({{"pid", polling_id},
                                                      {"csrf", csrf},
                                                      {"challenge", challenge},
                                                      {"challenge_method", "S256"},
                                                      {"client_id", settings.client_id},
                                                      {"audience", settings.audience},
                                                      {"scope", constants::kScope},
                                                      {"redirect_uri", callback}});
    if (hint) address += "&" + platform::encoding::form_urlencode_pairs({{"connection", *hint}});
    LOG_INFO(kLogTarget, "Starting Auth0 login flow with polling ID: {}", polling_id);
    guard.reset();
    // The answer is a two-element array: the address to open first, then the polling ID for the
    // later calls.
    co_return ipc::answer_json(nlohmann::json::array({address, polling_id}));
}

namespace {

// Steps 6 to 10 of a ready, claimed attempt.
platform::async::Task<ipc::IpcAnswer> exchange_and_commit(ipc::CommandContext ctx,
                                                          std::shared_ptr<runtime::AppState> state,
                                                          std::string polling_id, tovalo::runtime::Auth0LoginAttempt attempt,
                                                          std::string code) {
    auto tokens = co_await exchange_authorization_code(std::move(code), attempt.pkce_verifier, attempt.server_url);
    if (!tokens) co_return ipc::answer_serializable(std::move(tokens).error());
    auto device_id = tovalo::auth::device_id_manager::get_or_create(*ctx.shell);
    if (!device_id) {
        co_return ipc::answer_serializable(
            AppError::config_error(fmt::format("{}: {}", "device_id error", device_id.error().to_string())));
    }
    // The login may have been cancelled during the exchange; this check keeps an ended attempt
    // from being finalized on the server.
    if (!polling::is_current_attempt(*state, polling_id, attempt.server_url)) {
        co_return answer_poll(LoginPollResult::Status::Ended);
    }
    models::FinalizeLoginRequest request{std::move(tokens->access_token), std::move(tokens->refresh_token),
                                         std::move(*device_id), models::LoginHandoff{polling_id, attempt.csrf_token}};
    auto answer = co_await polling::finalize_login(state, attempt.server_url, std::move(request));
    if (!answer) co_return ipc::answer_serializable(std::move(answer).error());

    auto token_manager = ctx.shell->try_state<tovalo::auth::TokenManager>();
    if (!token_manager) {
        co_return ipc::answer_serializable(AppError::internal_error("TokenManager not managed in application state"));
    }
    // Taken only now, so that a slow exchange or finalize call does not hold up a cancel or a
    // sign-out.
    auto guard = co_await tovalo::auth::auth_session::mutation_lock().lock();
    // The earlier check no longer counts: finalize_login and the wait for the lock both gave a
    // cancel or sign-out time to end the attempt. Both need this lock, so the answer now holds
    // until the session is persisted.
    if (!polling::is_current_attempt(*state, polling_id, attempt.server_url)) {
        co_return answer_poll(LoginPollResult::Status::Ended);
    }
    // Copied because the original is moved into persist_session below, while the log line and the
    // final answer still need the user.
    runtime::FrontendUser user = answer->user;
    auto persisted = co_await tovalo::auth::auth_session::persist_session(
        ctx.shell, std::move(token_manager), std::move(answer->token), std::move(answer->user), attempt.server_url);
    if (!persisted) co_return ipc::answer_serializable(std::move(persisted).error());
    // The event and the removal follow a successful persist: listeners hear of the token once the
    // session is in place, and a failed persist returns before either step.
    tovalo::auth::emit_auth_token_refreshed(*ctx.shell, "Failed to emit auth-token-refreshed event");
    state->auth0_state_store()->remove_attempt(polling_id);
    LOG_INFO(kLogTarget, "Auth0 login completed successfully for user: {}", user.email);
    guard.reset();
    co_return answer_poll(LoginPollResult::Status::SignedIn, std::move(user));
}

} // namespace

platform::async::Task<ipc::IpcAnswer> check_auth_status_and_exchange_token(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    std::string polling_id = CO_ARG_TRY(args.string("pollingId"));
    auto state = app_state(ctx);
    if (!state) co_return ipc::answer_serializable(std::move(state).error());
    auto attempt = polling::current_attempt(**state, polling_id);
    if (!attempt) co_return answer_poll(LoginPollResult::Status::Ended);

    auto polled = co_await polling::read_pending_auth_code(*state, attempt->server_url, polling_id);
    if (!polled) co_return ipc::answer_serializable(std::move(polled).error());
    if (!*polled || (*polled)->status != "ready") co_return answer_poll(LoginPollResult::Status::Pending);
    // Checked against the attempt's CSRF value before the claim, so an answer that fails the check
    // does not use up the exchange.
    auto code = polling::verified_authorization_code(std::move(**polled), attempt->csrf_token);
    if (!code) co_return ipc::answer_serializable(std::move(code).error());
    // Claims the attempt for this poll. Overlapping polls can both see "ready", but an
    // authorization code works once, so the one that fails to claim it answers Pending and leaves
    // the exchange to the other.
    if (!(*state)->auth0_state_store()->begin_exchange(polling_id)) co_return answer_poll(LoginPollResult::Status::Pending);

    auto answer = co_await exchange_and_commit(std::move(ctx), std::move(*state), std::move(polling_id),
                                               std::move(*attempt), std::move(*code));
    co_return answer;
}

platform::async::Task<ipc::IpcAnswer> cancel_auth0_login_flow(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    const std::string polling_id = CO_ARG_TRY(args.string("pollingId"));
    auto state = app_state(ctx);
    if (!state) co_return ipc::answer_serializable(std::move(state).error());
    // With the lock, a cancel cannot land between the commit's last check and the persisted
    // session; it comes before the one or after the other.
    auto guard = co_await tovalo::auth::auth_session::mutation_lock().lock();
    polling::end_attempt(**state, polling_id);
    guard.reset();
    co_return ipc::answer_null();
}

void register_auth0_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("start_auth0_login_flow", ipc::SpawnedBody(start_auth0_login_flow)));
    MUST(registry.set("check_auth_status_and_exchange_token", ipc::SpawnedBody(check_auth_status_and_exchange_token)));
    MUST(registry.set("cancel_auth0_login_flow", ipc::SpawnedBody(cancel_auth0_login_flow)));
}

} // namespace tovalo::commands::auth::auth0
