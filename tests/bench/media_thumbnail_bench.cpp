// Not a test of the suite (ctest never runs it; the build makes it only when
// asked): scripts/bench/media-thumbnail.sh runs it on a large video it names
// in TOVALO_BENCH_VIDEO and compares with ffmpeg given the file. It prints how
// long the program's ffmpeg run takes on the admitted descriptor, and whole
// requests: for a video changed just now (its times prove nothing yet, so its
// publication reads it again), for a video last changed earlier (hashed once,
// while ffmpeg runs), and for that video again (nothing read).
#include "remote_api/handlers/files/media_fixture.hpp"

#include "platform/async/runtime.hpp"
#include "remote_api/handlers/files/content/preview_metadata.hpp"
#include "utils/media/ffmpeg/conversions.hpp"
#include "utils/media/ffmpeg/input.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tovalo::remote_api::handlers::files::testing {
namespace {

using namespace std::chrono_literals;
using MediaThumbnail = MediaFilesTest;

TEST_F(MediaThumbnail, OfALargeVideo) {
    const char* video = std::getenv("TOVALO_BENCH_VIDEO");
    ASSERT_NE(video, nullptr) << "TOVALO_BENCH_VIDEO must name the video to measure";
    const fs::path linked = project_ / "large.mp4";
    std::error_code ec;
    fs::create_hard_link(video, linked, ec);
    if (ec) fs::copy_file(video, linked);
    using Clock = std::chrono::steady_clock;
    const auto linked_at = std::chrono::system_clock::now();
    const auto request_ms = [&](const char* purpose) {
        const auto asked = Clock::now();
        const json poster = metadata("large.mp4", {{"purpose", purpose}});
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
        EXPECT_EQ(poster["mimeType"], "image/jpeg") << poster;
        return static_cast<long long>(ms);
    };

    const long long just_changed_ms = request_ms("inline");

    auto input = utils::media::ffmpeg::MediaInput::open(linked);
    ASSERT_TRUE(input) << input.error().to_string();
    auto ffmpeg = utils::binaries::resolve_bundled_binary_path("ffmpeg");
    ASSERT_TRUE(ffmpeg);
    const auto started = Clock::now();
    auto ran = platform::async::block_on(
        platform::async::Runtime::global(),
        utils::media::ffmpeg::run_on_input(
            platform::process::Command(*ffmpeg).args(utils::media::ffmpeg::still_frame_arguments(
                *input, true, 480, 5, root_ / "bench.jpg")),
            *input, std::chrono::seconds(120)),
        std::chrono::seconds(150));
    const auto run_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    ASSERT_TRUE(ran && *ran && **ran && (***ran).status.success());
    EXPECT_GT(fs::file_size(root_ / "bench.jpg"), 0u);

    // A video on disk was mostly written long before a phone asks for its
    // poster; the link made here changed it just now. Not a test, so it may wait.
    std::this_thread::sleep_until(linked_at + content::kPreviewRecentChange + 100ms);
    const long long first_ms = request_ms("thumbnail");
    const long long again_ms = request_ms("thumbnail");
    std::printf("program ffmpeg run on the admitted descriptor: %lld ms\n", static_cast<long long>(run_ms));
    std::printf("files.getPreviewMetadata of a video changed just now: %lld ms\n", just_changed_ms);
    std::printf("whole files.getPreviewMetadata thumbnail request: %lld ms\n", first_ms);
    std::printf("the same request again: %lld ms\n", again_ms);
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing
