// The OpenAI audio transcriptions API: the multipart request form, the
// request itself with the user's key, and the texts its refusals map to.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::commands::media::voice_transcription::providers::openai {

inline constexpr std::string_view kOpenAiApiOrigin = "https://api.openai.com";
inline constexpr std::string_view kTranscriptionsPath = "/v1/audio/transcriptions";
inline constexpr std::size_t kOpenAiUploadLimitBytes = 25'000'000;
inline constexpr std::chrono::seconds kTranscriptionRequestLimit{120};

// A multipart/form-data body and the Content-Type that names its boundary.
struct MultipartForm {
    std::string content_type;
    std::string body;
    std::string boundary;
};

// Parts "model", "file", "response_format", then "prompt" (when not empty),
// "language" (trimmed, when not blank) and "temperature" (when given), with a
// boundary that occurs in none of them. VALIDATION_ERROR with the 25 MB text
// past kOpenAiUploadLimitBytes.
Result<MultipartForm> build_form(std::string_view model, std::span<const std::uint8_t> audio, std::string_view filename,
                                 std::optional<float> temperature, std::string_view mime_type,
                                 const std::optional<std::string>& language, std::string_view prompt);

struct OpenAiError {
    std::optional<std::string> code;
    std::optional<std::string> type;
};

// An "error" object of an error body; none when the body is not one.
std::optional<OpenAiError> parse_error_response(std::string_view body);
// The "text" of a success body; none when it has none.
std::optional<std::string> parse_transcription_response(std::string_view body);

bool is_quota_error(const OpenAiError& error);
// The marked sentence of a refused request with "(HTTP {status})".
std::string response_error(long status, const std::optional<OpenAiError>& error);

// The transcript, or the marked failure text shown to the user.
using OpenAiTranscriptionOutcome = std::expected<std::string, std::string>;

// Sends forms to the transcriptions endpoint of one origin.
class OpenAiTranscriptionClient {
public:
    // The public API, each request limited to kTranscriptionRequestLimit.
    static OpenAiTranscriptionClient create();
#ifdef TOVALO_TEST_SEAMS
    // Another origin ("http://127.0.0.1:port") and request limit. Tests only.
    static OpenAiTranscriptionClient create_with_origin_for_tests(std::string origin,
                                                                  std::chrono::milliseconds request_limit);
#endif

    const std::string& origin() const { return origin_; }

    // POST with the key as bearer token; no answer, a refusal or an answer
    // without "text" are marked failure texts.
    platform::async::Task<OpenAiTranscriptionOutcome> send_transcription(std::string api_key, MultipartForm form) const;

private:
    OpenAiTranscriptionClient(std::string origin, std::chrono::milliseconds request_limit)
        : origin_(std::move(origin)), request_limit_(request_limit) {}

    std::string origin_;
    std::chrono::milliseconds request_limit_;
};

} // namespace tovalo::commands::media::voice_transcription::providers::openai
