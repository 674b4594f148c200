/*
 * Cuts a video into chunk files with ffmpeg's segment output and works out the time range of each.
 * The full path is split_video_into_chunks_with: make the directory, open the input once, choose
 * the container, cut, measure the duration, then list the files and number them. The container has
 * to be known before the cut, because it sets both the output format and the file names. Ranges
 * are computed from a chunk's position and the segment length, not measured from the files. A
 * failed step ends the split, except the duration probe, whose failure only leaves the last range
 * uncapped.
 */
#include "utils/media/ffmpeg/chunks.hpp"

#include "platform/async/runtime.hpp"
#include "platform/process/child.hpp"
#include "platform/text/ascii.hpp"
#include "utils/media/ffmpeg/command.hpp"
#include "utils/media/ffmpeg/duration.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace tovalo::utils::media::ffmpeg {

namespace {

using platform::process::Command;

// One run of a media program on `input` within `limit`; past it the run is
// killed and reaped, and fails with the bound named as a run that could not start.
platform::async::Task<Result<platform::process::Output>> run_media_tool(Command cmd, const MediaInput& input,
                                                                       platform::process::Duration limit) {
    // The result has two layers: an error when the run itself failed, and an empty inner value
    // when the limit passed. The second is turned into an io_error here, so callers have a single
    // failure to handle before they look at the exit status.
    auto ran = co_await run_on_input(std::move(cmd), input, limit);
    if (!ran) co_return Err(std::move(ran).error());
    if (!*ran)
        co_return Err(AppError::io_error(platform::async::Elapsed{limit}.message()));
    co_return std::move(**ran);
}

// ffprobe ends its output with a newline. Untrimmed, a codec read as "vp9" plus a newline would
// match none of the names in choose_segment_output, and empty output would not look empty.
std::string chunk_tool_text(std::string_view bytes) {
    return std::string(text::trim(text::from_utf8_lossy(bytes)));
}

} // namespace

