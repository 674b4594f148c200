/*
 * Checks an extraction request, sends one video with a goal-directed prompt to Gemini and renders
 * the structured answer as Markdown. The three kinds of source differ in how the video reaches the
 * model, and they meet again in one helper that builds the request, runs it and parses the reply.
 * Links are handed over as a URI; a local file travels inside the request or is uploaded first,
 * depending on its size. The source is kept in its checked form alongside the request, since the
 * rendered context is built from it.
 */
#include "commands/media/video_analysis/extraction/extract.hpp"

#include "api_clients/gemini_client/gemini_client.hpp"
#include "commands/media/video_analysis/extraction/render/render.hpp"
#include "commands/media/video_analysis/gemini_endpoint.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace tovalo::commands::media::video_analysis::extraction {

namespace {

namespace gemini = api_clients::gemini_client;

constexpr std::string_view kExtractionLogTarget = "app::commands::media::video_analysis::extraction";

// The shared last step for links, uploads and inline videos, so that model and temperature are the
// same for all of them. The parameters are taken by value: they then live in the coroutine and
// outlast its suspension at the request.
platform::async::Task<Result<gemini::GeminiVideoExtractionResult>> run_extraction_interaction(
    std::shared_ptr<const gemini::GeminiClient> client, std::string api_key, gemini::GeminiInteractionInput input,
    std::string system_prompt, std::string prompt) {
    auto request = gemini::build_video_extraction_interaction_request(
        gemini::GeminiClient::clean_model(kVideoExtractionModel), std::move(input), prompt, system_prompt,
        kVideoExtractionTemperature);
    auto reply = co_await client->execute_interaction(std::move(api_key), std::move(request));
    if (!reply) co_return Err(std::move(reply).error());
    co_return gemini::GeminiClient::to_video_extraction_result(std::move(*reply));
}

Result<std::uint64_t> local_video_size(const std::string& path) {
    // The error-code overload turns a missing or unreadable file into a returned error instead of
    // an exception.
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec)
        return Err(AppError::file_system_error(fmt::format("Failed to read video metadata '{}': {}", path, ec.message())));
    return static_cast<std::uint64_t>(size);
}

Result<std::vector<std::uint8_t>> read_local_video(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // The stream records only that opening failed, so the reason is taken from errno at once,
        // before another call can overwrite it.
        const std::error_code open_error(errno, std::generic_category());
        return Err(AppError::file_system_error(
            fmt::format("Failed to read video file '{}': {}", path, open_error.message())));
    }
    // Stream buffer iterators copy the bytes unformatted; the formatted kind would skip whitespace
    // bytes and damage the video.
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return Err(AppError::file_system_error(fmt::format("Failed to read video file '{}': read error", path)));
    return bytes;
}

} // namespace

platform::async::Task<Result<gemini::GeminiVideoExtractionResult>> extract_video_context_from_file(
    std::shared_ptr<const gemini::GeminiClient> client, std::string api_key, std::string path,
    std::string system_prompt, std::string prompt) {
    auto checked = validate_local_video_path(path);
    if (!checked) co_return Err(std::move(checked).error());
    // The size is read on its own first, so a file that is going to be uploaded is not loaded into
    // memory by this function. The lambda copies the path, which is still needed afterwards.
    auto size = co_await platform::async::spawn_blocking([p = *checked] { return local_video_size(p); });
    if (!size) co_return Err(std::move(size).error());
    auto mime_type = gemini::GeminiClient::video_mime_type(*checked);
    if (!mime_type) co_return Err(std::move(mime_type).error());

    // The limit itself already counts as too large: 19,922,943 bytes go inline, 19,922,944 are
    // uploaded.
    if (*size >= gemini::kInlineVideoLimitBytes) {
        LOG_INFO(kExtractionLogTarget, "Using Gemini File API for video extraction from '{}' ({} bytes)", *checked,
                 *size);
        // The key is passed as a copy here and to the interaction, because the deletion needs it
        // last and is the one that may move it.
        auto uploaded = co_await client->upload_file(api_key, *checked, *mime_type);
        if (!uploaded) co_return Err(std::move(uploaded).error());
        auto result = co_await run_extraction_interaction(client, api_key,
                                                          gemini::GeminiInteractionInput::video_uri(uploaded->uri, *mime_type),
                                                          std::move(system_prompt), std::move(prompt));
        // The deletion comes before the result is looked at, so a failed interaction does not
        // leave the upload behind. If the deletion itself fails, that is only logged and the
        // caller still gets the interaction's result.
        if (auto deleted = co_await client->delete_uploaded_file(std::move(api_key), uploaded->uri); !deleted) {
            LOG_DEBUG(kExtractionLogTarget, "Failed to delete uploaded Gemini file '{}' after extraction: {}",
                      uploaded->name.value_or(uploaded->uri), deleted.error().to_string());
        }
        co_return result;
    }
    auto bytes = co_await platform::async::spawn_blocking([p = *checked] { return read_local_video(p); });
    if (!bytes) co_return Err(std::move(bytes).error());
    LOG_INFO(kExtractionLogTarget, "Using inline Gemini video extraction for '{}' ({} bytes)", *checked, bytes->size());
    auto input = gemini::GeminiInteractionInput::inline_video(*bytes, *mime_type);
    bytes->clear();
    co_return co_await run_extraction_interaction(std::move(client), std::move(api_key), std::move(input),
                                                  std::move(system_prompt), std::move(prompt));
}

