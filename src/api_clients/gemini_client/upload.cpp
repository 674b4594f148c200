// Resumable File API uploads, the wait until an upload is usable, and the
// deletion of uploaded files.
#include "api_clients/gemini_client/gemini_client.hpp"

#include "api_clients/gemini_client/gemini_transport.hpp"
#include "api_clients/gemini_client/wire_json.hpp"
#include "platform/async/runtime.hpp"
#include "platform/net/http_client.hpp"
#include "platform/text/utf8.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <system_error>

namespace tovalo::api_clients::gemini_client {

namespace {

constexpr std::string_view kDefaultUploadDisplayName = "video.mp4";

std::string system_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The name is written into a JSON body, which has to be UTF-8, so a name that is empty or not
// valid UTF-8 gives way to the default.
std::string upload_display_name(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    if (name.empty() || !platform::text::is_valid_utf8(name)) return std::string(kDefaultUploadDisplayName);
    return name;
}

// Why an upload address header is not a usable value: a byte other than a
// tab or visible ASCII.
std::optional<std::string> invalid_upload_url_reason(std::string_view value) {
    // A line feed in second place, for instance, is reported as byte 0x0a at offset 1.
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto byte = static_cast<unsigned char>(value[i]);
        if (byte != '\t' && (byte < 32 || byte > 126))
            return fmt::format("failed to convert header to a str: byte 0x{:02x} at offset {}", byte, i);
    }
    return std::nullopt;
}

AppError off_origin_uri(std::string_view uri) {
    return AppError::validation_error(fmt::format("Gemini file URI is not on the Gemini API origin: {}",
                                                  platform::text::from_utf8_lossy(uri)));
}

} // namespace

// Runs in a fixed order: open and measure the file, start a session, send the bytes to the address
// the session returned, then wait until the file is active. A failure at any step ends the upload
// with that step's error. When the wait fails, the file has already been uploaded and the caller
// receives no URI for it.
platform::async::Task<Result<GeminiUploadedFile>> GeminiClient::upload_file(std::string api_key,
                                                                             std::filesystem::path path,
                                                                             std::string mime_type) const {
    const std::string shown = path.string();
    // Shared because the upload request holds the handle as well while it streams. The deleter
    // checks for null since a shared_ptr runs its deleter even on a null pointer.
    std::shared_ptr<std::FILE> file(std::fopen(path.c_str(), "rb"), [](std::FILE* f) {
        if (f) std::fclose(f);
    });
    if (!file)
        co_return Err(AppError::file_system_error(
            fmt::format("Failed to open video file '{}': {}", shown, system_error_text(errno))));
    struct stat info {};
    // Asks the open descriptor, not the path, so the size belongs to the file that will be read
    // even if the path is replaced meanwhile.
    if (::fstat(::fileno(file.get()), &info) != 0)
        co_return Err(AppError::file_system_error(
            fmt::format("Failed to read video metadata '{}': {}", shown, system_error_text(errno))));
    // Announced when the session starts and used again as the Content-Length and the body size of
    // the upload, so the three agree.
    const auto size = static_cast<std::uint64_t>(info.st_size);

    // Start the resumable session.
    WireJson start_body = WireJson::object();
    start_body["file"] = WireJson::object({{"display_name", upload_display_name(path)}});
    auto start = platform::net::HttpRequest::post(fmt::format("{}/files", upload_base_url_));
    // Copied, because the key is needed again for polling, where it is finally moved.
    start.secret_header("x-goog-api-key", api_key);
    start.header("X-Goog-Upload-Protocol", "resumable")
        .header("X-Goog-Upload-Command", "start")
        .header("X-Goog-Upload-Header-Content-Length", std::to_string(size))
        .header("X-Goog-Upload-Header-Content-Type", mime_type)
        .header("Content-Type", "application/json");
    start.body = dump_wire(start_body);
    auto session = co_await send_gemini_request(
        http_, std::move(start), {"Gemini upload session creation failed", "Failed to read Gemini upload session"});
    if (!session) co_return Err(std::move(session.error()));
    auto upload_url = session->header("X-Goog-Upload-URL");
    if (!upload_url)
        co_return Err(AppError::invalid_response("Gemini upload session did not return X-Goog-Upload-URL"));
    // Checked before the value is used as a request address.
    if (auto reason = invalid_upload_url_reason(*upload_url))
        co_return Err(AppError::invalid_response(fmt::format("Gemini upload session URL header was invalid: {}", *reason)));

    // Upload the bytes, streamed from the open file; no key goes with them.
    constexpr GeminiFailureTexts upload_texts{"Gemini file upload failed", "Failed to parse Gemini upload response"};
    auto upload = platform::net::HttpRequest::post(*upload_url);
    // Offset 0 with "upload, finalize" sends the whole file in one request and closes the session
    // with it.
    upload.header("Content-Length", std::to_string(size))
        .header("X-Goog-Upload-Offset", "0")
        .header("X-Goog-Upload-Command", "upload, finalize");
    upload.file_body = platform::net::FileBody{file, size};
    auto uploaded = co_await send_gemini_request(http_, std::move(upload), upload_texts);
    // Gives up this coroutine's share now, so that it doesn't keep the file open through the
    // polling that may follow.
    file.reset();
    if (!uploaded) co_return Err(std::move(uploaded.error()));
    auto reply = parse_upload_response(uploaded->body);
    if (!reply) co_return Err(gemini_parse_failure(upload_texts.parse_failure, reply.error()));
    if (!reply->file) co_return Err(AppError::invalid_response("Gemini upload response omitted file payload"));

    auto active = co_await wait_for_file_active(std::move(api_key), reply->file->uri);
    if (!active) co_return Err(std::move(active.error()));
    // This is the record from the upload reply, not from the last poll, so its state may still be
    // the one from before the file became active.
    co_return std::move(*reply->file);
}

