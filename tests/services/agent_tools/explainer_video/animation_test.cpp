/*
 * Checks how a value between two keyframes is computed and how it is written into a scene's SVG.
 * One table of interpolations runs twice, first under the normal locale and then under one with a
 * decimal comma, because the output must not depend on it. Further tests cover the number scanner
 * and then animated_svg, which picks the keyframe pair for a moment, eases the progress and puts
 * the result on the element with the animation's id. Results are compared as exact text, so
 * digits, quotes and attribute order all count.
 */
#include "services/agent_tools/explainer_video/scenes/animation.hpp"

#include "support/missing_peer.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <locale.h>
#include <string>
#include <vector>

namespace tovalo::services::agent_tools::explainer_video::scenes {
namespace {

// The table tells the kinds of refusal apart by these exact texts, so a change of wording in
// interpolate has to be repeated here.
const std::string kColor = "Animated colors must use #RRGGBB.";
const std::string kShape = "Animated values must have the same numeric or SVG command shape.";
const std::string kNumber = "Opacity and stroke-dashoffset must be numbers.";
const std::string kPath = "Animated path data must use SVG path commands and finite numbers.";
const std::string kArc = "Animated path arc flags must be 0 or 1 and stay unchanged across keyframes.";
const std::string kFinite = "Animation values must be finite.";

// Progress p is 0 at from and 1 at to, and some rows deliberately go outside that range.
struct InterpolateCase {
    std::string attribute, from, to;
    double p;
    std::string expected; // a value, or the message
    bool ok;
};

void check_interpolate_table() {
    // Half of 255 is 127.5, which rounds up to 128, hence #808080. Progress 2 doubles 10, 11 and
    // 12 to 20, 22 and 24, hence #141618, while -1 would give -255 and is clamped to 0. Shape is
    // compared before the number rule: 50% against 0 differs in shape, but 50% against 25% matches
    // and then fails as no plain number. Arc flags are copied without decimals, also in a repeated
    // argument group. 1e400 overflows a double and is refused as not finite.
    const std::vector<InterpolateCase> cases = {
        {"fill", "#FFFFFF", "#000000", 0.5, "#808080", true},
        {"fill", "#FFFFFF", "#000000", 0, "#ffffff", true},
        {"stroke", "#000000", "#0A0B0C", 2, "#141618", true},
        {"color", "#000000", "#ffffff", -1, "#000000", true},
        {"fill", "red", "#000000", 0.5, kColor, false},
        {"fill", "#000000", "red", 0.5, kColor, false},
        {"transform", "translate(0,0)", "translate(100,50)", 0.5, "translate(50.00000,25.00000)", true},
        {"transform", "translate(0,0)", "translate(0 0)", 0.5, kShape, false},
        {"opacity", "1", "0", 0.25, "0.75000", true},
        {"opacity", "12.5", "12.5", 0.3, "12.50000", true},
        {"stroke-dashoffset", "-0.000001", "-0.000001", 0, "-0.00000", true},
        {"opacity", "50%", "25%", 0.5, kNumber, false},
        {"opacity", " 1", " 0", 0.5, kNumber, false},
        {"opacity", "50%", "0", 0.5, kShape, false},
        {"opacity", "none", "none", 0.5, kShape, false},
        {"d", "M0 0 A10 10 0 0 1 20 0", "M0 0 A10 10 0 0 1 40 0", 0.5,
         "M0.00000 0.00000 A10.00000 10.00000 0.00000 0 1 30.00000 0.00000", true},
        {"d", "M0 0 A10 10 0 0 1 20 0 10 10 0 1 0 5 5", "M0 0 A10 10 0 0 1 20 0 10 10 0 1 0 5 5", 0,
         "M0.00000 0.00000 A10.00000 10.00000 0.00000 0 1 20.00000 0.00000 10.00000 10.00000 0.00000 1 0 5.00000 5.00000",
         true},
        {"d", "M0 0 A10 10 0 0 1 20 0", "M0 0 A10 10 0 0 0 40 0", 0.5, kArc, false},
        {"d", "M0 0 A10 10 0 01 20 0", "M0 0 A10 10 0 01 40 0", 0.5, kArc, false},
        {"d", "M0 0 X10 10", "M0 0 X20 20", 0.5, kPath, false},
        {"d", "M0 0 L1e400 0", "M0 0 L1 0", 0.5, kFinite, false},
        {"transform", "scale(1e400)", "scale(1)", 0.5, kFinite, false},
    };
    for (const auto& c : cases) {
        auto got = interpolate(c.attribute, c.from, c.to, c.p);
        if (c.ok) {
            // The streamed text is evaluated only when the assertion fails, so error() is read
            // only if there is no value.
            ASSERT_TRUE(got) << c.attribute << " " << c.from << " -> " << got.error();
            EXPECT_EQ(*got, c.expected) << c.attribute << " " << c.from;
        } else {
            ASSERT_FALSE(got) << c.attribute << " " << c.from << " gave " << *got;
            EXPECT_EQ(got.error(), c.expected) << c.attribute << " " << c.from;
        }
    }
}

TEST(Interpolate, GivesTheValuesAndMessagesOfEachKind) { check_interpolate_table(); }

TEST(Interpolate, IsTheSameUnderALocaleWithADecimalComma) {
    locale_t comma = newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
    if (!comma) comma = newlocale(LC_ALL_MASK, "fr_FR.UTF-8", static_cast<locale_t>(nullptr));
    if (!comma) {
        TOVALO_PEER_MISSING() << "no locale with a decimal comma is installed (scripts/install-deps.sh generates "
                                 "de_DE.UTF-8)";
    }
    // Both the thread's locale and the process's are changed, so code that follows either one
    // would print 0,75000 for 0.75000.
    locale_t before = uselocale(comma);
    // Copied into a string because a later setlocale call may overwrite the text behind the
    // returned pointer.
    std::string old = std::setlocale(LC_NUMERIC, nullptr);
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    // A failed ASSERT inside returns only from the helper, so the old locales are still restored.
    check_interpolate_table();
    std::setlocale(LC_NUMERIC, old.c_str());
    // The thread must stop using the comma locale before it is freed.
    uselocale(before);
    freelocale(comma);
}

TEST(Numbers, FindsSignedFractionsAndExponents) {
    // A second dot or a sign starts a new number, a trailing dot belongs to its number, and a lone
    // minus is none. The ranges are half open.
    std::string text = "M-1.5.5e3+2 1. x-";
    std::vector<std::string> found;
    for (auto [b, e] : find_numbers(text)) found.push_back(text.substr(b, e - b));
    EXPECT_EQ(found, (std::vector<std::string>{"-1.5", ".5e3", "+2", "1."}));
    // Overflow comes back as infinity instead of no value, which lets callers report it
    // separately. Leading space, hex and inf, all accepted by strtod, are refused.
    EXPECT_TRUE(std::isinf(*read_decimal("1e400")));
    EXPECT_FALSE(read_decimal(" 1"));
    EXPECT_FALSE(read_decimal("0x10"));
    EXPECT_FALSE(read_decimal("inf"));
}

Scene scene_with(std::vector<Animation> animations, std::string svg = R"(<svg><rect id="r" x="1"/></svg>)") {
    Scene s;
    s.id = "s";
    s.svg = std::move(svg);
    s.duration_ms = 1000;
    s.animations = std::move(animations);
    s.narration = "n";
    return s;
}

TEST(AnimatedSvg, FollowsKeyframesAndEasing) {
    // Before the first keyframe and at the last one the value is copied as written. At 0.4
    // progress is (0.4 - 0.2) / 0.4 = 0.5. The easing belongs to the keyframe that starts a
    // segment, so from 0.6 Hold keeps 1, printed with five decimals because it went through
    // interpolation.
    Animation op{"r", "opacity", {{0.2, "0", Ease::Linear}, {0.6, "1", Ease::Hold}, {1.0, "0.5", Ease::Linear}}};
    auto at = [&](double t) { return *animated_svg(scene_with({op}), t); };
    EXPECT_EQ(at(0.0), R"(<svg><rect id="r" x="1" opacity="0"/></svg>)");
    EXPECT_EQ(at(0.4), R"(<svg><rect id="r" x="1" opacity="0.50000"/></svg>)");
    EXPECT_EQ(at(0.6), R"(<svg><rect id="r" x="1" opacity="1.00000"/></svg>)");
    EXPECT_EQ(at(0.99), R"(<svg><rect id="r" x="1" opacity="1.00000"/></svg>)");
    EXPECT_EQ(at(1.0), R"(<svg><rect id="r" x="1" opacity="0.5"/></svg>)");

    // The curve is 3t² - 2t³: at 0.25 that is 0.1875 - 0.03125 = 0.15625, and at 0.5 it meets the
    // straight line.
    Animation eased{"r", "opacity", {{0, "0", Ease::EaseInOut}, {1, "1", Ease::Linear}}};
    EXPECT_EQ(*animated_svg(scene_with({eased}), 0.25), R"(<svg><rect id="r" x="1" opacity="0.15625"/></svg>)");
    EXPECT_EQ(*animated_svg(scene_with({eased}), 0.5), R"(<svg><rect id="r" x="1" opacity="0.50000"/></svg>)");
}

TEST(AnimatedSvg, RewritesEveryTagWithUniformAttributes) {
    // The animated attribute is dropped from its old place and appended last. Quotes become
    // double, a line break in an attribute becomes a space, and entities, comments, CDATA and text
    // pass through unchanged.
    Animation op{"r", "opacity", {{0, "0.25"}, {1, "1"}}};
    auto svg = animated_svg(scene_with({op}, "<?xml version='1.0'?><!-- c --><svg a='x&amp;&quot;y'>"
                                             "<rect id='r' opacity='1' x='1'/><g b='1\n2'>t &amp; <![CDATA[<]]></g>"
                                             "<circle r=\"1\" id=\"c\"/></svg>"),
                            0);
    ASSERT_TRUE(svg) << svg.error();
    EXPECT_EQ(*svg, "<?xml version='1.0'?><!-- c --><svg a=\"x&amp;&quot;y\">"
                    "<rect id=\"r\" x=\"1\" opacity=\"0.25\"/><g b=\"1 2\">t &amp; <![CDATA[<]]></g>"
                    "<circle r=\"1\" id=\"c\"/></svg>");
}

TEST(AnimatedSvg, ReportsReaderFaults) {
    // The scene has no animations, so these faults show that the SVG is parsed even when nothing
    // has to change.
    for (std::string bad : {"<svg><g></svg>", "<svg a='1' a='2'/>", "<svg a='&bogus;'/>", "<svg>", "<svg a=1/>"}) {
        auto svg = animated_svg(scene_with({}, bad), 0);
        EXPECT_FALSE(svg) << bad;
    }
}

} // namespace
} // namespace tovalo::services::agent_tools::explainer_video::scenes
