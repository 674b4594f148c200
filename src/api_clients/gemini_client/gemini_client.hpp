// The client of the Gemini API, used with the user's own API key: content
// generation, interactions, File API uploads and video analysis. The client
// holds no key: every network call takes it, and sends it only as the secret
// header "x-goog-api-key" (never logged, never carried past a redirect to
// another origin, never sent to a file URI off the Gemini origin).
//
// Built where it is needed (per command, tool call or job) and shared between
// that caller's tasks; a caller keeps its handle alive while it awaits a call.
#pragma once

#include "api_clients/gemini_client/generate_content_protocol.hpp"
#include "api_clients/gemini_client/interaction_protocol.hpp"
#include "api_clients/gemini_client/response_parsing.hpp"
#include "api_clients/gemini_client/usage.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalo::platform::net {
class HttpClient;
struct HttpRequest;
} // namespace tovalo::platform::net

namespace tovalo::api_clients::gemini_client {

// The public Gemini API's origin.
inline constexpr std::string_view kGeminiApiOrigin = "https://generativelanguage.googleapis.com";
// Files smaller than this travel inside the request; larger ones are uploaded.
inline constexpr std::uint64_t kInlineVideoLimitBytes = 19'922'944;
inline constexpr int kMaxFileStatusRequests = 30;

// The pause between two status requests of an upload (1 second).
using PollPause = std::function<platform::async::Task<void>()>;

class GeminiClient {
public:
    // The client of the public API, with the HTTP client factory's settings.
    // INTERNAL_ERROR "Failed to create HTTP client" when that cannot be built.
    static Result<std::shared_ptr<GeminiClient>> create();
#ifdef TOVALO_TEST_SEAMS
    // The same client against another origin ("http://127.0.0.1:port"), with
    // the poll pause replaced. Tests only.
    static Result<std::shared_ptr<GeminiClient>> create_with_origin_for_tests(std::string origin, PollPause pause);
#endif

    // The origin followed by "/v1beta".
    const std::string& base_url() const { return base_url_; }
    const std::string& interactions_base_url() const { return interactions_base_url_; }
    // The origin followed by "/upload/v1beta".
    const std::string& upload_base_url() const { return upload_base_url_; }

    // The part of the model name after its last "/".
    static std::string clean_model(std::string_view model);
    // The MIME type of a video file by its extension (ASCII case ignored);
    // VALIDATION_ERROR "Video file has no extension" or "Unsupported Gemini
    // video extension: .{}".
    static Result<std::string> video_mime_type(const std::filesystem::path& path);

    // POST "{base}/models/{model}:generateContent", the model used unchanged.
    platform::async::Task<Result<GeminiGenerateContentResponse>> execute_generate_content(
        std::string api_key, std::string model, GeminiGenerateContentRequest request) const;
    // One speech generation exchange: the prompt spoken with the prebuilt
    // voice (audio only, no other settings), under the cleaned model; the
    // decoded audio as extract_speech_response reads it.
    platform::async::Task<Result<std::vector<std::uint8_t>>> synthesize_speech(std::string api_key,
                                                                               std::string_view model,
                                                                               std::string prompt,
                                                                               std::string voice) const;
    // POST "{interactions base}/interactions".
    platform::async::Task<Result<GeminiInteractionResponse>> execute_interaction(
        std::string api_key, GeminiInteractionRequest request) const;

    // The trimmed text of the first candidate and its token counts; only a
    // "STOP" finish is complete ("MAX_TOKENS" is TOKEN_LIMIT_EXCEEDED_ERROR).
    static Result<std::pair<std::string, GeminiUsage>> extract_text_response(GeminiGenerateContentResponse response,
                                                                             std::string_view empty_message);
    // The decoded audio of the first candidate's first inline data part.
    static Result<std::pair<std::vector<std::uint8_t>, GeminiUsage>> extract_speech_response(
        GeminiGenerateContentResponse response);
    static std::string extract_interaction_text_response(const GeminiInteractionResponse& response) {
        return gemini_client::extract_interaction_text_response(response);
    }
    static GeminiUsage interaction_usage(const GeminiInteractionResponse& response) {
        return gemini_client::interaction_usage(response);
    }
    static Result<GeminiVideoExtractionResult> to_video_extraction_result(GeminiInteractionResponse response) {
        return gemini_client::to_video_extraction_result(std::move(response));
    }

    // Uploads the file with the resumable protocol (streamed from disk) and
    // waits, at most 30 status requests, until the service calls it "ACTIVE".
    // Never deletes: a file that failed after its upload stays on the service.
    platform::async::Task<Result<GeminiUploadedFile>> upload_file(std::string api_key, std::filesystem::path path,
                                                                  std::string mime_type) const;
    // DELETE of an uploaded file; a 404 (already gone) is success.
    platform::async::Task<Result<void>> delete_uploaded_file(std::string api_key, std::string file_uri) const;

    // Analyses one whole video file with the prompt: inline below
    // kInlineVideoLimitBytes, otherwise uploaded, used and then deleted.
    platform::async::Task<Result<std::pair<std::string, GeminiUsage>>> analyze_video_file(
        std::string api_key, std::string model, std::filesystem::path path, std::string prompt,
        std::optional<std::string> system_instruction, float temperature, std::uint32_t fps) const;

    // Whether a file URI may receive the API key: the scheme, host and port
    // (443 when it names none) of the client's own origin.
    bool is_on_api_origin(std::string_view uri) const;

private:
    // Only the factories choose the origin.
    struct Passkey {
        explicit Passkey() = default;
    };
    static Result<std::shared_ptr<GeminiClient>> build(std::string origin, PollPause pause);

public:
    GeminiClient(Passkey, std::string origin, std::shared_ptr<platform::net::HttpClient> http, PollPause pause);

private:
    platform::async::Task<Result<void>> wait_for_file_active(std::string api_key, std::string file_uri) const;

    std::string origin_;
    std::string base_url_;
    std::string interactions_base_url_;
    std::string upload_base_url_;
    std::shared_ptr<platform::net::HttpClient> http_;
    PollPause pause_;
};

} // namespace tovalo::api_clients::gemini_client