std::string format_frame_rate(float rate) {
    // Fixed notation keeps exponents out of the filter text, so 0.00001 is not written as 1e-05. A
    // float in this form needs fewer than 60 characters, so the buffer has ample room.
    char buf[128];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, rate, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

platform::process::Command build_split_command_with(platform::process::Command ffmpeg, const MediaInput& input,
                                                    std::optional<float> frame_rate) {
    // ffmpeg applies options to the next file named, so the codec options must follow the input's
    // arguments and stand before the output that the caller appends. -y stops ffmpeg from asking
    // before it overwrites a file.
    ffmpeg.arg("-y").args(input.arguments());
    // This test must stay the same as the one in choose_segment_output: the re-encode produces
    // H.264, which goes with the "mp4" chosen there. A rate of 0.5 gives fps=0.5, one frame every
    // two seconds, without sound. No rate, or 1.0 and above, copies the streams untouched.
    if (frame_rate && *frame_rate < 1.0f) {
        ffmpeg.args({"-vf", "fps=" + format_frame_rate(*frame_rate), "-c:v", "libx264", "-preset", "veryfast", "-crf",
                     "28", "-g", "60", "-an"});
    } else {
        ffmpeg.args({"-c", "copy", "-map", "0"});
    }
    return ffmpeg;
}

Result<platform::process::Command> build_split_command(const MediaInput& input, std::optional<float> frame_rate) {
    auto ffmpeg = TRY(background_command("ffmpeg"));
    return build_split_command_with(std::move(ffmpeg), input, frame_rate);
}

std::vector<ChunkTimeRange> build_chunk_metadata(std::vector<std::filesystem::path> chunk_paths,
                                                 std::uint32_t segment_secs, std::int64_t total_duration_ms) {
    // Widened before multiplying: in 32 bits the product would wrap from 4,294,968 seconds on.
    const std::int64_t segment_ms = static_cast<std::int64_t>(segment_secs) * 1000;
    std::vector<ChunkTimeRange> ranges;
    ranges.reserve(chunk_paths.size());
    for (std::size_t i = 0; i < chunk_paths.size(); ++i) {
        const auto index = static_cast<std::int64_t>(i);
        const std::int64_t start = index * segment_ms;
        std::int64_t end = (index + 1) * segment_ms;
        // With 60-second segments and a total of 150000 ms, three chunks get 0-60000, 60000-120000
        // and 120000-150000. With an unknown total (0) the last one keeps its full length and ends
        // at 180000.
        if (total_duration_ms > 0 && end >= total_duration_ms) end = total_duration_ms;
        ranges.push_back({static_cast<std::uint64_t>(i), std::move(chunk_paths[i]), start, end});
    }
    return ranges;
}

platform::async::Task<Result<std::string>> probe_format_name(Command ffprobe, MediaInput video) {
    ffprobe.args({"-v", "error", "-show_entries", "format=format_name", "-of", "csv=p=0"}).args(video.arguments());
    auto ran = co_await run_media_tool(std::move(ffprobe), video, kProbeTimeLimit);
    // The first run on the file: a format refused is said as it is.
    if (!ran && ran.error().kind() == ErrorKind::ValidationError) co_return Err(std::move(ran).error());
    if (!ran) co_return Err(AppError::processing(fmt::format("Failed to run ffprobe for format: {}", ran.error().detail())));
    if (!ran->status.success())
        co_return Err(AppError::processing(
            fmt::format("FFprobe format probe failed: {}", text::from_utf8_lossy(ran->stderr_bytes))));
    std::string name = chunk_tool_text(ran->stdout_bytes);
    // Lower case lets choose_segment_output search for "webm" whatever the case of the printed
    // name.
    for (char& c : name) c = platform::text::ascii_lower(c);
    co_return name;
}

platform::async::Task<Result<std::optional<std::string>>> probe_stream_codec(Command ffprobe, MediaInput video) {
    ffprobe.args({"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name", "-of", "csv=p=0"})
        .args(video.arguments());
    auto ran = co_await run_media_tool(std::move(ffprobe), video, kProbeTimeLimit);
    if (!ran) co_return Err(AppError::processing(fmt::format("Failed to run ffprobe for codec: {}", ran.error().detail())));
    if (!ran->status.success())
        co_return Err(AppError::processing(
            fmt::format("FFprobe codec probe failed: {}", text::from_utf8_lossy(ran->stderr_bytes))));
    std::string codec = chunk_tool_text(ran->stdout_bytes);
    // A successful run that prints nothing means there is no video stream to name. That is an
    // answer, not a failure, and leaves the choice to the container's name alone.
    if (codec.empty()) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(std::move(codec));
}

platform::async::Task<Result<std::string>> choose_segment_output(Command ffprobe, MediaInput video,
                                                                 std::optional<float> frame_rate) {
    // The re-encode decides the format by itself, so neither probe is run.
    if (frame_rate && *frame_rate < 1.0f) co_return std::string("mp4");
    // The format probe goes first because it alone passes a ValidationError through unchanged; the
    // codec probe would wrap it as a processing error. The command is copied here and moved into
    // the second probe, its last use.
    auto format = co_await probe_format_name(ffprobe, video);
    if (!format) co_return Err(std::move(format).error());
    auto codec = co_await probe_stream_codec(std::move(ffprobe), std::move(video));
    if (!codec) co_return Err(std::move(codec).error());
    const bool webm_codec = *codec && (**codec == "vp8" || **codec == "vp9" || **codec == "av1");
    // ffprobe can print several names for one container, such as "matroska,webm", so the text is
    // searched rather than compared.
    co_return std::string(format->find("webm") != std::string::npos || webm_codec ? "webm" : "mp4");
}

platform::async::Task<Result<void>> run_split_command(Command command, MediaInput input,
                                                      platform::process::Duration limit) {
    auto ran = co_await run_media_tool(std::move(command), input, limit);
    // Unlike probe_format_name, this wraps every failure to run as a processing error, whatever
    // its kind. A run that ends with a failure status is reported below with ffmpeg's own error
    // text.
    if (!ran) co_return Err(AppError::processing(fmt::format("Failed to run ffmpeg: {}", ran.error().detail())));
    if (!ran->status.success())
        co_return Err(AppError::processing(
            fmt::format("FFmpeg segmentation failed: {}", text::from_utf8_lossy(ran->stderr_bytes))));
    co_return Result<void>{};
}

Result<std::vector<std::filesystem::path>> collect_chunk_paths(const std::filesystem::path& dir,
                                                               std::string_view extension) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return Err(AppError::processing(fmt::format("Failed to read chunk directory: {}", ec.message())));
    std::vector<std::filesystem::path> paths;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return Err(AppError::processing(fmt::format("Failed to read directory entry: {}", ec.message())));
        const std::string name = it->path().filename().string();
        // Names that are not valid UTF-8 are passed over without an error.
        if (!text::is_valid_utf8(name)) continue;
        if (name.size() >= 6 && name.starts_with("chunk_") && name.ends_with(extension)) paths.push_back(it->path());
    }
    // A failed increment makes the iterator equal to the end one, so the loop stops and the error
    // is still waiting in ec. Without this check a broken listing would pass for a complete,
    // shorter one.
    if (ec) return Err(AppError::processing(fmt::format("Failed to read directory entry: {}", ec.message())));
    // Directory order is unspecified, while build_chunk_metadata takes a chunk's time from its
    // position. The five-digit padding makes path order equal time order: chunk_00002 sorts before
    // chunk_00010.
    std::sort(paths.begin(), paths.end());
    return paths;
}

