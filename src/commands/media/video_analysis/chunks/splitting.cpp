/*
 * Turns a long recording into chunk files that fit the upload limit by estimating a length,
 * cutting, measuring and, if needed, cutting again. The environment gives the settings, the file's
 * average bit rate gives the first length, and the measured size of the largest chunk corrects it.
 * Measuring is needed because a busy stretch of video can lie well above the average rate. The
 * chunk directory is emptied before every cut, so it must hold nothing the caller wants to keep.
 */
#include "commands/media/video_analysis/chunks/splitting.hpp"

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "utils/media/ffmpeg/command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace tovalo::commands::media::video_analysis::chunks::splitting {

namespace {

constexpr std::string_view kSplittingLogTarget = "app::commands::media::video_analysis::chunks::splitting";

// Compares by division first, because the product itself could wrap round to a small limit. 90
// gives 94,371,840 bytes; from 17,592,186,044,416 megabytes on, the result is the 64-bit maximum.
std::uint64_t saturating_megabytes(std::uint64_t megabytes) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    return megabytes > kMax / kBytesPerMegabyte ? kMax : megabytes * kBytesPerMegabyte;
}

// A real number of seconds as a chunk length: floored, within 0 … u32 max.
std::uint32_t whole_secs(double secs) {
    // Written as a negated comparison so that NaN ends here too, along with zero and negatives;
    // converting NaN to an integer is undefined.
    if (!(secs > 0.0)) return 0;
    const double floored = std::floor(secs);
    // The cap has to come before the cast, which is undefined for a value outside the 32-bit
    // range.
    if (floored >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(floored);
}

std::uint32_t within_bounds(std::uint32_t secs, const VideoSplitSettings& settings) {
    // std::clamp requires its low bound not to exceed its high one, and the two settings come from
    // independent variables, so they are put in order first.
    const auto low = std::min(settings.min_chunk_secs, settings.max_chunk_secs);
    const auto high = std::max(settings.min_chunk_secs, settings.max_chunk_secs);
    return std::clamp(secs, low, high);
}

} // namespace

std::uint64_t env_u64(const char* name, std::uint64_t fallback) {
    const char* raw = std::getenv(name);
    if (!raw) return fallback;
    return utils::media::ffmpeg::parse_plus_decimal(raw, std::numeric_limits<std::uint64_t>::max()).value_or(fallback);
}

std::uint32_t env_u32(const char* name, std::uint32_t fallback) {
    const char* raw = std::getenv(name);
    if (!raw) return fallback;
    // The parser is given the 32-bit maximum as its limit, which is what the narrowing cast below
    // relies on.
    auto value = utils::media::ffmpeg::parse_plus_decimal(raw, std::numeric_limits<std::uint32_t>::max());
    return value ? static_cast<std::uint32_t>(*value) : fallback;
}

std::uint64_t max_upload_bytes_from_env() { return saturating_megabytes(env_u64("VIDEO_ANALYSIS_MAX_UPLOAD_MB", 90)); }

VideoSplitSettings video_split_settings_from_env() {
    VideoSplitSettings settings;
    settings.max_upload_bytes = max_upload_bytes_from_env();
    // The subtraction is unsigned, so a limit of 0 MB would wrap to a huge target without this
    // test. A limit of 50 MB caps the default 85 MB target at 49 MB; a limit of 1 MB leaves a
    // target of 0, and planning then starts from the upper length bound.
    const std::uint64_t below_limit =
        settings.max_upload_bytes < kBytesPerMegabyte ? 0 : settings.max_upload_bytes - kBytesPerMegabyte;
    settings.target_chunk_bytes =
        std::min(below_limit, saturating_megabytes(env_u64("VIDEO_ANALYSIS_TARGET_CHUNK_MB", 85)));
    settings.min_chunk_secs = env_u32("VIDEO_ANALYSIS_MIN_CHUNK_SECS", 15);
    settings.max_chunk_secs = env_u32("VIDEO_ANALYSIS_MAX_CHUNK_SECS", 120);
    settings.split_attempts = env_u32("VIDEO_ANALYSIS_CHUNK_SPLIT_ATTEMPTS", 3);
    return settings;
}

