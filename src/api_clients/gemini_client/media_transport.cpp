// The Gemini client's construction, its two request executors and the small
// helpers every Gemini feature shares.
#include "api_clients/gemini_client/gemini_client.hpp"

#include "api_clients/gemini_client/gemini_transport.hpp"
#include "api_clients/server_proxy_slot.hpp"
#include "platform/async/runtime.hpp"
#include "platform/net/http_client.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

namespace tovalo::api_clients::gemini_client {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kVideoMimeTypes = {{
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"mov", "video/mov"},
    {"avi", "video/avi"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpg"},
    {"wmv", "video/wmv"},
    {"flv", "video/x-flv"},
    {"3gpp", "video/3gpp"},
}};

// The pause `create` hands to the client, which `wait_for_file_active` awaits between two status
// requests. It suspends the coroutine instead of blocking a thread.
platform::async::Task<void> pause_one_second() { co_await platform::async::sleep(std::chrono::seconds(1)); }

// Scheme, host and effective port of an absolute http(s) URL, lower-cased;
// nothing for a URL with user information, a backslash, white space or a
// control character, which could make the host read differently elsewhere.
struct UrlOrigin {
    std::string scheme;
    std::string host;
    std::string port;
    // Member by member, so two origins match only when scheme, host and port all agree. The
    // strings are normalised while they are built, which is what lets a plain comparison work.
    bool operator==(const UrlOrigin&) const = default;
};

// Takes the URL apart from left to right and gives up at the first doubtful piece. An authority of
// "Host.Example:0443" under "HTTPS" becomes scheme "https", host "host.example" and port "443".
// `is_on_api_origin` relies on nothing being returned for whatever can't be read with certainty.
std::optional<UrlOrigin> origin_of_url(std::string_view url) {
    // Checked over the whole URL before any splitting, so the steps below never meet these bytes.
    // The cast keeps bytes above 0x7f from comparing as negative where char is signed.
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == '\x7f' || c == '\\') return std::nullopt;
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
    UrlOrigin origin;
    for (char c : url.substr(0, scheme_end)) origin.scheme += platform::text::ascii_lower(c);
    auto authority = url.substr(scheme_end + 3);
    // Cut at the first path, query or fragment mark before looking for '@' or ':', since both may
    // appear harmlessly further on. With no such mark, find_first_of gives npos and substr keeps
    // the rest.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view host = authority, port;
    // A bracketed IPv6 host has colons of its own, so the port is looked for only after the ']'.
    // "[::1]:8443" gives host "[::1]", brackets kept, and port "8443"; anything but a colon after
    // the bracket is refused.
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        auto rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        // Splits at the first colon. A second one ends up in the port, as in "a:1:2" with port
        // "1:2", and the digit check below refuses it.
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    // Reached with an empty host by an authority such as ":443".
    if (host.empty()) return std::nullopt;
    for (char c : port)
        if (c < '0' || c > '9') return std::nullopt;
    for (char c : host) origin.host += platform::text::ascii_lower(c);
    // "443" when the URL names no port, whatever its scheme.
    const auto digits = port.find_first_not_of('0');
    // Leading zeros are dropped so that equal ports compare equal as text: "0443" becomes "443",
    // and "000" becomes "0".
    origin.port = port.empty() ? "443" : (digits == std::string_view::npos ? "0" : std::string(port.substr(digits)));
    return origin;
}

} // namespace

// The URL members are built from the member `origin_`, not from the parameter, which has been
// moved from by then. Members initialise in the order of their declaration, so `origin_` must stay
// declared ahead of `base_url_` and `upload_base_url_`, and `base_url_` ahead of
// `interactions_base_url_`.
GeminiClient::GeminiClient(Passkey, std::string origin, std::shared_ptr<platform::net::HttpClient> http,
                           PollPause pause)
    : origin_(std::move(origin)), base_url_(origin_ + "/v1beta"), interactions_base_url_(base_url_),
      upload_base_url_(origin_ + "/upload/v1beta"), http_(std::move(http)), pause_(std::move(pause)) {}

// Both factories end here, so a client for tests differs from the normal one only in its origin
// and its pause.
Result<std::shared_ptr<GeminiClient>> GeminiClient::build(std::string origin, PollPause pause) {
    auto http = TRY(api_clients::create_http_client());
    return std::make_shared<GeminiClient>(Passkey{}, std::move(origin), std::move(http), std::move(pause));
}

Result<std::shared_ptr<GeminiClient>> GeminiClient::create() {
    return build(std::string(kGeminiApiOrigin), pause_one_second);
}

#ifdef TOVALO_TEST_SEAMS
Result<std::shared_ptr<GeminiClient>> GeminiClient::create_with_origin_for_tests(std::string origin, PollPause pause) {
    return build(std::move(origin), std::move(pause));
}
#endif

// Keeps what follows the last slash: "models/abc" becomes "abc", a name without a slash stays as
// it is, and a name ending in a slash becomes empty.
std::string GeminiClient::clean_model(std::string_view model) {
    const auto slash = model.rfind('/');
    return std::string(slash == std::string_view::npos ? model : model.substr(slash + 1));
}

