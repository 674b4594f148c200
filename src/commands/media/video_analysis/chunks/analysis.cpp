/*
 * Analyses a long video by splitting it into chunk files, asking Gemini about the chunks in
 * parallel and merging the answers into one response. analyze_long_video picks a working directory
 * of its own, has the video split into it and passes the chunks on. analyze_video_chunks starts
 * one task per chunk; the tasks share a client and a semaphore that limits how many requests run
 * at once. The results are then joined in order, sorted by chunk index, and their texts and token
 * counts combined. to_json_text turns such a response into the JSON text.
 */
#include "commands/media/video_analysis/chunks/analysis.hpp"

#include "api_clients/gemini_client/gemini_client.hpp"
#include "commands/media/video_analysis/chunks/cleanup.hpp"
#include "commands/media/video_analysis/gemini_endpoint.hpp"
#include "platform/async/task_handle.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "platform/log/log.hpp"
#include "utils/filesystem/operations.hpp"
#include "utils/ids/uuid.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tovalo::commands::media::video_analysis::chunks {

namespace {

constexpr std::string_view kChunkAnalysisLogTarget = "app::commands::media::video_analysis::chunks";

std::string chunk_filename(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    // The name ends up in the JSON response, and the JSON library throws when it has to dump a
    // string that is not valid UTF-8.
    if (name.empty() || !utils::text::is_valid_utf8(name)) return "chunk.mp4";
    return name;
}

std::uint32_t sum_counts(std::uint32_t a, std::uint32_t b) {
    // Added in 64 bits, because 4294967295 + 1 would wrap to 0 in 32 bits. usage_count then brings
    // the sum back to the 32-bit type.
    return api_clients::gemini_client::usage_count(static_cast<std::int64_t>(a) + static_cast<std::int64_t>(b));
}

} // namespace

std::string to_json_text(const VideoAnalysisCommandResponse& response) {
    // The ordered variant writes the keys in the order they are set here; the library's default
    // object type would sort them.
    nlohmann::ordered_json out;
    out["analysis"] = response.analysis;
    out["usage"] = {{"promptTokens", response.usage.prompt_tokens},
                    {"completionTokens", response.usage.completion_tokens},
                    {"totalTokens", response.usage.total_tokens}};
    // Without chunks the key is left out altogether, not written as an empty array.
    if (!response.chunks.empty()) {
        auto chunks = nlohmann::ordered_json::array();
        for (const auto& chunk : response.chunks) {
            chunks.push_back({{"index", chunk.index},
                              {"startMs", chunk.start_ms},
                              {"endMs", chunk.end_ms},
                              {"filename", chunk.filename}});
        }
        out["chunks"] = std::move(chunks);
    }
    return out.dump();
}