platform::async::Task<Result<VideoExtractionCommandResponse>> extract_video_context(
    std::shared_ptr<platform::shell::AppHandle> app, VideoExtractionRequest request, std::string project_directory) {
    if (utils::text::trim(project_directory).empty())
        co_return Err(AppError::validation_error("Project directory is required"));
    // The trimmed goal goes into both the prompt and the rendered context, so the two agree.
    const std::string goal(utils::text::trim(request.goal));
    if (goal.empty()) co_return Err(AppError::validation_error("Video extraction goal is required"));

    auto key = load_gemini_api_key(
        *app, "Gemini API key is not configured. Save it in Settings before extracting video context.");
    if (!key) co_return Err(std::move(key).error());

    // Both prompts are built once, ahead of the branches; exactly one branch runs, so each may
    // move them and the key.
    std::string prompt = build_video_extraction_prompt(request.intent, goal);
    std::string system_prompt = build_video_extraction_system_prompt(request.intent);
    auto made = video_gemini_client();
    if (!made) co_return Err(std::move(made).error());
    std::shared_ptr<const gemini::GeminiClient> client = std::move(*made);

    // A starting value the variable needs; every branch below either assigns a result or returns,
    // so this error does not reach the caller.
    Result<gemini::GeminiVideoExtractionResult> result = Err(AppError::internal_error("no video source"));
    // A separate copy, because the branches hold pointers and references into request.source, and
    // assigning a new source there would pull the text from under them.
    VideoExtractionSource checked_source = request.source;
    if (const auto* youtube = std::get_if<YoutubeVideoSource>(&request.source)) {
        auto url = normalize_youtube_video_url(youtube->url);
        if (!url) co_return Err(std::move(url).error());
        checked_source = YoutubeVideoSource{*url};
        // The normalized link is sent, the same one the context will show, and no MIME type goes
        // with it.
        result = co_await run_extraction_interaction(client, std::move(*key),
                                                     gemini::GeminiInteractionInput::video_uri(*url, std::nullopt),
                                                     std::move(system_prompt), std::move(prompt));
    } else if (const auto* remote = std::get_if<RemoteVideoSource>(&request.source)) {
        // The check yields the URL and MIME type as a pair, and both the request and the context
        // use that pair rather than the raw input.
        auto checked = validate_remote_video_url(remote->url, remote->mime_type);
        if (!checked) co_return Err(std::move(checked).error());
        checked_source = RemoteVideoSource{checked->first, checked->second};
        result = co_await run_extraction_interaction(
            client, std::move(*key), gemini::GeminiInteractionInput::video_uri(checked->first, checked->second),
            std::move(system_prompt), std::move(prompt));
    } else {
        // std::get throws when the variant holds anything else, so a further kind of source needs
        // its own branch above this one.
        const auto& local = std::get<LocalVideoSource>(request.source);
        // A failed check is passed over here because the call below checks the same path again and
        // returns the error. This one serves to give the context the checked path.
        if (auto checked = validate_local_video_path(local.path)) checked_source = LocalVideoSource{*checked};
        result = co_await extract_video_context_from_file(client, std::move(*key), local.path,
                                                          std::move(system_prompt), std::move(prompt));
    }
    if (!result) co_return Err(std::move(result).error());
    VideoExtractionCommandResponse response;
    // Rendering has to come before the move below, which takes the extraction out of the result.
    response.context = render::render_video_extraction_context(checked_source, goal, result->extraction);
    response.result = std::move(*result);
    co_return response;
}

} // namespace tovalo::commands::media::video_analysis::extraction
