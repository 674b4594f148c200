// The widths read from a browser reply and the screenshot as the worker sees it.
#include "services/agent_tools/html_document/worker/screenshot.hpp"

#include "platform/encoding/base64.hpp"
#include "platform/image/image.hpp"
#include "services/agent_tools/user_browser/cache_files.hpp"
#include "support/image_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>

#include <sys/stat.h>

namespace tovalo::services::agent_tools::html_document::worker {
namespace {

using nlohmann::json;
namespace images = tovalo::testing::images;
namespace image = platform::image;

// The metrics sit beside a true success flag, so a test that expects nullopt through this helper
// fails on the metrics alone.
json reply_with_metrics(json metrics) { return {{"result", {{"success", true}, {"pageMetrics", std::move(metrics)}}}}; }

TEST(PageWidthsTest, ReadsUnsignedWidthsFromThePageMetrics) {
    EXPECT_EQ(PageWidths::from_browser_result(reply_with_metrics(
                  {{"layoutViewport", {{"width", 390}}}, {"contentSize", {{"width", 402}}}})),
              (PageWidths{390, 402}));
    // The cases are a fraction, a zero, a negative number, a missing contentSize, an unrelated key
    // and metrics that are a plain string. Both widths must be usable: beside a viewport of 390.5
    // or 0 the valid 402 is dropped too, so no half-filled PageWidths comes back.
    for (const json& metrics : {json{{"layoutViewport", {{"width", 390.5}}}, {"contentSize", {{"width", 402}}}},
                                json{{"layoutViewport", {{"width", 0}}}, {"contentSize", {{"width", 402}}}},
                                json{{"layoutViewport", {{"width", -3}}}, {"contentSize", {{"width", 402}}}},
                                json{{"layoutViewport", {{"width", 390}}}},
                                json{{"viewportWidth", 800}}, json("wide")}) {
        EXPECT_EQ(PageWidths::from_browser_result(reply_with_metrics(metrics)), std::nullopt) << metrics.dump();
    }
    // A successful reply may carry no metrics at all, which reads as "no widths" and not as an
    // error.
    EXPECT_EQ(PageWidths::from_browser_result(json{{"result", {{"success", true}}}}), std::nullopt);
}

TEST(PageWidthsTest, OnePixelWiderIsRoundingTwoScrollSideways) {
    // The tolerance is one pixel: 1001 - 1000 = 1 is ignored, while 1002 - 1000 = 2 counts as
    // sideways scrolling and is the number the message quotes.
    EXPECT_FALSE((PageWidths{1000, 1001}).scrolls_sideways());
    EXPECT_FALSE((PageWidths{1000, 900}).overflow_message());
    // The message is an optional that is dereferenced below, so the test must stop here if the
    // widths are not seen as scrolling.
    ASSERT_TRUE((PageWidths{1000, 1002}).scrolls_sideways());
    EXPECT_EQ(*(PageWidths{1000, 1002}).overflow_message(),
              "Host layout check: the page is 1002 px wide in a 1000 px window, so it scrolls sideways by 2 px. Fix the "
              "layout, save, and review again. Typical causes are a grid with 1fr tracks, a fixed width, or a wide table "
              "or code block outside a scroll area.");
}

TEST(ScreenshotPathTest, OnlyASuccessfulReplyWithAStoredPathHasOne) {
    const json stored = {{"path", "/tmp/shot.png"}};
    EXPECT_EQ(successful_screenshot_path({{"result", {{"success", true}, {"capturedBrowserScreenshot", stored}}}}),
              "/tmp/shot.png");
    // The success flag outranks the path: a failed reply that still names a stored file yields
    // nothing.
    EXPECT_EQ(successful_screenshot_path({{"result", {{"success", false}, {"capturedBrowserScreenshot", stored}}}}),
              std::nullopt);
    // An empty path is treated like a missing one, so a caller that gets a value has a non-empty
    // path.
    EXPECT_EQ(successful_screenshot_path({{"result", {{"success", true}, {"capturedBrowserScreenshot", {{"path", ""}}}}}}),
              std::nullopt);
    EXPECT_EQ(successful_screenshot_path({{"result", {{"success", true}}}}), std::nullopt);
}

// Screenshots as the browser tool stores them, in its folder of the user's
// cache folder.
class ScreenshotImageTest : public ::testing::Test {
protected:
    // The members are built before SetUp runs, so XDG_CACHE_HOME already points into the temporary
    // folder when the screenshots folder is looked up. The folder is created here because the link
    // and pipe below are made directly in it.
    void SetUp() override {
        screenshots_ = MUST(user_browser::browser_cache_dir(user_browser::kScreenshotsFolder));
        std::filesystem::create_directories(screenshots_);
    }
    // Without a folder the file lands among the stored screenshots; passing one places it
    // elsewhere. The stream is a temporary that closes at the end of its statement, so the bytes
    // are written out before the path is returned.
    std::filesystem::path write(const std::string& name, const images::Bytes& bytes,
                                const std::optional<std::filesystem::path>& folder = std::nullopt) {
        const auto path = folder.value_or(screenshots_) / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    // Turns the data URL back into pixels. The format is detected from the decoded bytes as well,
    // since the image/jpeg label alone would not prove that the content was converted.
    static image::Image decoded_jpeg(const std::string& url) {
        const std::string prefix = "data:image/jpeg;base64,";
        EXPECT_TRUE(url.starts_with(prefix));
        const auto bytes = MUST(platform::encoding::base64_decode(url.substr(prefix.size())));
        // The span only borrows from bytes, which therefore has to stay alive until the decode
        // below has returned.
        const std::span<const std::uint8_t> view(bytes);
        EXPECT_EQ(image::detect_format(view), image::ImageFormat::Jpeg);
        return MUST(image::decode(image::ImageFormat::Jpeg, view, 1u << 30));
    }
    // This must stay above cache_, whose initializer reads the path. Destruction runs in reverse,
    // so cache_ is gone before the folder its value points to.
    tovalo::testing::TempDir dir_;
    tovalo::testing::ScopedEnv cache_{"XDG_CACHE_HOME", (dir_.path() / "cache").c_str()};
    std::filesystem::path screenshots_;
};

TEST_F(ScreenshotImageTest, ALargeScreenshotIsFittedWithinTheLongSideAsJpeg) {
    const auto wide = write("wide.png", images::png({.width = 3000, .height = 1000, .channels = 4}));
    auto url = screenshot_image_url(wide);
    ASSERT_TRUE(url) << url.error();
    const auto picture = decoded_jpeg(*url);
    // The long side goes from 3000 to 1600 and the short side follows the same ratio: 1000 * 1600
    // / 3000 = 533.3, which becomes 533. The fourth channel of the source is gone in the JPEG.
    EXPECT_EQ(picture.width, 1600u);
    EXPECT_EQ(picture.height, 533u);
    EXPECT_EQ(picture.channels, 3);
}

TEST_F(ScreenshotImageTest, ASmallerScreenshotKeepsItsSizeWhateverItsFormatOrName) {
    struct Case {
        std::string name;
        images::Bytes bytes;
        std::uint32_t width, height;
    };
    // A width of exactly 1600 is not scaled, and the small pictures are not enlarged. The grey one
    // goes in with one channel and comes out with three. The last holds JPEG bytes under a .png
    // name, so the format has to come from the content.
    for (const auto& c : std::vector<Case>{{"plain.png", images::png({.width = 1600, .height = 900}), 1600, 900},
                                           {"grey.png", images::png({.width = 20, .height = 10, .channels = 1}), 20, 10},
                                           {"named-wrong.png", images::jpeg({.width = 30, .height = 40}), 30, 40}}) {
        auto url = screenshot_image_url(write(c.name, c.bytes));
        ASSERT_TRUE(url) << c.name << ": " << url.error();
        const auto picture = decoded_jpeg(*url);
        EXPECT_EQ(picture.width, c.width) << c.name;
        EXPECT_EQ(picture.height, c.height) << c.name;
        EXPECT_EQ(picture.channels, 3) << c.name;
    }
}

TEST_F(ScreenshotImageTest, OnlyAScreenshotTheToolStoredIsRead) {
    const auto picture = images::png({.width = 4, .height = 3});
    const auto elsewhere = write("private.png", picture, dir_.path() / "elsewhere");
    // The link itself lies in the right folder, so a check of the path alone would accept it and
    // read the file outside.
    std::filesystem::create_symlink(elsewhere, screenshots_ / "link.png");
    // Opening a pipe for reading normally blocks until a writer appears, and here none does. The
    // refusal therefore also shows that the call does not hang.
    ASSERT_EQ(::mkfifo((screenshots_ / "pipe.png").c_str(), 0600), 0);
    const auto too_large = write("huge.png", picture);
    // Growing the file keeps the valid picture at its start, so its size of 67,108,865 bytes is
    // the only reason left to refuse it.
    std::filesystem::resize_file(too_large, 64 * 1024 * 1024 + 1);  // sparse
    const struct {
        std::filesystem::path path;
        std::string why;
    } refused[] = {
        {elsewhere, "not a screenshot Tovalo stored"},
        {"/dev/zero", "not a screenshot Tovalo stored"},
        {screenshots_ / "link.png", "Too many levels of symbolic links"},
        {screenshots_ / "pipe.png", "not a regular file"},
        {too_large, "the file is too large"},
    };
    for (const auto& r : refused) {
        auto url = screenshot_image_url(r.path);
        ASSERT_FALSE(url) << r.path;
        EXPECT_EQ(url.error(), "could not open " + r.path.string() + ": " + r.why);
    }
    // The same picture as an ordinary file in the folder is accepted, so the refusals above come
    // from where and what the files are, not from their pixels.
    EXPECT_TRUE(screenshot_image_url(write("mine.png", picture)));
}

TEST_F(ScreenshotImageTest, UnreadableFilesNameThePathAndTheStep) {
    const auto missing = screenshots_ / "missing.png";
    auto absent = screenshot_image_url(missing);
    ASSERT_FALSE(absent);
    // Only the start is compared, because the rest is the reason for the failure, whose wording
    // this test leaves open.
    EXPECT_TRUE(absent.error().starts_with("could not open " + missing.string() + ": ")) << absent.error();

    // The file exists and can be opened, but its ten bytes are too few for a picture, so the error
    // must name the decode step instead of the open step.
    const auto broken = write("broken.png", images::Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0});
    auto refused = screenshot_image_url(broken);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("could not decode " + broken.string() + ": ")) << refused.error();
}

} // namespace
} // namespace tovalo::services::agent_tools::html_document::worker