platform::async::Task<Result<std::vector<ChunkTimeRange>>> split_video_into_chunks_with(
    SplitTools tools, std::filesystem::path video, std::filesystem::path output_dir, std::uint32_t segment_secs,
    std::optional<float> frame_rate) {
    // File system calls run on a blocking worker so that they do not hold up the async runtime.
    // The lambda copies output_dir because the path is needed again for the pattern and the
    // listing. A directory that already exists is no error.
    auto made = co_await platform::async::spawn_blocking([output_dir]() -> Result<void> {
        std::error_code ec;
        std::filesystem::create_directories(output_dir, ec);
        if (ec) return Err(AppError::processing(fmt::format("Failed to create chunk directory: {}", ec.message())));
        return {};
    });
    if (!made) co_return Err(std::move(made).error());
    // Opened once: every probe and the cut read the same file.
    auto input = co_await platform::async::spawn_blocking([video] { return MediaInput::open(video); });
    if (!input) co_return Err(std::move(input).error());

    // ffprobe is copied, not moved, because the duration probe after the cut needs it again.
    auto extension = co_await choose_segment_output(tools.ffprobe, *input, frame_rate);
    if (!extension) co_return Err(std::move(extension).error());
    // Only the braces are filled in here; %05d stays in the text for ffmpeg to replace with the
    // chunk's number, as in chunk_00000.mp4.
    const std::string pattern = (output_dir / fmt::format("chunk_%05d.{}", *extension)).string();
    if (!text::is_valid_utf8(pattern)) co_return Err(AppError::processing("Invalid chunk path"));

    auto command = build_split_command_with(std::move(tools.ffmpeg), *input, frame_rate);
    // The pattern comes last because it is the output and these options apply to it.
    // -reset_timestamps makes each chunk's own clock start near zero, so its place in the whole
    // video is known only from its ChunkTimeRange.
    command.args({"-f", "segment", "-segment_format", *extension, "-segment_time", std::to_string(segment_secs),
                  "-reset_timestamps", "1", pattern});
    auto cut = co_await run_split_command(std::move(command), *input);
    if (!cut) co_return Err(std::move(cut).error());

    auto duration = co_await probe_input_duration_ms(std::move(tools.ffprobe), *input);
    // The chunks already exist at this point, so a failed probe does not discard them; 0 tells
    // build_chunk_metadata not to cap.
    const std::int64_t duration_ms = duration ? *duration : 0;

    auto paths = co_await platform::async::spawn_blocking(
        [output_dir, ext = *extension] { return collect_chunk_paths(output_dir, ext); });
    if (!paths) co_return Err(std::move(paths).error());
    co_return build_chunk_metadata(std::move(*paths), segment_secs, duration_ms);
}

platform::async::Task<Result<std::vector<ChunkTimeRange>>> split_video_into_chunks(std::filesystem::path video,
                                                                                   std::filesystem::path output_dir,
                                                                                   std::uint32_t segment_secs,
                                                                                   std::optional<float> frame_rate) {
    // Both programs are looked up before any work, so a missing one fails the split before the
    // directory is made, even at a low frame rate where ffprobe would not choose the container.
    auto ffmpeg = background_command("ffmpeg");
    if (!ffmpeg) co_return Err(std::move(ffmpeg).error());
    auto ffprobe = background_command("ffprobe");
    if (!ffprobe) co_return Err(std::move(ffprobe).error());
    co_return co_await split_video_into_chunks_with({std::move(*ffmpeg), std::move(*ffprobe)}, std::move(video),
                                                    std::move(output_dir), segment_secs, frame_rate);
}

} // namespace tovalo::utils::media::ffmpeg
