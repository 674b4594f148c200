/*
 * Runs validate over a table of scene lists and compares the first failure it returns, or nullopt
 * for a list it accepts. Helpers build a scene that passes every check, and a row then changes one
 * thing, so the message can come from that change alone. Limits are tested on both sides, at the
 * last accepted value and the first refused one. Some rows break two rules at once to fix the
 * order of the checks, which callers see through the message they get.
 */
#include "services/agent_tools/explainer_video/scenes/validate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::services::agent_tools::explainer_video::scenes {
namespace {

// The texts that several rows share. They are compared in full, so a change of wording in validate
// must be repeated here.
const std::string kCount = "Save 1–12 scenes.";
const std::string kIds = "Each scene needs a different nonempty id.";
const std::string kLength = "Each scene needs 1–60 seconds and 1–8000 bytes of narration.";
const std::string kBudget = "The scene set exceeds the SVG or animation limit.";
const std::string kLoad = "SVG cannot load files, links, or executable content.";
const std::string kUnique = "SVG ids must be unique.";
const std::string kTarget = "Each animation must name one SVG id and a different attribute.";
const std::string kKeyframes = "Each animation needs 2–100 keyframes.";
const std::string kTimes = "Keyframe t must increase within 0–1.";

// Passes every check as it stands. The rect's id "r" is the default target of anim(), so a row
// that replaces the SVG and animates it must supply that id again.
Scene scene(std::string id = "s") {
    Scene s;
    s.id = std::move(id);
    s.svg = R"(<svg width="10" height="10"><rect id="r" width="5" height="5" fill="#ff0000"/></svg>)";
    s.duration_ms = 5000;
    s.narration = "Hello.";
    return s;
}

// The target comes last here so that it can have a default, while Animation itself takes it first.
Animation anim(std::string attribute, std::vector<Keyframe> keyframes, std::string target = "r") {
    return Animation{std::move(target), std::move(attribute), std::move(keyframes)};
}

// An SVG of exactly `bytes` bytes.
std::string svg_of_size(std::size_t bytes) {
    // Head and tail take 9 bytes each, so the size must be at least 18, or the unsigned
    // subtraction wraps. The filler sits in a comment, which keeps the element count at one
    // however large the text is.
    std::string head = "<svg><!--";
    std::string tail = "--></svg>";
    return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

// The root counts as one of the n elements, so the loop starts at 1: n = 3 gives two groups inside
// the svg.
std::string elements(std::size_t n) {
    std::string out = "<svg>";
    for (std::size_t i = 1; i < n; ++i) out += "<g/>";
    return out + "</svg>";
}

// The scenes come from a function, so a row's megabytes of SVG exist just while that row runs. An
// expected nullopt means that the list is accepted.
struct Case {
    std::string name;
    std::function<std::vector<Scene>()> make;
    std::optional<std::string> expected;
};

TEST(Validate, ReturnsTheFirstFailureWithItsText) {
    using V = std::vector<Scene>;
    // Returns a maker that applies one change to a new valid scene. The change is captured by
    // value because the maker runs later, in the loop below.
    auto one = [](std::function<void(Scene&)> change) {
        return [change] {
            Scene s = scene();
            change(s);
            return V{s};
        };
    };
    // The ids s0, s1 and so on differ, so the number of scenes is the one thing under test.
    auto many = [](std::size_t n) {
        return [n] {
            V out;
            for (std::size_t i = 0; i < n; ++i) out.push_back(scene("s" + std::to_string(i)));
            return out;
        };
    };
    // Narration length counts raw bytes, so 8000 letters and a space are one too many, and a
    // no-break space alone counts as blank. Any attribute that starts with "on" is refused, even
    // "one", while "offset" passes. A url(#g) reference may be a whole attribute value, with
    // spaces around it, but not part of a style. The row with 10001 elements puts a script before
    // the 6 bytes of the closing tag, and the count is still what gets reported.
    const std::vector<Case> cases = {
        {"empty list", [] { return V{}; }, kCount},
        {"13 scenes", many(13), kCount},
        {"1 scene", many(1), std::nullopt},
        {"12 scenes", many(12), std::nullopt},
        {"ids differ in case", [] { return V{scene("a"), scene("A")}; }, std::nullopt},
        {"blank id", [] { return V{scene(" ")}; }, std::nullopt},
        {"empty id", [] { return V{scene("")}; }, kIds},
        {"same id", [] { return V{scene("a"), scene("a")}; }, kIds},
        {"999 ms", one([](Scene& s) { s.duration_ms = 999; }), kLength},
        {"60001 ms", one([](Scene& s) { s.duration_ms = 60001; }), kLength},
        {"1000 ms", one([](Scene& s) { s.duration_ms = 1000; }), std::nullopt},
        {"60000 ms", one([](Scene& s) { s.duration_ms = 60000; }), std::nullopt},
        {"blank narration", one([](Scene& s) { s.narration = " \n\t\u00A0"; }), kLength},
        {"8000 bytes", one([](Scene& s) { s.narration = std::string(8000, 'a'); }), std::nullopt},
        {"8001 bytes", one([](Scene& s) { s.narration = std::string(8000, 'a') + " "; }), kLength},
        {"first error wins",
         [] {
             // The list has a bad duration in its first scene and a repeated id in its second. The
             // duration is reported, so a scene is checked for length before the next one's id is
             // looked at.
             Scene a = scene("a");
             a.duration_ms = 1;
             return V{a, scene("a")};
         },
         kLength},
        {"svg of 2 MiB", one([](Scene& s) { s.svg = svg_of_size(kMaxSvgBytes); }), std::nullopt},
        {"svg of 2 MiB + 1", one([](Scene& s) { s.svg = svg_of_size(kMaxSvgBytes + 1); }), kBudget},
        {"8 MiB in all",
         [] {
             // Four SVGs of 2 MiB each reach the total of 8 MiB exactly, which is still allowed.
             V out;
             for (int i = 0; i < 4; ++i) {
                 out.push_back(scene(std::to_string(i)));
                 out.back().svg = svg_of_size(kMaxSvgBytes);
             }
             return out;
         },
         std::nullopt},
        {"past 8 MiB",
         [] {
             // The fifth SVG adds 6 bytes to a full 8 MiB. Each one is within its own limit, so
             // the refusal comes from the total.
             V out;
             for (int i = 0; i < 5; ++i) {
                 out.push_back(scene(std::to_string(i)));
                 out.back().svg = i < 4 ? svg_of_size(kMaxSvgBytes) : "<svg/>";
             }
             return out;
         },
         kBudget},
        {"101 animations", one([](Scene& s) { s.animations.resize(101); }), kBudget},
        {"10000 elements", one([](Scene& s) { s.svg = elements(10'000); }), std::nullopt},
        {"10001 elements", one([](Scene& s) { s.svg = elements(10'000); s.svg.insert(s.svg.size() - 6, "<script/>"); }),
         "SVG has too many elements."},
        {"script", one([](Scene& s) { s.svg = "<svg><script/></svg>"; }),
         "SVG element script is not allowed. Use inline attributes and desktop animations."},
        {"foreignObject", one([](Scene& s) { s.svg = "<svg><foreignObject></foreignObject></svg>"; }),
         "SVG element foreignObject is not allowed. Use inline attributes and desktop animations."},
        {"Script", one([](Scene& s) { s.svg = "<svg><Script/></svg>"; }), std::nullopt},
        {"svg:script", one([](Scene& s) { s.svg = "<svg xmlns:svg='http://www.w3.org/2000/svg'><svg:script/></svg>"; }), std::nullopt},
        {"onload", one([](Scene& s) { s.svg = "<svg onload='x'/>"; }), kLoad},
        {"on", one([](Scene& s) { s.svg = "<svg on='x'/>"; }), kLoad},
        {"one", one([](Scene& s) { s.svg = "<svg one='x'/>"; }), kLoad},
        {"offset", one([](Scene& s) { s.svg = "<svg><stop offset='1'/></svg>"; }), std::nullopt},
        {"href", one([](Scene& s) { s.svg = "<svg><use href='#r'/></svg>"; }), kLoad},
        {"xlink:href", one([](Scene& s) { s.svg = "<svg><use xlink:href='#r'/></svg>"; }), kLoad},
        {"url(#g)", one([](Scene& s) { s.svg = "<svg><rect fill=' url(#g) '/></svg>"; }), std::nullopt},
        {"url(file)", one([](Scene& s) { s.svg = "<svg><rect fill='url(other.svg#g)'/></svg>"; }), kLoad},
        {"style url", one([](Scene& s) { s.svg = "<svg><rect style='fill:url(#g)'/></svg>"; }), kLoad},
        {"doctype", one([](Scene& s) { s.svg = "<!DOCTYPE svg><svg/>"; }), "SVG cannot contain a document type."},
        {"comment, cdata, pi", one([](Scene& s) { s.svg = "<?pi x?><svg><!-- c --><![CDATA[x]]></svg>"; }),
         std::nullopt},
        {"same id twice", one([](Scene& s) { s.svg = "<svg><g id='a'/><g id='a'/></svg>"; }), kUnique},
        {"empty id twice", one([](Scene& s) { s.svg = "<svg><g id=''/><g id=''/></svg>"; }), kUnique},
        {"repeated attribute", one([](Scene& s) { s.svg = "<svg><g x='1' x='2'/></svg>"; }),
         "Attribute x is repeated on <g>."},
        {"ill-formed", one([](Scene& s) { s.svg = "<svg><g></svg>"; }), std::nullopt /* checked below */},
        {"unknown target", one([](Scene& s) { s.animations = {anim("opacity", {{0, "0"}, {1, "1"}}, "nope")}; }),
         kTarget},
        {"same pair twice",
         one([](Scene& s) { s.animations = {anim("opacity", {{0, "0"}, {1, "1"}}), anim("opacity", {{0, "0"}, {1, "1"}})}; }),
         kTarget},
        {"fill and opacity",
         one([](Scene& s) { s.animations = {anim("fill", {{0, "#000000"}, {1, "#ffffff"}}), anim("opacity", {{0, "0"}, {1, "1"}})}; }),
         std::nullopt},
        {"Opacity", one([](Scene& s) { s.animations = {anim("Opacity", {{0, "0"}, {1, "1"}})}; }),
         "The animation attribute is not supported."},
        {"1 keyframe", one([](Scene& s) { s.animations = {anim("opacity", {{0, "0"}})}; }), kKeyframes},
        {"101 keyframes",
         one([](Scene& s) {
             // The times run from 0 to 1.00 in steps of 0.01. They increase and stay in range, so
             // the count of 101 is the one fault.
             std::vector<Keyframe> k;
             for (int i = 0; i < 101; ++i) k.push_back({i / 100.0, "1"});
             s.animations = {anim("opacity", k)};
         }),
         kKeyframes},
        {"100 keyframes",
         one([](Scene& s) {
             // The last time is 0.99, so this row also shows that keyframes need not reach 1.
             std::vector<Keyframe> k;
             for (int i = 0; i < 100; ++i) k.push_back({i / 100.0, "1"});
             s.animations = {anim("opacity", k)};
         }),
         std::nullopt},
        {"times 0 then 0", one([](Scene& s) { s.animations = {anim("opacity", {{0, "0"}, {0, "1"}})}; }), kTimes},
        {"times 0.5 then 1", one([](Scene& s) { s.animations = {anim("opacity", {{0.5, "0"}, {1, "1"}})}; }),
         std::nullopt},
        {"t above 1", one([](Scene& s) { s.animations = {anim("opacity", {{0, "0"}, {1.5, "1"}})}; }), kTimes},
        {"opacity 1.5", one([](Scene& s) { s.animations = {anim("opacity", {{0, "0"}, {1, "1.5"}})}; }),
         "Opacity must be within 0–1."},
        {"colour message", one([](Scene& s) { s.animations = {anim("fill", {{0, "red"}, {1, "#000000"}})}; }),
         "Animated colors must use #RRGGBB."},
        {"undrawable at a keyframe",
         one([](Scene& s) { s.animations = {anim("d", {{0, "M0 0"}, {1, "M1 1"}})}; s.svg = "<svg><path id='r' d='M0 0'/></svg>"; }),
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = validate(c.make());
        // The message for broken XML is not compared, so the row's expected value is ignored and
        // any failure passes.
        if (c.name == "ill-formed") {
            EXPECT_TRUE(got.has_value()) << c.name;
            continue;
        }
        // Compares two optionals: an accepted list matches nullopt, and a refused one must match
        // the text exactly.
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(Validate, RefusesWhatTheRendererCannotParse) {
    Scene s = scene();
    // The byte 0xFF cannot occur in UTF-8, so the text fails before any element is looked at.
    s.svg = "<svg>\xff</svg>";
    auto got = validate({s});
    ASSERT_TRUE(got);
    // The same prefix that render_svg gives. What follows it comes from the parser and is left
    // open.
    EXPECT_TRUE(got->starts_with("The SVG cannot be drawn: ")) << *got;
}

} // namespace
} // namespace tovalo::services::agent_tools::explainer_video::scenes