// Decides by the file name alone; the file is not opened. "Clip.MP4" gives extension "mp4" and so
// "video/mp4". The extension must be valid UTF-8 because the error for an unknown one quotes it.
Result<std::string> GeminiClient::video_mime_type(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    const auto dot = name.rfind('.');
    // A name that only begins with a dot (".mp4") has no extension.
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size() ||
        !platform::text::is_valid_utf8(std::string_view(name).substr(dot + 1)))
        return Err(AppError::validation_error("Video file has no extension"));
    std::string extension;
    for (char c : std::string_view(name).substr(dot + 1)) extension += platform::text::ascii_lower(c);
    for (const auto& [known, mime] : kVideoMimeTypes)
        if (known == extension) return std::string(mime);
    return Err(AppError::validation_error(fmt::format("Unsupported Gemini video extension: .{}", extension)));
}

bool GeminiClient::is_on_api_origin(std::string_view uri) const {
    const auto own = origin_of_url(origin_);
    const auto other = origin_of_url(uri);
    // Both sides must have parsed before they are compared; two empty optionals would otherwise
    // count as equal.
    return own && other && *own == *other;
}

// `model` goes into the URL path unchanged, so a caller passes a bare name, as `synthesize_speech`
// does through `clean_model`. Errors from sending are handed on untouched; only an unreadable body
// gets the parse failure text.
platform::async::Task<Result<GeminiGenerateContentResponse>> GeminiClient::execute_generate_content(
    std::string api_key, std::string model, GeminiGenerateContentRequest request) const {
    constexpr GeminiFailureTexts texts{"Gemini generateContent failed", "Failed to parse Gemini response payload"};
    auto http_request = platform::net::HttpRequest::post(fmt::format("{}/models/{}:generateContent", base_url_, model));
    // The key travels in a header marked secret, not in the URL, which keeps it out of the
    // address.
    http_request.secret_header("x-goog-api-key", std::move(api_key));
    http_request.header("Content-Type", "application/json");
    http_request.body = to_json_text(request);
    auto response = co_await send_gemini_request(http_, std::move(http_request), texts);
    if (!response) co_return Err(std::move(response.error()));
    auto parsed = parse_generate_content_response(response->body);
    if (!parsed) co_return Err(gemini_parse_failure(texts.parse_failure, parsed.error()));
    co_return std::move(*parsed);
}

// Works as `execute_generate_content` does, except that the path is fixed and names no model; the
// model is a member of the request body.
platform::async::Task<Result<GeminiInteractionResponse>> GeminiClient::execute_interaction(
    std::string api_key, GeminiInteractionRequest request) const {
    constexpr GeminiFailureTexts texts{"Gemini interaction failed", "Failed to parse Gemini interaction payload"};
    auto http_request = platform::net::HttpRequest::post(fmt::format("{}/interactions", interactions_base_url_));
    http_request.secret_header("x-goog-api-key", std::move(api_key));
    http_request.header("Content-Type", "application/json");
    http_request.body = to_json_text(request);
    auto response = co_await send_gemini_request(http_, std::move(http_request), texts);
    if (!response) co_return Err(std::move(response.error()));
    auto parsed = parse_interaction_response(response->body);
    if (!parsed) co_return Err(gemini_parse_failure(texts.parse_failure, parsed.error()));
    co_return std::move(*parsed);
}

// Turns each way a request can end into either a response or one kind of error. With
// `not_found_is_success` a 404 comes back as a normal response, so such a caller must not take a
// returned response to mean a 2xx status.
platform::async::Task<Result<platform::net::HttpResponse>> send_gemini_request(
    std::shared_ptr<platform::net::HttpClient> http, platform::net::HttpRequest request, GeminiFailureTexts texts,
    bool not_found_is_success) {
    auto outcome = co_await http->send_classified_async(std::move(request));
    if (!outcome.result) {
        const long status = outcome.status_before_failure;
        // The status had already reported success when reading failed, so this counts as an
        // unreadable reply and not as a refusal by the service.
        if (status >= 200 && status <= 299) co_return Err(gemini_parse_failure(texts.parse_failure, outcome.result.error()));
        // A failure head whose body could not be read: the body counts as empty.
        if (status != 0 && !(not_found_is_success && status == 404))
            co_return Err(AppError::external_service_error(
                fmt::format("{} with status {}: ", texts.status_failure, platform::net::status_text(status))));
        // Only two cases get this far: status 0, where no HTTP status was available and the
        // transport error is reported, and an accepted 404 whose body failed, which the next line
        // returns with an empty body.
        if (status == 0) co_return Err(AppError::http_error(outcome.result.error().detail()));
        co_return platform::net::HttpResponse{status, {}, {}};
    }
    auto& response = *outcome.result;
    if (response.is_success() || (not_found_is_success && response.status == 404)) co_return std::move(response);
    // The body is quoted to show the service's own explanation. It may hold any bytes, so invalid
    // UTF-8 is replaced before it enters the message.
    co_return Err(AppError::external_service_error(fmt::format("{} with status {}: {}", texts.status_failure,
                                                               platform::net::status_text(response.status),
                                                               platform::text::from_utf8_lossy(response.body))));
}

AppError gemini_parse_failure(std::string_view parse_failure, const AppError& reason) {
    return AppError::invalid_response(fmt::format("{}: {}", parse_failure, reason.detail()));
}

} // namespace tovalo::api_clients::gemini_client