namespace analysis {

std::uint64_t default_chunk_concurrency(float frame_rate) {
    const std::uint64_t fallback = frame_rate >= 15.0f ? 2 : 3;
    // Zero stands for "not configured", so setting the variable to 0 also selects the fallback.
    // Without a setting, 30 frames a second gives 2 requests at once and 10 gives 3; a setting of
    // 5 gives 5 for both.
    const std::uint64_t configured = splitting::env_u64("VIDEO_ANALYSIS_CHUNK_CONCURRENCY", 0);
    return configured == 0 ? fallback : configured;
}

// Gives a whole rate from 1 to 20: 0.4 becomes 1, 2.5 becomes 3 and 24 becomes 20. The upper limit
// is tested before the cast, since converting a double too large for the integer type, infinity
// included, is undefined.
std::uint32_t chunk_fps(float frame_rate) {
    // NaN compares false everywhere: it ends up at the floor of 1.
    const double rounded = std::round(frame_rate >= 1.0f ? static_cast<double>(frame_rate) : 1.0);
    // Twenty frames a second is plenty for reading a recording; more only
    // costs tokens.
    return rounded > 20.0 ? 20u : static_cast<std::uint32_t>(rounded);
}

std::string joined_chunk_analysis(const std::vector<ChunkResult>& results) {
    std::string joined;
    for (std::size_t i = 0; i < results.size(); ++i) {
        // The blank line goes between texts only, so a single chunk's text comes out unchanged. An
        // empty text still gets its separators.
        if (i > 0) joined += "\n\n";
        joined += results[i].text;
    }
    return joined;
}

namespace {

// The parameters are taken by value because the coroutine runs on as a task of its own, after the
// loop that started it has moved on.
platform::async::Task<Result<ChunkResult>> run_chunk_analysis(
    std::uint64_t index, std::filesystem::path chunk_path, std::string prompt, std::string model,
    std::string api_key, std::optional<std::string> system_prompt, float temperature, float frame_rate,
    std::shared_ptr<platform::async::Semaphore> permits,
    std::shared_ptr<const api_clients::gemini_client::GeminiClient> client) {
    // Every chunk has its task from the start, and the tasks queue up here. The permit is held
    // across the request, which is what limits the requests in flight.
    auto permit = co_await permits->acquire();
    if (!permit) co_return Err(AppError::processing("Video chunk worker stopped: the semaphore is closed"));
    auto answer = co_await client->analyze_video_file(std::move(api_key), std::move(model), std::move(chunk_path),
                                                      std::move(prompt), std::move(system_prompt), temperature,
                                                      chunk_fps(frame_rate));
    // Given back as soon as the answer is in, before the result is unpacked, so that a waiting
    // chunk can start.
    permit->release();
    if (!answer) co_return Err(std::move(answer).error());
    co_return ChunkResult{index, std::move(answer->first), answer->second};
}

} // namespace

platform::async::TaskHandle<Result<ChunkResult>> spawn_chunk_analysis(
    std::uint64_t index, std::filesystem::path chunk_path, std::string prompt, std::string model,
    std::string api_key, std::optional<std::string> system_prompt, float temperature, float frame_rate,
    std::shared_ptr<platform::async::Semaphore> permits,
    std::shared_ptr<const api_clients::gemini_client::GeminiClient> client) {
    // On the runtime of the analysis that collects it.
    return platform::async::spawn_with_handle(
        platform::async::Runtime::or_global(nullptr),
        run_chunk_analysis(index, std::move(chunk_path), std::move(prompt), std::move(model), std::move(api_key),
                           std::move(system_prompt), temperature, frame_rate, std::move(permits), std::move(client)));
}

platform::async::Task<Result<std::vector<ChunkResult>>> collect_chunk_results(
    std::vector<platform::async::TaskHandle<Result<ChunkResult>>> handles) {
    std::vector<ChunkResult> results;
    results.reserve(handles.size());
    // Joins in the order of the handles, not in the order of completion, so the error returned is
    // the first one in that order even if a later chunk failed earlier.
    for (auto& handle : handles) {
        auto ended = co_await handle.join();
        // Two layers of failure: the outer one means that the task itself did not finish, the
        // inner one that it finished with an error, which is passed on unchanged.
        if (!ended) co_return Err(AppError::processing(fmt::format("Video chunk task failed: {}", ended.error())));
        if (!*ended) co_return Err(std::move(*ended).error());
        results.push_back(std::move(**ended));
    }
    co_return results;
}

platform::async::Task<Result<VideoAnalysisCommandResponse>> analyze_video_chunks(
    std::string api_key, VideoAnalysisPayload payload, std::vector<splitting::ChunkEntry> chunks) {
    const auto limit = default_chunk_concurrency(payload.frame_rate);
    // The limit is a 64-bit number. Where size_t is narrower, the cast alone could cut a huge
    // setting down to a small count or even zero.
    auto permits = std::make_shared<platform::async::Semaphore>(
        static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::size_t>::max())));
    // Made before the first task starts, so a client that cannot be built ends the analysis with
    // no request sent.
    auto client = video_gemini_client();
    if (!client) co_return Err(std::move(client).error());
    std::shared_ptr<const api_clients::gemini_client::GeminiClient> shared_client = std::move(*client);

    VideoAnalysisCommandResponse response;
    std::vector<platform::async::TaskHandle<Result<ChunkResult>>> handles;
    handles.reserve(chunks.size());
    for (const auto& chunk : chunks) {
        // The chunk list is filled from the split, in the order the chunks were given, and does
        // not depend on the answers.
        response.chunks.push_back({chunk.index, chunk.start_ms, chunk.end_ms, chunk_filename(chunk.path)});
        // The prompt, model and key are copied for each chunk, as each task needs its own, while
        // the semaphore and the client are shared.
        handles.push_back(spawn_chunk_analysis(chunk.index, chunk.path, payload.prompt, payload.model, api_key,
                                               payload.system_prompt, payload.temperature, payload.frame_rate,
                                               permits, shared_client));
    }
    auto results = co_await collect_chunk_results(std::move(handles));
    if (!results) co_return Err(std::move(results).error());
    // The results arrive in the order of `chunks`. Sorting makes the joined text follow the chunk
    // index even when that list does not.
    std::stable_sort(results->begin(), results->end(),
                     [](const ChunkResult& a, const ChunkResult& b) { return a.index < b.index; });

    response.analysis = joined_chunk_analysis(*results);
    // The total is worked out from the two sums. Chunks with 100 and 50 input tokens and 20 and 10
    // output tokens give 150, 30 and a total of 180.
    for (const auto& result : *results) {
        response.usage.prompt_tokens = sum_counts(response.usage.prompt_tokens, result.usage.input_tokens);
        response.usage.completion_tokens = sum_counts(response.usage.completion_tokens, result.usage.output_tokens);
    }
    response.usage.total_tokens = sum_counts(response.usage.prompt_tokens, response.usage.completion_tokens);
    co_return response;
}

} // namespace analysis

std::string chunk_directory_name(std::int64_t now_ms) {
    std::string random = utils::ids::new_v4_uuid();
    // Leaves the 32 hexadecimal digits of the UUID. They keep two analyses that start in the same
    // millisecond in separate directories.
    std::erase(random, '-');
    return fmt::format("video_chunks_direct_{}-{}", now_ms, random);
}

platform::async::Task<Result<VideoAnalysisCommandResponse>> analyze_long_video(std::string api_key,
                                                                               VideoAnalysisPayload payload,
                                                                               std::uint64_t file_size_bytes,
                                                                               std::int64_t duration_ms) {
    auto temp = co_await utils::filesystem::get_app_temp_dir();
    if (!temp) co_return Err(std::move(temp).error());
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Set up before the split, so the guard already covers the directory if splitting fails
    // halfway.
    cleanup::CleanupGuard guard(*temp / chunk_directory_name(now_ms));

    auto chunks = co_await splitting::split_video_for_gemini(payload.video_path, guard.dir(), file_size_bytes,
                                                             duration_ms, payload.frame_rate);
    if (!chunks) co_return Err(std::move(chunks).error());
    LOG_INFO(kChunkAnalysisLogTarget, "Split video into {} chunks for direct analysis", chunks->size());
    // Awaited here instead of handing back the inner task: the guard lives in this coroutine, and
    // the chunk files must stay until the analysis has read them.
    co_return co_await analysis::analyze_video_chunks(std::move(api_key), std::move(payload), std::move(*chunks));
}

} // namespace tovalo::commands::media::video_analysis::chunks
