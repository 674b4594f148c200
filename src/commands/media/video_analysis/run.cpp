/*
 * Turns a screen recording and the user's instruction into a written account by asking Gemini. A
 * run trims and checks its texts, composes a system prompt, reads the API key and packs the
 * request into one payload. The payload goes to a step that measures file size and duration and
 * picks either a single request or the chunked analysis. Failures travel back as Result values,
 * except in prompt composing, which falls back to the built-in prompt. The functions keep no state
 * of their own between runs.
 */
#include "commands/media/video_analysis/run.hpp"

#include "api_clients/gemini_client/gemini_client.hpp"
#include "api_clients/prompts/unified_prompt.hpp"
#include "commands/filesystem/content/path_resolution.hpp"
#include "commands/media/video_analysis/chunks/splitting.hpp"
#include "commands/media/video_analysis/gemini_endpoint.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/media/ffmpeg/command.hpp"
#include "utils/media/ffmpeg/duration.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <limits>
#include <system_error>

namespace tovalo::commands::media::video_analysis {

namespace {

constexpr std::string_view kVideoRunLogTarget = "app::commands::media::video_analysis";

// The pieces join into one string with nothing between them, so a piece that ends mid-sentence
// needs its trailing space or two words run together.
constexpr std::string_view kBuiltinVideoAnalysisPrompt =
    "Align the user's narration with the screen recording for someone who did not see it.\n\n"
    "Be as useful as possible by capturing exactly what the foreground user said and what was visible at the "
    "relevant moments. Remove filler words, repeated stutters, and abandoned false starts, but keep the user's "
    "wording, order, intent, uncertainty, and corrections. Do not paraphrase, polish, improve, or replace the "
    "user's ask.\n\n"
    "Use the screen to explain what the user's spoken points refer to, including visible text, errors, code, UI "
    "labels, and actions when they matter. If the speech or its connection to the screen is unclear, say so.";

bool is_blank(std::string_view text) { return utils::text::trim(text).empty(); }

} // namespace

std::string_view builtin_video_analysis_system_prompt() { return kBuiltinVideoAnalysisPrompt; }

platform::async::Task<std::string> compose_video_analysis_system_prompt(std::shared_ptr<platform::shell::AppHandle> app,
                                                                       std::string project_directory,
                                                                       std::string prompt) {
    api_clients::prompts::UnifiedPromptContext context;
    context.project_directory = std::move(project_directory);
    context.task_description = std::move(prompt);
    context.model_name = std::string(kVideoAnalysisModel);
    context.task_type = api_clients::prompts::TaskType::VideoAnalysis;
    auto composed = co_await api_clients::prompts::UnifiedPromptProcessor::compose_prompt(std::move(context), std::move(app));
    if (!composed) {
        LOG_WARN(kVideoRunLogTarget, "Using built-in video analysis prompt after server prompt resolution failed: {}",
                 composed.error().to_string());
        co_return std::string(kBuiltinVideoAnalysisPrompt);
    }
    // A successful reply can still be blank, which would leave the model without instructions.
    // Only the test trims: a usable prompt is returned with its own white space.
    if (is_blank(composed->system_prompt)) co_return std::string(kBuiltinVideoAnalysisPrompt);
    co_return std::move(composed->system_prompt);
}

platform::async::Task<Result<std::int64_t>> resolve_video_duration_ms(std::string video_path, std::int64_t duration_ms) {
    // A given 95000 is returned without opening the file; 0 or a negative value counts as unknown
    // and starts the probe.
    if (duration_ms > 0) co_return duration_ms;
    auto probed = co_await utils::media::ffmpeg::probe_duration_ms(video_path);
    if (!probed) co_return Err(std::move(probed).error());
    // Callers can rely on a result above 0, since a probe that succeeds with 0 or less becomes an
    // error here.
    if (*probed <= 0)
        co_return Err(AppError::processing("Video duration could not be determined. Please ensure the video file is valid."));
    co_return *probed;
}

platform::async::Task<Result<chunks::VideoAnalysisCommandResponse>> analyze_single_video_file(
    std::string api_key, chunks::VideoAnalysisPayload payload) {
    auto client = video_gemini_client();
    if (!client) co_return Err(std::move(client).error());
    // The requested frame rate goes through the chunk helper first, so the request carries what
    // chunk_fps returns and not the raw value.
    auto answer = co_await (*client)->analyze_video_file(
        std::move(api_key), std::move(payload.model), payload.video_path, std::move(payload.prompt),
        std::move(payload.system_prompt), payload.temperature, chunks::analysis::chunk_fps(payload.frame_rate));
    if (!answer) co_return Err(std::move(answer).error());
    chunks::VideoAnalysisCommandResponse response;
    response.analysis = std::move(answer->first);
    // The three counts are matched by position, so this order must follow the order of the usage
    // fields.
    response.usage = {answer->second.input_tokens, answer->second.output_tokens, answer->second.total_tokens};
    co_return response;
}

// With a threshold of 600 s, 600000 ms still counts as short and 600001 ms does not. The overflow
// test comes first so that the product is computed only when it fits, and the test for 0 or less
// keeps a negative duration from turning into a huge unsigned number in the cast.
bool analyzes_directly(std::int64_t duration_ms, std::uint64_t file_size_bytes, std::uint64_t threshold_secs,
                       std::uint64_t upload_limit_bytes) {
    // A threshold whose milliseconds pass 64 bits holds every duration.
    const bool within_threshold = threshold_secs > std::numeric_limits<std::uint64_t>::max() / 1000 ||
                                  duration_ms <= 0 ||
                                  static_cast<std::uint64_t>(duration_ms) <= threshold_secs * 1000;
    // Both limits include their own value, and both must hold: a ten-second recording above the
    // upload limit is still chunked.
    return within_threshold && file_size_bytes <= upload_limit_bytes;
}

platform::async::Task<Result<chunks::VideoAnalysisCommandResponse>> analyze_video_payload(
    std::string api_key, chunks::VideoAnalysisPayload payload) {
    // The size is read in a blocking job because the file system call can stall. The job owns a
    // copy of the path, as the payload is still needed below, and the error_code overload reports
    // a failure instead of throwing it.
    auto size = co_await platform::async::spawn_blocking([path = payload.video_path]() -> Result<std::uint64_t> {
        std::error_code ec;
        const auto bytes = std::filesystem::file_size(path, ec);
        if (ec)
            return Err(AppError::file_system_error(
                fmt::format("Failed to read video metadata '{}': {}", error::cap_input(path), ec.message())));
        return static_cast<std::uint64_t>(bytes);
    });
    if (!size) co_return Err(std::move(size).error());
    auto duration = co_await resolve_video_duration_ms(payload.video_path, payload.duration_ms);
    if (!duration) co_return Err(std::move(duration).error());

    if (analyzes_directly(*duration, *size, utils::media::ffmpeg::resolve_long_threshold_secs(),
                          chunks::splitting::max_upload_bytes_from_env()))
        co_return co_await analyze_single_video_file(std::move(api_key), std::move(payload));
    // Size and duration go along as separate arguments, as payload.duration_ms still holds the
    // value the caller sent, which may be 0.
    co_return co_await chunks::analyze_long_video(std::move(api_key), std::move(payload), *size, *duration);
}

platform::async::Task<Result<chunks::VideoAnalysisCommandResponse>> start_video_analysis_run(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id, std::string project_directory,
    std::string video_path, std::string prompt, std::int64_t duration_ms, float frame_rate) {
    (void)session_id; // the page sends it; the run does not depend on the session
    const std::string directory(utils::text::trim(project_directory));
    const std::string path(utils::text::trim(video_path));
    const std::string instruction(utils::text::trim(prompt));
    if (directory.empty()) co_return Err(AppError::validation_error("Project directory is required"));
    if (path.empty()) co_return Err(AppError::validation_error("Video path is required"));
    if (instruction.empty()) co_return Err(AppError::validation_error("Video analysis prompt is required"));
    // The checks and the system see different paths when the text holds a NUL.
    if (auto refused = filesystem::content::refuse_nul(path); !refused) co_return Err(std::move(refused).error());

    LOG_INFO(kVideoRunLogTarget, "Analyzing video directly with Gemini: {}", error::cap_input(path));
    // app and instruction are copied, not moved, because the key lookup and the payload still need
    // them.
    std::string system_prompt = co_await compose_video_analysis_system_prompt(app, directory, instruction);

    auto key = load_gemini_api_key(*app, "Gemini API key is not configured. Save it in Settings before running video analysis.");
    if (!key) co_return Err(std::move(key).error());

    chunks::VideoAnalysisPayload payload;
    payload.video_path = path;
    payload.prompt = instruction;
    payload.model = std::string(kVideoAnalysisModel);
    payload.system_prompt = std::move(system_prompt);
    payload.duration_ms = duration_ms;
    payload.temperature = kVideoAnalysisTemperature;
    payload.frame_rate = frame_rate;
    co_return co_await analyze_video_payload(std::move(*key), std::move(payload));
}

} // namespace tovalo::commands::media::video_analysis
