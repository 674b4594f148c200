/*
 * Decides whether a sign-in attempt is still live, asks the product server how it stands, checks
 * the code it hands over and sends the finished login back. An attempt lives in the state store
 * under its polling id and counts only while its server is the selected one. The poll request
 * separates "ask again later" from real failures through an empty optional, while the finalize
 * request treats every failure as final. Both requests hold the application state by shared
 * pointer, so it outlives their suspension.
 */
#include "commands/auth/polling.hpp"

#include "auth/token_refresh.hpp"

#include "ipc/serializable.hpp"
#include "platform/async/runtime.hpp"
#include "platform/encoding/percent.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/net/http_client.hpp"
#include "platform/text/utf8.hpp"
#include "platform/url/whatwg_url.hpp"
#include "runtime/app_state.hpp"

#include <fmt/format.h>

namespace tovalo::commands::auth::polling {

namespace {

constexpr std::string_view kLogTarget = "app::commands::auth::polling";
namespace pj = platform::json;

// Line and column where `text` ends, counted as a JSON reader counts them.
std::pair<std::size_t, std::size_t> end_position(std::string_view text) {
    // Lines count from 1 and columns are the bytes since the last line break. For an opening
    // brace, a line break, two spaces and "a" in quotes, the count goes to 1:1, then 2:0, and ends
    // at 2:5. Empty text gives 1:0.
    std::size_t line = 1, column = 0;
    for (char c : text) {
        if (c == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return {line, column};
}

} // namespace

// Both the selected server and the attempt's own must equal the given address. If the user
// switches servers during a sign-in, the attempt stops being current even though it is still in
// the store. State can change across a co_await, so an answer obtained before one may no longer
// hold after it.
bool is_current_attempt(const runtime::AppState& state, const std::string& polling_id, std::string_view server_url) {
    const auto selected = state.get_server_url();
    if (!selected || *selected != server_url) return false;
    const auto attempt = state.auth0_state_store()->get_attempt(polling_id);
    return attempt && attempt->server_url == server_url;
}

std::optional<tovalo::runtime::Auth0LoginAttempt> current_attempt(const runtime::AppState& state,
                                                               const std::string& polling_id) {
    auto attempt = state.auth0_state_store()->get_attempt(polling_id);
    // Passing the attempt's own address reduces the test to whether that server is still selected.
    // The copy returned is the one fetched first.
    if (!attempt || !is_current_attempt(state, polling_id, attempt->server_url)) return std::nullopt;
    return attempt;
}

void end_attempt(const runtime::AppState& state, const std::string& polling_id) {
    state.auth0_state_store()->remove_attempt(polling_id);
    LOG_INFO(kLogTarget, "Auth0 login attempt canceled: {}", polling_id);
}

// The checks run in a fixed order, code before CSRF token, and the first failure decides the
// error. Shape problems are validation errors; a token that is too short or differs is a security
// error. The code is moved out of the response only after all of them have passed.
Result<std::string> verified_authorization_code(models::PollStatusResponse response, std::string_view expected_csrf) {
    if (!response.authorization_code) return Err(AppError::validation_error("Authorization code missing"));
    // Ten bytes is the shortest code accepted; nine are refused.
    if (response.authorization_code->size() < 10) {
        LOG_ERROR(kLogTarget, "Authorization code validation failed: code too short");
        return Err(AppError::validation_error("Invalid authorization code length"));
    }
    if (!response.csrf_token) return Err(AppError::validation_error("CSRF token missing"));
    // The expected token is measured too. Without that, an empty expected token and an empty
    // received one would compare equal and pass.
    if (expected_csrf.size() < 16 || response.csrf_token->size() < 16) {
        LOG_ERROR(kLogTarget, "CSRF token validation failed: token too short");
        return Err(AppError::security_error("Invalid CSRF token length"));
    }
    if (*response.csrf_token != expected_csrf) {
        LOG_ERROR(kLogTarget, "CSRF token mismatch detected - potential security threat");
        return Err(AppError::security_error("CSRF token mismatch"));
    }
    return std::move(*response.authorization_code);
}

std::string parse_failure_without_values(const AppError& failure, std::string_view text) {
    const auto end = end_position(text);
    if (auto at = pj::error_position(failure)) {
        // A syntax failure where the text ends: the text was cut short.
        return fmt::format("{} error at line {} column {}", *at == end ? "Eof" : "Syntax", at->first, at->second);
    }
    // A well-formed text that is not the record: where the reading stopped.
    return fmt::format("Data error at line {} column {}", end.first, end.second);
}

Result<ServerErrorResponse> read_server_error_response(std::string_view body) {
    return pj::read_text(body, [](const pj::Json& value) -> Result<ServerErrorResponse> {
        const auto r = TRY(pj::ObjectReader::open(value, "struct ServerErrorResponse"));
        ServerErrorResponse response;
        response.message = TRY(r.string("message"));
        response.error_type = TRY(r.string("error_type"));
        // The rejection details may be absent, but if they are present and cannot be read, the
        // whole record fails and finalize_login falls back to its general error.
        if (const auto* rejection = r.find("sign_in_rejection")) {
            response.sign_in_rejection = TRY(error::read_sign_in_rejection(*rejection));
        }
        return response;
    });
}

platform::async::Task<Result<std::optional<models::PollStatusResponse>>> read_pending_auth_code(
    std::shared_ptr<runtime::AppState> state, std::string server_url, std::string polling_id) {
    const std::string address = fmt::format("{}/auth0/poll-status", tovalo::auth::server_base(server_url));
    auto parsed = platform::url::parse(address);
    if (!parsed) co_return Err(AppError::config_error(fmt::format("Invalid sign-in server: {}", error::quote_input(address))));
    std::string url = parsed->href();
    // The parsed address may already have a query, in which case the polling id joins it with "&".
    // The id is form-encoded so that characters such as "&" or "=" in it cannot split the
    // parameter.
    url += parsed->query ? "&" : "?";
    url += platform::encoding::form_urlencode_pairs({{"pid", polling_id}});

    auto sent = co_await state->http_client()->send_classified_async(platform::net::HttpRequest::get(std::move(url)));
    if (!sent.result) {
        using platform::net::TransportFailure;
        // These transport failures count as passing trouble: the attempt goes on and the caller
        // polls again. Any other kind is returned as an error.
        if (sent.failure == TransportFailure::Connect || sent.failure == TransportFailure::Timeout ||
            sent.failure == TransportFailure::Send) {
            co_return std::optional<models::PollStatusResponse>();
        }
        co_return Err(AppError::network_error(fmt::format("Failed to poll sign-in: {}", sent.result.error().detail())));
    }
    const long status = sent.result->status;
    // No content, too many requests and server errors also mean keep waiting. So 503 yields an
    // empty optional, while 404 falls through to the error below.
    if (status == 204 || status == 429 || (status >= 500 && status <= 599)) {
        co_return std::optional<models::PollStatusResponse>();
    }
    if (status < 200 || status > 299) {
        co_return Err(AppError::auth_error(
            fmt::format("Sign-in status request failed: HTTP {}", platform::net::status_text(status))));
    }
    // A success status must come with a readable record, so a 200 with an empty body is an error
    // and not a reason to wait. What the record's "status" says is left to the caller.
    auto response = models::read_poll_status_response(sent.result->body);
    if (!response) {
        co_return Err(AppError::json_error(fmt::format("Invalid sign-in response: {}", response.error().detail())));
    }
    co_return std::optional<models::PollStatusResponse>(std::move(*response));
}

platform::async::Task<Result<runtime::AuthDataResponse>> finalize_login(std::shared_ptr<runtime::AppState> state,
                                                                        std::string server_url,
                                                                        models::FinalizeLoginRequest request) {
    auto post = platform::net::HttpRequest::post(fmt::format("{}/auth0/finalize-login", tovalo::auth::server_base(server_url)));
    post.text_body(models::to_json_text(request), "application/json");
    auto sent = co_await state->http_client()->send_async(std::move(post));
    if (!sent) co_return Err(AppError::network_error(fmt::format("Failed to finalize login: {}", sent.error().detail())));
    const long status = sent->status;
    // Invalid UTF-8 is replaced before the body is parsed or quoted, so the readers and the
    // messages below all work on the same valid text.
    const std::string body = platform::text::from_utf8_lossy(sent->body);
    if (status < 200 || status > 299) {
        auto error = read_server_error_response(body);
        // Only a readable error body of this type becomes a sign-in rejection; without details it
        // carries a default one. Everything else ends in the general error with the HTTP status.
        if (error && error->error_type == "sign_in_rejected") {
            LOG_WARN(kLogTarget, "Finalize login rejected: {}", error->message);
            co_return Err(AppError::sign_in_rejected(error->sign_in_rejection.value_or(error::SignInRejection{})));
        }
        LOG_ERROR(kLogTarget, "Finalize login failed with status {}: {}", status, body);
        co_return Err(AppError::external_service_error(fmt::format("Finalize login error: HTTP {}: {}", status, body)));
    }
    auto answer = runtime::read_auth_data_response_text(body);
    if (!answer) {
        // A success body can hold session tokens, so only its length and the position of the
        // failure are reported, not the reader's own message.
        const std::string where = parse_failure_without_values(answer.error(), body);
        LOG_ERROR(kLogTarget, "Failed to parse auth response. Status: {}, body length: {}, {}", status, body.size(), where);
        co_return Err(AppError::json_error(fmt::format("Failed to parse auth response: {}", where)));
    }
    co_return std::move(*answer);
}

} // namespace tovalo::commands::auth::polling
