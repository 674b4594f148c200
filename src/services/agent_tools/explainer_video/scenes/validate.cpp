/*
 * Decides whether a scene list is accepted and returns the first problem as a sentence. For each
 * scene the plain limits come first, then a pass over the SVG's markup that collects its ids, then
 * the animations, which are checked against those ids, and last a parse of the SVG at time 0 and
 * at each keyframe time. The order matters: the animation check needs the ids from the scan, and
 * parsing costs the most, so it runs only on a scene that passed the rest.
 */
#include "services/agent_tools/explainer_video/scenes/validate.hpp"

#include "services/agent_tools/explainer_video/scenes/animation.hpp"
#include "services/agent_tools/explainer_video/scenes/render.hpp"
#include "services/agent_tools/explainer_video/scenes/xml.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <set>
#include <string_view>
#include <utility>

namespace tovalo::services::agent_tools::explainer_video::scenes {

namespace {

constexpr std::array<std::string_view, 8> kForbiddenElements{
    "a", "set", "image", "style", "script", "animate", "foreignObject", "animateTransform"};
// Compared exactly, so an attribute outside this list is refused even when SVG itself would allow
// it to change.
constexpr std::array<std::string_view, 7> kAnimatable{"d",       "fill",      "color",            "stroke",
                                                      "opacity", "transform", "stroke-dashoffset"};
constexpr std::size_t kMaxElements = 10'000;
constexpr std::size_t kMaxAnimations = 100;

// Unicode white space as UTF-8 sequences beyond ASCII.
bool has_non_space(std::string_view text) {
    static constexpr std::array<std::string_view, 19> kWide{
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
        "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    // Steps over blanks from the left and stops at the first byte that begins none. A narration of
    // one no-break space (C2 A0) moves the index from 0 to 2 and ends the loop with false, and an
    // empty text gives false at once.
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        // The range from tab to carriage return also takes in line feed, vertical tab and form
        // feed.
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            ++i;
            continue;
        }
        bool wide = false;
        for (auto w : kWide) {
            if (text.substr(i).starts_with(w)) {
                i += w.size();
                wide = true;
                break;
            }
        }
        if (!wide) return true;
    }
    return false;
}

// Removes ASCII blanks only and returns a view into the same text, so the result lives no longer
// than its argument.
std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& names) {
    for (auto n : names) {
        if (n == value) return true;
    }
    return false;
}

// Walks the markup once and adds each id it meets to `ids`. Nothing returned means the end was
// reached; after a failure the set holds only the ids seen so far.
std::optional<std::string> scan_svg(std::string_view svg, std::set<std::string>& ids) {
    XmlReader reader(svg);
    std::size_t elements = 0;
    while (true) {
        auto event = reader.next();
        if (!event) return std::move(event).error();
        switch (event->kind) {
        case XmlEventKind::Eof: return std::nullopt;
        case XmlEventKind::DocType: return std::string("SVG cannot contain a document type.");
        case XmlEventKind::Start:
        case XmlEventKind::Empty: {
            // Counted before the test, so element 10,000 still passes and the next one is refused.
            // An empty-element tag counts like a start tag.
            if (++elements > kMaxElements) return std::string("SVG has too many elements.");
            if (one_of(event->name, kForbiddenElements)) {
                return fmt::format("SVG element {} is not allowed. Use inline attributes and desktop animations.",
                                   event->name);
            }
            auto attributes = read_attributes(*event);
            if (!attributes) return std::move(attributes).error();
            for (const auto& a : *attributes) {
                std::string_view name = a.name;
                bool handler = name.size() >= 2 && name.starts_with("on");
                // Matching the end of the name covers both `href` and `xlink:href`. The value
                // plays no part, so a reference within the document such as `#shape` is refused
                // too.
                bool link = name.size() >= 4 && name.ends_with("href");
                bool outside_url =
                    a.value.find("url(") != std::string::npos && !trim(a.value).starts_with("url(#");
                if (handler || link || outside_url) return std::string("SVG cannot load files, links, or executable content.");
                // insert reports false for an id already present. Animations find their element by
                // id, so a duplicate would leave the target ambiguous.
                if (name == "id" && !ids.insert(a.value).second) return std::string("SVG ids must be unique.");
            }
            break;
        }
        default: break;
        }
    }
}