// Asks for the file's status until it is "ACTIVE" or "FAILED"; any other state means asking again.
// A failed request or an unreadable reply ends the wait at once and is not retried.
platform::async::Task<Result<void>> GeminiClient::wait_for_file_active(std::string api_key,
                                                                        std::string file_uri) const {
    // The key goes only to the Gemini origin, whatever URI a reply named.
    if (!is_on_api_origin(file_uri)) co_return Err(off_origin_uri(file_uri));
    constexpr GeminiFailureTexts poll_texts{"Gemini file polling failed", "Failed to parse Gemini file status response"};
    for (int attempt = 1; attempt <= kMaxFileStatusRequests; ++attempt) {
        auto poll = platform::net::HttpRequest::get(file_uri);
        // Copied on each round, since the next round needs the key again.
        poll.secret_header("x-goog-api-key", api_key);
        auto response = co_await send_gemini_request(http_, std::move(poll), poll_texts);
        if (!response) co_return Err(std::move(response.error()));
        auto status = parse_uploaded_file(response->body);
        if (!status) co_return Err(gemini_parse_failure(poll_texts.parse_failure, status.error()));
        if (status->state == "ACTIVE") co_return Result<void>{};
        if (status->state == "FAILED")
            co_return Err(AppError::external_service_error("Gemini reported uploaded video processing failure"));
        // No pause after the last request, as nothing would follow it: a limit of 3 would make 3
        // requests with 2 pauses.
        if (attempt < kMaxFileStatusRequests) co_await pause_();
    }
    co_return Err(AppError::external_service_error("Timed out waiting for Gemini uploaded video to become active"));
}

// The same origin check as in polling comes first, because this request carries the key too.
platform::async::Task<Result<void>> GeminiClient::delete_uploaded_file(std::string api_key,
                                                                        std::string file_uri) const {
    if (!is_on_api_origin(file_uri)) co_return Err(off_origin_uri(file_uri));
    auto request = platform::net::HttpRequest::get(file_uri);
    // The request is built as a GET and its method replaced before sending.
    request.method = "DELETE";
    request.secret_header("x-goog-api-key", std::move(api_key));
    // A file that is already gone counts as deleted, so calling this again for the same URI still
    // succeeds when the service answers 404.
    auto response = co_await send_gemini_request(
        http_, std::move(request), {"Gemini file cleanup failed", "Failed to read Gemini file cleanup response"},
        /*not_found_is_success=*/true);
    if (!response) co_return Err(std::move(response.error()));
    co_return Result<void>{};
}

} // namespace tovalo::api_clients::gemini_client
