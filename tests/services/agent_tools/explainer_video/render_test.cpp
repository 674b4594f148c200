/*
 * Draws small SVG strings and compares single pixels or whole frames of the returned RGBA bytes.
 * The background test fixes what an empty drawing looks like, and the other pixel and text checks
 * build on that. Colours can be compared exactly because the sample points lie clear of the shape
 * edges, where blending could mix two colours.
 */
#include "services/agent_tools/explainer_video/scenes/render.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <thread>

namespace tovalo::services::agent_tools::explainer_video::scenes {
namespace {

// Rows follow each other without padding, four bytes a pixel. In a frame 1920 wide, (99, 99)
// starts at byte (99 * 1920 + 99) * 4 = 760716.
std::array<std::uint8_t, 4> pixel(const Frame& f, int x, int y) {
    auto at = (static_cast<std::size_t>(y) * kFrameWidth + static_cast<std::size_t>(x)) * 4;
    return {f[at], f[at + 1], f[at + 2], f[at + 3]};
}

constexpr std::array<std::uint8_t, 4> kBackground{12, 18, 30, 255};
constexpr std::array<std::uint8_t, 4> kRed{255, 0, 0, 255};

TEST(RenderSvg, FillsTheFrameOnTheBackground) {
    auto frame = render_svg("<svg xmlns='http://www.w3.org/2000/svg'/>");
    ASSERT_TRUE(frame) << frame.error();
    ASSERT_EQ(frame->size(), kFrameBytes);
    for (std::size_t i = 0; i < frame->size(); i += 4) {
        ASSERT_EQ((std::array<std::uint8_t, 4>{(*frame)[i], (*frame)[i + 1], (*frame)[i + 2], (*frame)[i + 3]}),
                  kBackground);
    }
}

// The rect's edge is at 50 in SVG units, so each case samples just inside and just outside 50
// times the scale. In the last case the edges fall at 50 * 19.2 = 960 and 50 * 10.8 = 540.
TEST(RenderSvg, StretchesTheDeclaredSizeToTheFrame) {
    struct Case {
        std::string svg;
        int inside_x, inside_y, outside_x, outside_y;
    };
    const std::string rect = "<rect width='50' height='50' fill='#ff0000'/>";
    const Case cases[] = {
        // 960 x 540 drawn twice as large: the rect covers 100 x 100 pixels.
        {"<svg xmlns='http://www.w3.org/2000/svg' width='960' height='540'>" + rect + "</svg>", 99, 99, 101, 101},
        // a view box of the frame's size is drawn at scale 1
        {"<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 1920 1080'>" + rect + "</svg>", 49, 49, 51, 51},
        // no size at all: 100 x 100 stretched by 19.2 and 10.8
        {"<svg xmlns='http://www.w3.org/2000/svg'>" + rect + "</svg>", 958, 538, 962, 542},
    };
    for (const auto& c : cases) {
        auto frame = render_svg(c.svg);
        ASSERT_TRUE(frame) << frame.error();
        EXPECT_EQ(pixel(*frame, c.inside_x, c.inside_y), kRed) << c.svg;
        EXPECT_EQ(pixel(*frame, c.outside_x, c.outside_y), kBackground) << c.svg;
    }
}

TEST(RenderSvg, ReportsAnSvgItCannotParse) {
    auto frame = render_svg("<svg><g></svg>");
    ASSERT_FALSE(frame);
    EXPECT_TRUE(frame.error().starts_with("The SVG cannot be drawn: ")) << frame.error();
}

// The family goes into a single-quoted attribute, so it must not contain an apostrophe.
std::string text_in(const std::string& family) {
    return "<svg xmlns='http://www.w3.org/2000/svg' width='1920' height='1080'>"
           "<text x='100' y='500' font-size='200' fill='#ffffff' font-family='" +
           family + "'>Quick fox 123</text></svg>";
}

// Every family, installed on this machine or not, draws with the one built-in
// font, also on a fresh thread.
TEST(RenderSvg, DrawsAllTextInTheBuiltInFont) {
    auto inter = render_svg(text_in("Inter Variable"));
    ASSERT_TRUE(inter) << inter.error();
    // Without this check a renderer that drew no text would give equal frames for every family and
    // pass the loop below.
    EXPECT_NE(*inter, *render_svg("<svg xmlns='http://www.w3.org/2000/svg'/>")); // some text was drawn
    for (std::string family : {"monospace", "DejaVu Sans", "No Such Family", "serif"}) {
        // Starts as an error, so a thread that assigned nothing would fail the assertion.
        TextResult<Frame> other = std::unexpected(std::string("not drawn"));
        std::thread([&] { other = render_svg(text_in(family)); }).join();
        ASSERT_TRUE(other) << other.error();
        EXPECT_TRUE(*other == *inter) << family << " was not drawn in " << kSceneFontFamily;
    }
}

} // namespace
} // namespace tovalo::services::agent_tools::explainer_video::scenes
