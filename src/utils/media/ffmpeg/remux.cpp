/*
 * Checks the path, opens the video, has ffmpeg copy its streams into a temporary sibling, and
 * renames that sibling over the video. Only a run that exits successfully reaches the rename, so
 * every earlier failure leaves the video as it was. The open and the rename block, so both go
 * through spawn_blocking, and the path is copied into each callable because the coroutine still
 * needs it.
 */
#include "utils/media/ffmpeg/remux.hpp"

#include "platform/async/runtime.hpp"
#include "platform/process/child.hpp"
#include "platform/text/utf8.hpp"
#include "utils/media/ffmpeg/command.hpp"
#include "utils/media/ffmpeg/input.hpp"

#include <fmt/format.h>

#include <system_error>

namespace tovalo::utils::media::ffmpeg {

namespace {

namespace fs = std::filesystem;

// The stem and extension as text, when there is one and it is valid UTF-8.
std::optional<std::string> utf8_part(const fs::path& part) {
    const auto& text = part.native();
    if (text.empty() || !platform::text::is_valid_utf8(text)) return std::nullopt;
    return text;
}

} // namespace

fs::path remux_temp_path(const fs::path& video) {
    // "/v/clip.mkv" gives "/v/clip_remuxed_temp.mkv". A leading dot belongs to the stem, so
    // "/v/.mp4" has no extension and gives "/v/.mp4_remuxed_temp.webm".
    const auto stem = utf8_part(video.stem()).value_or("video");
    auto extension = video.extension().native();
    if (!extension.empty()) extension.erase(0, 1); // the leading "."
    // The extension matters beyond the name, since ffmpeg picks the output container from it. A
    // name ending in a bare dot also lands here, its extension being empty once the dot is gone.
    if (extension.empty() || !platform::text::is_valid_utf8(extension)) extension = "webm";
    // Staying in the video's own folder lets the later rename replace it within one file system.
    return video.parent_path() / fmt::format("{}_remuxed_temp.{}", stem, extension);
}

platform::async::Task<Result<void>> remux_video_in_place(fs::path video) {
    auto ffmpeg = background_command("ffmpeg");
    if (!ffmpeg) co_return Err(ffmpeg.error());
    co_return co_await remux_video_in_place_with(std::move(*ffmpeg), std::move(video));
}

platform::async::Task<Result<void>> remux_video_in_place_with(platform::process::Command ffmpeg, fs::path video,
                                                              platform::process::Duration limit) {
    if (!platform::text::is_valid_utf8(video.native())) co_return Err(AppError::processing("Invalid video path"));
    // A bare "clip.mp4" has no parent path and is refused, and "/" is its own parent.
    if (!video.has_parent_path() || video.parent_path() == video)
        co_return Err(AppError::processing("Cannot determine parent directory"));
    const auto temp = remux_temp_path(video);
    if (!platform::text::is_valid_utf8(temp.native())) co_return Err(AppError::processing("Invalid temp path"));

    auto input = co_await platform::async::spawn_blocking([video] { return MediaInput::open(video); });
    if (!input) co_return Err(AppError::processing(fmt::format("Failed to run ffmpeg for remuxing: {}", input.error().detail())));
    // Standard input is empty, so nobody could answer an overwrite question; "-y" lets a leftover
    // temporary file be replaced. The input's arguments end with "-i" and its name, so what
    // follows applies to the output.
    ffmpeg.arg("-y").args(input->arguments()).args({"-c", "copy", "-fflags", "+genpts", temp.native()});
    auto ran = co_await run_on_input(std::move(ffmpeg), std::move(*input), limit);
    const auto drop_temp = [&] {
        std::error_code ignored;
        fs::remove(temp, ignored);
    };
    // Passed on unwrapped, so the caller still sees the refused format as a validation error.
    if (!ran && ran.error().kind() == ErrorKind::ValidationError) co_return Err(std::move(ran).error());
    if (!ran)
        co_return Err(AppError::processing(fmt::format("Failed to run ffmpeg for remuxing: {}", ran.error().detail())));
    // The outer result holds an error when the run itself failed; an empty optional inside it
    // means the time limit passed.
    if (!*ran) {
        // The run was killed with its group; what it wrote is half a container.
        drop_temp();
        co_return Err(AppError::processing("Failed to run ffmpeg for remuxing: " + platform::async::Elapsed{limit}.message()));
    }
    if (!(*ran)->status.success()) {
        drop_temp();
        co_return Err(AppError::processing(
            fmt::format("FFmpeg remuxing failed: {}", platform::text::from_utf8_lossy((*ran)->stderr_bytes))));
    }

    // The overload taking an error_code does not throw, so a failed rename comes back as a value.
    auto renamed = co_await platform::async::spawn_blocking([temp, video]() -> std::error_code {
        std::error_code ec;
        fs::rename(temp, video, ec);
        return ec;
    });
    if (renamed)
        co_return Err(AppError::processing(
            fmt::format("Failed to replace original file with remuxed version: {}", renamed.message())));
    co_return Result<void>{};
}

} // namespace tovalo::utils::media::ffmpeg