std::uint32_t plan_chunk_secs(std::uint64_t file_size_bytes, std::int64_t duration_ms,
                              const VideoSplitSettings& settings) {
    if (file_size_bytes > 0 && duration_ms > 0 && settings.target_chunk_bytes > 0) {
        // A recording shorter than a second counts as one second, which keeps the divisor of the
        // bit rate from becoming tiny.
        const double duration_secs = std::max(static_cast<double>(duration_ms) / 1000.0, 1.0);
        const double bit_rate = static_cast<double>(file_size_bytes) * 8.0 / duration_secs;
        if (bit_rate > 0.0) {
            // Target bits divided by bits per second gives seconds. For 900 MB over 1,200,000 ms
            // and a target of 85 MB that is 1200 * 85 / 900 = 113.3, floored to 113, which lies
            // within 15 to 120.
            return within_bounds(whole_secs(static_cast<double>(settings.target_chunk_bytes) * 8.0 / bit_rate), settings);
        }
    }
    // Takes the larger of the two so that bounds given in reverse still yield the upper one.
    return std::max(settings.max_chunk_secs, settings.min_chunk_secs);
}

std::uint32_t smaller_chunk_secs(std::uint32_t current_secs, std::uint64_t largest_chunk_bytes,
                                 const VideoSplitSettings& settings) {
    LOG_DEBUG(kSplittingLogTarget, "Reducing chunk size from {}s after a {} byte chunk exceeded upload limit",
              current_secs, largest_chunk_bytes);
    // split_video_for_gemini_with calls this when the largest chunk is above the limit, so the
    // divisor is not zero there. The factor 0.9 leaves room for the next cut to be uneven as well.
    const double ratio =
        static_cast<double>(settings.target_chunk_bytes) / static_cast<double>(largest_chunk_bytes) * 0.9;
    const std::uint32_t scaled = whole_secs(static_cast<double>(current_secs) * ratio);
    // From 113 s with a 100 MB chunk and a target of 85 MB, the ratio is 0.765 and the scaled
    // length 86 s. When the scaling hardly changes the length, one second less is taken instead; 0
    // is kept apart because 0 - 1 would wrap.
    const std::uint32_t candidate = std::min(scaled, current_secs == 0 ? 0u : current_secs - 1);
    // The bounds have the last word: with a floor of 15 s, a length of 15 s stays at 15.
    return within_bounds(candidate, settings);
}

platform::async::Task<Result<void>> reset_chunk_dir(std::filesystem::path dir) {
    co_return co_await platform::async::spawn_blocking([dir = std::move(dir)]() -> Result<void> {
        std::error_code ec;
        // A status error is not returned, since a missing directory is the normal first case.
        // Creating the directory below sets the error code anew and reports a path that cannot be
        // used.
        const auto status = std::filesystem::symlink_status(dir, ec);
        if (!ec && std::filesystem::exists(status)) {
            std::filesystem::remove_all(dir, ec);
            if (ec) return Err(AppError::from_io(ec));
        }
        std::filesystem::create_directories(dir, ec);
        if (ec) return Err(AppError::from_io(ec));
        return {};
    });
}

platform::async::Task<Result<std::uint64_t>> largest_chunk_size(std::vector<ChunkEntry> chunks) {
    // The lambda owns the list, so the blocking work does not depend on the lifetime of the
    // caller's copy.
    co_return co_await platform::async::spawn_blocking([chunks = std::move(chunks)]() -> Result<std::uint64_t> {
        std::uint64_t largest = 0;
        for (const auto& chunk : chunks) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(chunk.path, ec);
            if (ec) return Err(AppError::from_io(ec));
            largest = std::max<std::uint64_t>(largest, size);
        }
        return largest;
    });
}

