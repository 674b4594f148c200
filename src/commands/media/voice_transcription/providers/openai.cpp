/*
 * Turns a recording into a multipart request for OpenAI's transcription endpoint, sends it and
 * reduces the answer to a transcript or a sentence for the user. build_form comes first and
 * refuses bad input before anything is sent; send_transcription then consumes the finished form. A
 * success body goes through parse_transcription_response, while a refusal goes through
 * parse_error_response and response_error, which picks the sentence from the HTTP status and, for
 * 429, from the error codes. Each failure text of a request passes through marked_failure, and
 * transport details go to the log only.
 */
#include "commands/media/voice_transcription/providers/openai.hpp"

#include "api_clients/server_proxy_slot.hpp"
#include "commands/media/voice_transcription/provider_cache.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/net/http_client.hpp"
#include "utils/ids/uuid.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>

namespace tovalo::commands::media::voice_transcription::providers::openai {

namespace {

constexpr std::string_view kOpenAiLogTarget = "app::commands::media::voice_transcription::providers::openai";

// Compared with the "code" member only, by exact match. A new code must be added here, or its 429
// is reported as a rate limit.
constexpr std::array<std::string_view, 5> kOpenAiQuotaCodes = {
    "insufficient_quota", "credit_balance_exhausted", "project_spend_limit_exceeded",
    "organization_spend_limit_exceeded", "organization_usage_limit_exceeded"};

struct FormPart {
    std::string name;
    // A view, so that the audio is not copied until the body is put together. Whatever it points
    // to must outlive the list of parts.
    std::string_view value;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
};

// A quoted name or file name in a Content-Disposition header, with the
// characters that could end the quotes or the header line percent-encoded as
// browsers encode them, so that no part can forge another part or header.
std::string openai_quoted_form_name(std::string_view name) {
    // For example, the file name a"b.wav is written as "a%22b.wav", quotes included. Other bytes,
    // UTF-8 sequences among them, pass unchanged.
    std::string out;
    out.reserve(name.size() + 2);
    out += '"';
    for (const char c : name) {
        switch (c) {
        case '"': out += "%22"; break;
        case '\r': out += "%0D"; break;
        case '\n': out += "%0A"; break;
        default: out += c;
        }
    }
    out += '"';
    return out;
}

// The MIME type is written into its header line unquoted and unencoded, so a CR or LF in it would
// start a new header. All control characters are refused, tab included. The cast matters where
// char is signed: without it, bytes from 0x80 up would be negative and count as control
// characters.
bool openai_form_mime_is_valid(std::string_view mime) {
    if (mime.empty()) return false;
    return std::ranges::none_of(mime, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// The shortest plain decimal text (never an exponent) that reads back as the same float.
std::string openai_temperature_text(float temperature) {
    // Fixed notation needs the room: the largest float has 39 digits before the point, and the
    // smallest have dozens of zeros after it. A usual value stays short: 0.2f gives "0.2", not the
    // digits of its double value.
    std::array<char, 64> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), temperature,
                                         std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", temperature);
    return std::string(buffer.data(), end);
}

} // namespace

Result<MultipartForm> build_form(std::string_view model, std::span<const std::uint8_t> audio, std::string_view filename,
                                 std::optional<float> temperature, std::string_view mime_type,
                                 const std::optional<std::string>& language, std::string_view prompt) {
    // The limit itself is allowed: 25,000,000 bytes pass and 25,000,001 are refused. Checking
    // first means that an oversized recording is never copied into a body.
    if (audio.size() > kOpenAiUploadLimitBytes)
        return Err(AppError::validation_error("This recording exceeds OpenAI's 25 MB upload limit. Use a shorter "
                                              "recording or select Gemini in Voice settings."));
    if (!openai_form_mime_is_valid(mime_type))
        return Err(AppError::validation_error(fmt::format("Invalid MIME type for the audio part: {}", mime_type)));

    const std::string_view audio_bytes(reinterpret_cast<const char*>(audio.data()), audio.size());
    // Kept in a named local because its part holds only a view; a temporary made inside the
    // push_back call would be gone before the body is written.
    const std::string temperature_text = temperature ? openai_temperature_text(*temperature) : std::string();
    // A missing and a blank language both end up empty here, and the part is then left out.
    const std::string_view language_text = language ? utils::text::trim(*language) : std::string_view{};

    std::vector<FormPart> parts;
    parts.push_back({"model", model, std::nullopt, std::nullopt});
    parts.push_back({"file", audio_bytes, std::string(filename), std::string(mime_type)});
    parts.push_back({"response_format", "json", std::nullopt, std::nullopt});
    if (!prompt.empty()) parts.push_back({"prompt", prompt, std::nullopt, std::nullopt});
    if (!language_text.empty()) parts.push_back({"language", language_text, std::nullopt, std::nullopt});
    if (temperature) parts.push_back({"temperature", temperature_text, std::nullopt, std::nullopt});

    // A random boundary, drawn again in the unlikely case that a part holds it.
    std::string boundary;
    // A boundary found inside the audio would make the receiver end that part early, so the raw
    // values and the file names are searched.
    const auto occurs = [&](const std::string& candidate) {
        return std::ranges::any_of(parts, [&](const FormPart& part) {
            return part.value.find(candidate) != std::string_view::npos ||
                   (part.filename && part.filename->find(candidate) != std::string::npos);
        });
    };
    do {
        boundary = "tovalo-form-" + utils::ids::new_v4_uuid();
    } while (occurs(boundary));

    std::size_t size = 0;
    // 160 is an allowance for the delimiter and headers of one part. It only saves reallocations;
    // a part with longer headers is still written in full.
    for (const auto& part : parts) size += part.value.size() + 160;
    std::string body;
    body.reserve(size);
    for (const auto& part : parts) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=" + openai_quoted_form_name(part.name);
        if (part.filename) body += "; filename=" + openai_quoted_form_name(*part.filename);
        body += "\r\n";
        if (part.content_type) body += "Content-Type: " + *part.content_type + "\r\n";
        // The empty line ends the headers of the part; without it the value would be read as more
        // headers.
        body += "\r\n";
        body += part.value;
        body += "\r\n";
    }
    // The two hyphens after the boundary mark the end of the whole form, not the start of another
    // part.
    body += "--" + boundary + "--\r\n";
    // Braced initialisers are evaluated from left to right, so the Content-Type is built from the
    // boundary before the last member moves it away. Reordering the members of MultipartForm would
    // break this.
    return MultipartForm{"multipart/form-data; boundary=" + boundary, std::move(body), std::move(boundary)};
}

std::optional<OpenAiError> parse_error_response(std::string_view body) {
    auto parsed = platform::json::parse(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto found = parsed->find("error");
    if (found == parsed->end() || !found->is_object()) return std::nullopt;
    OpenAiError error;
    // Each pair ties a JSON key to the field it fills. An absent or null member leaves its field
    // empty, but one of another type discards the whole error: {"error":{"code":429}} yields none,
    // and {"error":{}} yields an error with both fields empty.
    for (const auto& [key, slot] : {std::pair{"code", &error.code}, std::pair{"type", &error.type}}) {
        const auto member = found->find(key);
        if (member == found->end() || member->is_null()) continue;
        if (!member->is_string()) return std::nullopt;
        *slot = member->get<std::string>();
    }
    return error;
}

std::optional<std::string> parse_transcription_response(std::string_view body) {
    auto parsed = platform::json::parse(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto found = parsed->find("text");
    // An empty "text" is a valid answer and comes back as an empty transcript; only a missing or
    // non-string one yields none.
    if (found == parsed->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Either field is enough, so an error with type "insufficient_quota" and no code still counts.
// Comparing an empty optional with a text is simply false.
bool is_quota_error(const OpenAiError& error) {
    if (error.type == "insufficient_quota") return true;
    return error.code && std::ranges::find(kOpenAiQuotaCodes, *error.code) != kOpenAiQuotaCodes.end();
}

// The parsed error matters for 429 alone. With code "project_spend_limit_exceeded" the user is
// sent to billing; with no readable error the same status reads as a rate limit. A 503 gives
// "OpenAI transcription failed. Try again later. (HTTP 503)" before marking.
std::string response_error(long status, const std::optional<OpenAiError>& error) {
    std::string_view sentence = "OpenAI transcription failed. Try again later.";
    if (status == 401 || status == 403) {
        sentence = "OpenAI rejected the API key or its permissions. Check Settings > API Keys.";
    } else if (status == 429) {
        sentence = error && is_quota_error(*error)
                       ? "OpenAI has no available quota for transcription. Check API credits and limits in OpenAI "
                         "billing."
                       : "OpenAI transcription is rate limited. Wait before trying again.";
    }
    return marked_failure(fmt::format("{} (HTTP {})", sentence, status));
}

OpenAiTranscriptionClient OpenAiTranscriptionClient::create() {
    return OpenAiTranscriptionClient(std::string(kOpenAiApiOrigin), kTranscriptionRequestLimit);
}

#ifdef TOVALO_TEST_SEAMS
OpenAiTranscriptionClient OpenAiTranscriptionClient::create_with_origin_for_tests(
    std::string origin, std::chrono::milliseconds request_limit) {
    return OpenAiTranscriptionClient(std::move(origin), request_limit);
}
#endif

// The body reads origin_ and request_limit_ through this, so the client object must still exist
// when it runs. The key and the form are taken by value and live in the coroutine frame.
platform::async::Task<OpenAiTranscriptionOutcome> OpenAiTranscriptionClient::send_transcription(
    std::string api_key, MultipartForm form) const {
    // Shared by the two failures that leave no HTTP status to report: no client could be built, or
    // no response came back.
    const std::string could_not_connect =
        marked_failure("OpenAI transcription could not connect. Check your network and try again.");
    auto http = api_clients::create_http_client();
    if (!http) {
        LOG_WARN(kOpenAiLogTarget, "No HTTP client for the OpenAI transcription: {}", http.error().to_string());
        co_return std::unexpected(could_not_connect);
    }
    auto request = platform::net::HttpRequest::post(origin_ + std::string(kTranscriptionsPath));
    request.secret_header("Authorization", "Bearer " + api_key);
    // Moved, since the body holds the whole recording and can be about 25 MB.
    request.text_body(std::move(form.body), std::move(form.content_type));
    request.timeout = request_limit_;
    // Held in the coroutine frame across the await, so the HTTP client lives until the response is
    // in.
    std::shared_ptr<platform::net::HttpClient> client = std::move(*http);
    auto response = co_await client->send_async(std::move(request));
    if (!response) {
        LOG_WARN(kOpenAiLogTarget, "OpenAI transcription request failed: {}", response.error().to_string());
        co_return std::unexpected(could_not_connect);
    }
    // An unreadable error body does not hide the refusal: response_error then works from the
    // status alone.
    if (!response->is_success()) co_return std::unexpected(response_error(response->status, parse_error_response(response->body)));
    auto text = parse_transcription_response(response->body);
    if (!text) co_return std::unexpected(marked_failure("OpenAI returned an invalid transcription response. Try again."));
    co_return std::move(*text);
}

} // namespace tovalo::commands::media::voice_transcription::providers::openai