std::optional<std::string> check_animations(const Scene& scene, const std::set<std::string>& ids) {
    std::set<std::pair<std::string, std::string>> pairs;
    for (const auto& animation : scene.animations) {
        // The id is tested first, so only pairs with a known target are recorded. One element may
        // have both `fill` and `opacity` animated, but a second animation of its `fill` is
        // refused.
        if (!ids.contains(animation.target) || !pairs.emplace(animation.target, animation.attribute).second) {
            return std::string("Each animation must name one SVG id and a different attribute.");
        }
        if (!one_of(animation.attribute, kAnimatable)) return std::string("The animation attribute is not supported.");
        if (animation.keyframes.size() < 2 || animation.keyframes.size() > 100) {
            return std::string("Each animation needs 2–100 keyframes.");
        }
        // Starts below the range so that a first keyframe at 0 counts as an increase. Times 0,
        // 0.5, 0.5 fail at the third, since equal times are not an increase. The first need not be
        // 0, nor the last 1.
        double previous = -1;
        const auto& first = animation.keyframes.front();
        for (const auto& k : animation.keyframes) {
            if (!std::isfinite(k.t) || !(k.t > previous) || k.t < 0 || k.t > 1) {
                return std::string("Keyframe t must increase within 0–1.");
            }
            // Only success matters here; the halfway value is discarded. Each keyframe is tried
            // against the first one, including the first against itself, so a value that
            // interpolate refuses is reported before any drawing.
            auto mid = interpolate(animation.attribute, first.value, k.value, 0.5);
            if (!mid) return std::move(mid).error();
            if (animation.attribute == "opacity") {
                // A value with a unit, such as `50%`, is not a decimal and fails. Overflow reads
                // as infinity and fails the upper bound.
                auto v = read_decimal(k.value);
                if (!v || !(*v >= 0 && *v <= 1)) return std::string("Opacity must be within 0–1.");
            }
            previous = k.t;
        }
    }
    return std::nullopt;
}

// Builds the SVG as it stands at this time and parses it, without rendering any pixels. This
// catches animated values that leave a document librsvg cannot read.
std::optional<std::string> check_drawable_at(const Scene& scene, double time) {
    auto svg = animated_svg(scene, time);
    if (!svg) return std::move(svg).error();
    auto tree = parse_tree(*svg);
    if (!tree) return std::move(tree).error();
    return std::nullopt;
}

} // namespace

std::optional<std::string> validate(const std::vector<Scene>& scenes) {
    if (scenes.empty() || scenes.size() > 12) return std::string("Save 1–12 scenes.");
    std::set<std::string> scene_ids;
    std::size_t total_svg = 0;
    for (const auto& scene : scenes) {
        if (scene.id.empty() || !scene_ids.insert(scene.id).second) {
            return std::string("Each scene needs a different nonempty id.");
        }
        // Both ends of the duration are allowed, 1000 and 60000 ms. Narration is measured in
        // bytes, so a letter outside ASCII uses up more than one, and blanks alone do not count as
        // narration.
        if (scene.duration_ms < 1000 || scene.duration_ms > 60000 || !has_non_space(scene.narration) ||
            scene.narration.size() > 8000) {
            return std::string("Each scene needs 1–60 seconds and 1–8000 bytes of narration.");
        }
        // Runs across all scenes while the other two limits apply to each one. Four scenes of
        // exactly 2 MiB reach the 8 MiB total and pass; any further SVG byte fails.
        total_svg += scene.svg.size();
        if (scene.svg.size() > kMaxSvgBytes || total_svg > kMaxSceneSetSvgBytes ||
            scene.animations.size() > kMaxAnimations) {
            return std::string("The scene set exceeds the SVG or animation limit.");
        }
        // Created anew for each scene, so ids must be unique within one SVG but may recur in
        // another.
        std::set<std::string> ids;
        if (auto failure = scan_svg(scene.svg, ids)) return failure;
        if (auto failure = check_animations(scene, ids)) return failure;
        // Time 0 is checked apart from the keyframes because a scene may have no animations, or
        // none that starts at 0. Two animations with three keyframes each lead to 1 + 6 = 7
        // parses.
        if (auto failure = check_drawable_at(scene, 0.0)) return failure;
        for (const auto& animation : scene.animations) {
            for (const auto& k : animation.keyframes) {
                if (auto failure = check_drawable_at(scene, k.t)) return failure;
            }
        }
    }
    return std::nullopt;
}

} // namespace tovalo::services::agent_tools::explainer_video::scenes
