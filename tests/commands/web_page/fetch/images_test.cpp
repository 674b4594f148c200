/*
 * Checks which web page images pass through byte for byte, which are rendered anew to fit 1280
 * pixels, and which are refused. The format and size cases call prepare_web_page_image directly
 * and measure its output. The others run image_from_bytes as a task, which checks size and type,
 * waits for the decode permit and returns a data URL. That permit is shared by the whole process,
 * so a test that holds it must release it before it ends, or later tests would wait for it.
 */
#include "commands/web_page/fetch/images.hpp"

#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "support/async_runtime.hpp"
#include "support/hang_guard.hpp"
#include "support/image_fixtures.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace tovalo::commands::web_page::fetch {
namespace {

namespace fixtures = tovalo::testing::images;
namespace image = platform::image;

// Built from a range, so zero bytes inside the image are kept.
std::string text_of(const fixtures::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Only a view: the string must outlive the span.
std::span<const std::uint8_t> span_of(const std::string& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

struct Outcome {
    std::string media_type;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // True when the output equals the input byte for byte, which tells an image passed through
    // from one encoded again at the same size.
    bool unchanged = false;
};

// Reads the size from the output bytes, in the format their media type claims, so a wrong media
// type fails here as well.
Outcome prepare(const fixtures::Bytes& input, std::string_view type) {
    auto prepared = prepare_web_page_image(text_of(input), type);
    EXPECT_TRUE(prepared) << prepared.error().to_string();
    // An empty outcome lets the caller's comparisons fail and the loop go on to its next case.
    if (!prepared) return {};
    const auto format = prepared->media_type == "image/jpeg" ? image::ImageFormat::Jpeg
                        : prepared->media_type == "image/png" ? image::ImageFormat::Png
                        : prepared->media_type == "image/gif" ? image::ImageFormat::Gif
                                                              : image::ImageFormat::WebP;
    auto info = image::read_info(format, span_of(prepared->bytes));
    EXPECT_TRUE(info);
    return {prepared->media_type, info->width, info->height, prepared->bytes == text_of(input)};
}

// Square frames at the canvas origin, whose last value cycles through 0 to 3 so that neighbouring
// frames differ.
std::vector<fixtures::GifFrame> frames(int count, int size) {
    std::vector<fixtures::GifFrame> out;
    for (int i = 0; i < count; ++i) out.push_back({0, 0, size, size, static_cast<std::uint8_t>(i % 4)});
    return out;
}

TEST(WebPageImages, PassesSmallImagesAndRendersLargeOnes) {
    struct Case {
        std::string name;
        fixtures::Bytes input;
        std::string_view type;
        Outcome expected;
    };
    // The longer side is brought down to 1280 and the other follows: 4000x3000 gives 1280x960, and
    // 3000x1 would round to nothing but stays 1 high. A JPEG with orientation 6 is turned first,
    // so 1000x1300 becomes 1300x1000 and then 1280x985. A large opaque PNG comes out as JPEG,
    // while one with four channels stays PNG. A GIF is kept up to 255 frames; with 256 it becomes
    // a PNG.
    const Case cases[] = {
        {"1280 square PNG", fixtures::png({.width = 1280, .height = 1280}), "image/png", {"image/png", 1280, 1280, true}},
        {"wide opaque PNG", fixtures::png({.width = 1281, .height = 10}), "image/png", {"image/jpeg", 1280, 10, false}},
        {"large RGBA PNG", fixtures::png({.width = 4000, .height = 3000, .channels = 4}), "image/png",
         {"image/png", 1280, 960, false}},
        {"one-pixel-high line", fixtures::png({.width = 3000, .height = 1}), "image/png", {"image/jpeg", 1280, 1, false}},
        {"turned JPEG", fixtures::jpeg({.width = 1000, .height = 1300, .orientation = 6}), "image/jpeg",
         {"image/jpeg", 1280, 985, false}},
        {"small JPEG", fixtures::jpeg({.width = 20, .height = 30}), "image/jpeg", {"image/jpeg", 20, 30, true}},
        {"GIF of 255 frames", fixtures::gif(100, 100, frames(255, 100)), "image/gif", {"image/gif", 100, 100, true}},
        {"GIF of 256 frames", fixtures::gif(100, 100, frames(256, 100)), "image/gif", {"image/png", 100, 100, false}},
        {"still WebP", fixtures::webp_still(800, 600, false), "image/webp", {"image/webp", 800, 600, true}},
        {"large still WebP", fixtures::webp_still(2000, 1000, false), "image/webp", {"image/png", 1280, 640, false}},
        {"small WebP animation", fixtures::webp_animation(50, 40, 3), "image/webp", {"image/webp", 50, 40, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = prepare(c.input, c.type);
        EXPECT_EQ(got.media_type, c.expected.media_type);
        EXPECT_EQ(got.width, c.expected.width);
        EXPECT_EQ(got.height, c.expected.height);
        EXPECT_EQ(got.unchanged, c.expected.unchanged);
    }
}

TEST(WebPageImages, RefusesWhatCannotBePrepared) {
    struct Case {
        std::string name;
        fixtures::Bytes input;
        std::string_view type;
        std::string expected_prefix;
    };
    // The canvas is what counts, not the 1x1 frame on it: 4097 x 4096 pixels at 4 bytes each are
    // 67125248 bytes. The corrupt frame's index is counted from zero, so 2 is the third; one bad
    // frame refuses the whole image. The truncated PNG is nothing but its signature.
    const Case cases[] = {
        {"huge GIF canvas", fixtures::gif(4097, 4096, frames(1, 1)), "image/gif",
         "Invalid response: Image frame is too large to preview after decoding: 67125248 bytes"},
        {"corrupt third frame", fixtures::corrupt_gif_frame(fixtures::gif(10, 10, frames(4, 10)), 2), "image/gif",
         "Invalid response: Failed to decode web preview image: "},
        {"unknown type", fixtures::png({}), "image/bmp", "Invalid response: Unsupported web preview image format."},
        {"truncated PNG", fixtures::Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, "image/png",
         "Invalid response: Failed to decode web preview image: "},
    };
    for (const auto& c : cases) {
        auto prepared = prepare_web_page_image(text_of(c.input), c.type);
        ASSERT_FALSE(prepared) << c.name;
        // Compares prefixes, since a decoder's own text may follow.
        EXPECT_TRUE(prepared.error().to_string().starts_with(c.expected_prefix)) << c.name << ": " << prepared.error().to_string();
    }
}

TEST(WebPageImages, HugeGifWithinTheFrameCapBecomesItsFirstFrame) {
    // 4096 x 4096 pixels at 4 bytes each are 67108864 bytes, one column less than the canvas
    // refused above. The frames cover only 4x4 pixels, yet the result is scaled from the full
    // canvas.
    const auto got = prepare(fixtures::gif(4096, 4096, frames(2, 4)), "image/gif");
    EXPECT_EQ(got.media_type, "image/png");
    EXPECT_EQ(got.width, 1280u);
    EXPECT_EQ(got.height, 1280u);
}

// Runs a task on the global runtime and gives up after kHangGuard, so a stuck task fails the test
// by an exception and does not hang it. The value returned may itself hold an error, which the
// caller checks.
template <class T>
T wait(platform::async::Task<T> task) {
    auto r = platform::async::block_on(platform::async::Runtime::global(), std::move(task), tovalo::testing::kHangGuard);
    if (!r) throw std::runtime_error("task did not finish");
    return std::move(*r);
}

TEST(WebPageImages, DataUrlCarriesThePreparedBytes) {
    const auto png = text_of(fixtures::png({.width = 2, .height = 2}));
    auto image = wait(image_from_bytes("u", "f", "image/png", png));
    ASSERT_TRUE(image) << image.error().to_string();
    EXPECT_EQ(image->url, "u");
    EXPECT_EQ(image->final_url, "f");
    EXPECT_EQ(image->content_type, "image/png");
    EXPECT_TRUE(image->data_url.starts_with("data:image/png;base64,iVBORw0KGgo"));

    // Begins as a valid PNG and exceeds the cap by that PNG's length, so its size is the only
    // reason to refuse it.
    auto too_large = wait(image_from_bytes("u", "f", "image/png", png + std::string(kImageBodyCap, '\0')));
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().to_string(), "Invalid response: Image is too large to preview.");
    // The declared type is checked against the bytes, so a valid PNG is still refused when it is
    // called a JPEG.
    auto mismatch = wait(image_from_bytes("u", "f", "image/jpeg", png));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().to_string(), "Invalid response: Image bytes do not match the declared content type.");
}

TEST(WebPageImages, PreparesOneImageAtATime) {
    // Takes the only permit, so neither task below can start preparing.
    auto held = web_page_image_decode_permit()->try_acquire();
    ASSERT_TRUE(held);
    const auto png = text_of(fixtures::png({.width = 2, .height = 2}));
    // Each wait blocks, so each runs on its own thread. Both borrow png, which is declared earlier
    // and so outlives the futures.
    auto first = std::async(std::launch::async, [&png] { return wait(image_from_bytes("a", "a", "image/png", png)); });
    auto second = std::async(std::launch::async, [&png] { return wait(image_from_bytes("b", "b", "image/png", png)); });
    // Both wait for the permit while someone else prepares.
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // No further delay is needed, as the second task has already had the 200 ms spent on the
    // first.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // Must come before get, which would otherwise block until the tasks gave up on the permit.
    held->release();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    // Every permit came back.
    EXPECT_EQ(web_page_image_decode_permit()->available(), 1u);
}

// A link image waited without end behind one that held the permit for
// half a minute; now it gives up after kDecodePermitWait with a clear error.
TEST(WebPageImages, WaitsForTheDecodePermitWithinItsBound) {
    auto held = web_page_image_decode_permit()->try_acquire();
    ASSERT_TRUE(held);
    // Time moves only when the test advances it, so the ten-second bound is checked without
    // waiting for it.
    auto clock = std::make_shared<platform::async::ManualClock>();
    auto rt = tovalo::testing::make_runtime(clock);
    const auto png = text_of(fixtures::png({.width = 4, .height = 4}));
    auto waiting = tovalo::testing::start(*rt, image_from_bytes("u", "f", "image/png", png));
    // Stops one millisecond short of the bound, where the task must still be waiting. The last
    // millisecond is added separately below, which pins the bound exactly.
    tovalo::testing::advance_when_asleep(*rt, *clock, 1, kDecodePermitWait - std::chrono::milliseconds(1));
    EXPECT_TRUE(tovalo::testing::still_asleep_within(*rt, std::chrono::milliseconds(1)));
    EXPECT_FALSE(waiting.done());
    clock->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(waiting.wait());
    const auto refused = waiting.take();
    ASSERT_FALSE(refused);
    // detail() is compared here, so the text has no "Invalid response: " in front.
    EXPECT_EQ(refused.error().detail(), "Web image decoder is busy: waited 10 seconds for other images to be prepared.");
    held->release();
    // A task that gave up must also leave the queue: were the released permit handed to it, the
    // count would not return to 1.
    EXPECT_EQ(web_page_image_decode_permit()->available(), 1u);
    // With the permit free again an image is prepared at once.
    EXPECT_TRUE(tovalo::testing::run(*rt, image_from_bytes("u", "f", "image/png", png)));
}

} // namespace
} // namespace tovalo::commands::web_page::fetch