platform::async::Task<Result<std::vector<ChunkEntry>>> split_video_for_gemini_with(
    utils::media::ffmpeg::SplitTools tools, VideoSplitSettings settings, std::filesystem::path video,
    std::filesystem::path chunk_dir, std::uint64_t file_size_bytes, std::int64_t duration_ms, float frame_rate) {
    // Below one frame per second the chunks are re-encoded at that rate; a
    // rate that is not a number keeps the streams as they are.
    const std::optional<float> reencode_rate = frame_rate < 1.0f ? std::optional<float>(frame_rate) : std::nullopt;
    std::uint32_t chunk_secs = plan_chunk_secs(file_size_bytes, duration_ms, settings);
    // Without this check a setting of 0 would still cut once, because the attempt count is
    // compared after the cut.
    if (settings.split_attempts == 0) co_return Err(AppError::processing("Failed to split video for Gemini analysis."));

    // The loop has no condition of its own: it ends on a fitting cut, an error or the last
    // attempt. With 3 attempts there are at most three cuts and two shortenings.
    for (std::uint32_t attempt = 0;; ++attempt) {
        // Leftovers of a longer cut must not mix with the files of the next one.
        auto reset = co_await reset_chunk_dir(chunk_dir);
        if (!reset) co_return Err(std::move(reset).error());
        auto chunks = co_await utils::media::ffmpeg::split_video_into_chunks_with(tools, video, chunk_dir, chunk_secs,
                                                                                  reencode_rate);
        if (!chunks) co_return Err(AppError::processing(fmt::format("Failed to split video: {}", chunks.error().to_string())));
        // Passes a copy, because the list itself is still needed as the answer two lines down.
        auto largest = co_await largest_chunk_size(*chunks);
        if (!largest) co_return Err(std::move(largest).error());
        if (*largest <= settings.max_upload_bytes) co_return std::move(*chunks);
        if (attempt + 1 >= settings.split_attempts) {
            co_return Err(AppError::processing(
                fmt::format("Video chunks exceed the {} MB upload limit. Try a shorter or lower-quality video.",
                            settings.max_upload_bytes / kBytesPerMegabyte)));
        }
        // Scales from the length just used and the size it really produced, so every round
        // corrects the previous one rather than the first estimate.
        chunk_secs = smaller_chunk_secs(chunk_secs, *largest, settings);
    }
}

platform::async::Task<Result<std::vector<ChunkEntry>>> split_video_for_gemini(std::filesystem::path video,
                                                                              std::filesystem::path chunk_dir,
                                                                              std::uint64_t file_size_bytes,
                                                                              std::int64_t duration_ms,
                                                                              float frame_rate) {
    auto settings = video_split_settings_from_env();
    // Checked before the programs are looked up, so that a setting of 0 gives this error even
    // where ffmpeg is not installed. The function below repeats the check for callers that bring
    // their own settings.
    if (settings.split_attempts == 0) co_return Err(AppError::processing("Failed to split video for Gemini analysis."));
    auto ffmpeg = utils::media::ffmpeg::background_command("ffmpeg");
    if (!ffmpeg) co_return Err(AppError::processing(fmt::format("Failed to split video: {}", ffmpeg.error().to_string())));
    auto ffprobe = utils::media::ffmpeg::background_command("ffprobe");
    if (!ffprobe) co_return Err(AppError::processing(fmt::format("Failed to split video: {}", ffprobe.error().to_string())));
    co_return co_await split_video_for_gemini_with({std::move(*ffmpeg), std::move(*ffprobe)}, settings,
                                                   std::move(video), std::move(chunk_dir), file_size_bytes,
                                                   duration_ms, frame_rate);
}

} // namespace tovalo::commands::media::video_analysis::chunks::splitting
