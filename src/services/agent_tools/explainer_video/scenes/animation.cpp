/*
 * Computes the SVG text of a scene at a given point of its playing time. animated_svg first works
 * out the current value of each animation from its keyframes, grouped by target id, then streams
 * the scene's XML through a reader and rewrites the tags whose id has values. Between two
 * keyframes, interpolate finds the numbers in both texts, requires the text around them to match,
 * and blends them pairwise; colours take a separate path. Errors are returned as display text, and
 * the first one ends the work.
 */
#include "services/agent_tools/explainer_video/scenes/animation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace tovalo::services::agent_tools::explainer_video::scenes {

namespace {

// False beyond the end of the text, so the scanning loops need no bounds check of their own.
bool digit(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// The length of a number starting exactly at `i`, 0 when none does.
std::size_t number_at(std::string_view s, std::size_t i) {
    std::size_t j = i;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    std::size_t k = j;
    while (digit(s, k)) ++k;
    std::size_t end = 0;
    // Takes "1.5" and ".5" alike. Since a second point ends the number, "1.5.5" reads as 1.5 and
    // .5, as SVG path data allows.
    if (k < s.size() && s[k] == '.' && digit(s, k + 1)) {
        k += 1;
        while (digit(s, k)) ++k;
        end = k;
    } else {
        k = j;
        if (!digit(s, k)) return 0;
        while (digit(s, k)) ++k;
        if (k < s.size() && s[k] == '.') {
            ++k;
            while (digit(s, k)) ++k;
        }
        end = k;
    }
    // An e belongs to the number only when digits follow: "1e-3" is one number, while "2em" is 2
    // followed by text.
    if (end < s.size() && (s[end] == 'e' || s[end] == 'E')) {
        std::size_t m = end + 1;
        if (m < s.size() && (s[m] == '+' || s[m] == '-')) ++m;
        if (digit(s, m)) {
            while (digit(s, m)) ++m;
            end = m;
        }
    }
    return end - i;
}

// Pins the decimal separator to a point whatever locale the process uses; created once and kept
// for the life of the process.
locale_t c_locale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

std::string format_fixed5(double v) { return fmt::format("{:.5f}", v); }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_hex_colour(std::string_view v) {
    return v.size() == 7 && v[0] == '#' && std::all_of(v.begin() + 1, v.end(), [](char c) { return hex_value(c) >= 0; });
}

// Blends each channel on its own: #000000 to #ff8000 at 0.5 gives #804000, with 127.5 rounded up
// to 128. The clamp keeps a channel within two hex digits.
TextResult<std::string> interpolate_colour(std::string_view from, std::string_view to, double p) {
    if (!is_hex_colour(from) || !is_hex_colour(to)) return std::unexpected(std::string("Animated colors must use #RRGGBB."));
    std::string out = "#";
    for (int ch = 0; ch < 3; ++ch) {
        auto pos = static_cast<std::size_t>(1 + ch * 2);
        double a = hex_value(from[pos]) * 16 + hex_value(from[pos + 1]);
        double b = hex_value(to[pos]) * 16 + hex_value(to[pos + 1]);
        double c = std::clamp(std::round(a + (b - a) * p), 0.0, 255.0);
        out += fmt::format("{:02x}", static_cast<int>(c));
    }
    return out;
}

// Reduces a value to its text without the numbers, so "translate(10 20)" becomes "translate(# #)"
// and two values can be compared for structure.
std::string shape_of(std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& numbers) {
    std::string out;
    std::size_t at = 0;
    for (auto [b, e] : numbers) {
        out.append(text.substr(at, b - at));
        out += '#';
        at = e;
    }
    out.append(text.substr(at));
    return out;
}

constexpr std::string_view kPathCommands = "MmLlHhVvCcSsQqTtAaZz";

// Which numbers of path data are arc flags (positions 3 and 4 of each
// seven-number arc segment).
TextResult<std::vector<bool>> arc_flags(std::string_view d, const std::vector<std::pair<std::size_t, std::size_t>>& numbers) {
    std::vector<bool> flags;
    char command = 0;
    std::size_t count = 0;
    std::size_t at = 0;
    for (auto [b, e] : numbers) {
        // Walks the text between two numbers, where only separators and command letters may stand;
        // a letter restarts the count.
        for (std::size_t i = at; i < b; ++i) {
            char c = d[i];
            if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == ',') continue;
            if (kPathCommands.find(c) != std::string_view::npos) {
                command = c;
                count = 0;
                continue;
            }
            return std::unexpected(std::string("Animated path data must use SVG path commands and finite numbers."));
        }
        // The remainder handles several arcs after one letter. In "A 5 5 0 0 1 10 20" the numbers
        // at positions 3 and 4, here 0 and 1, are the flags.
        flags.push_back((command == 'A' || command == 'a') && (count % 7 == 3 || count % 7 == 4));
        ++count;
        at = e;
    }
    return flags;
}

} // namespace

// Returns half-open ranges in ascending order without overlap, which shape_of and interpolate rely
// on to copy the text in between.
std::vector<std::pair<std::size_t, std::size_t>> find_numbers(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t len = number_at(text, i);
        if (len == 0) {
            ++i;
            continue;
        }
        out.emplace_back(i, i + len);
        i += len;
    }
    return out;
}

std::optional<double> read_decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // Only the characters of a decimal number: strtod would also take blanks,
    // hexadecimal, "inf" and "nan".
    for (char c : text) {
        bool ok = (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E';
        if (!ok) return std::nullopt;
    }
    std::string copy(text);
    char* end = nullptr;
    errno = 0;
    // A value too large for a double, such as 1e999, comes back as infinity; interpolate refuses
    // it.
    double v = strtod_l(copy.c_str(), &end, c_locale());
    // The whole text must be one number, so "1-2" and "1e" are refused.
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return v;
}

TextResult<std::string> interpolate(std::string_view attribute, std::string_view from, std::string_view to,
                                    double progress) {
    // Colours go first because hex digits would pass for numbers: "#1e2030" contains what looks
    // like an exponent.
    if (attribute == "fill" || attribute == "stroke" || attribute == "color") {
        return interpolate_colour(from, to, progress);
    }
    const std::string shape_message = "Animated values must have the same numeric or SVG command shape.";
    auto a_numbers = find_numbers(from);
    auto b_numbers = find_numbers(to);
    if (a_numbers.empty() || a_numbers.size() != b_numbers.size()) return std::unexpected(shape_message);
    // With equal shapes, the text around the numbers can be taken from the first value alone.
    if (shape_of(from, a_numbers) != shape_of(to, b_numbers)) return std::unexpected(shape_message);

    std::vector<bool> flags(a_numbers.size(), false);
    if (attribute == "opacity" || attribute == "stroke-dashoffset") {
        // One number is not enough: "50%" contains one, but read_decimal rejects the text as a
        // whole.
        if (a_numbers.size() != 1 || !read_decimal(from) || !read_decimal(to)) {
            return std::unexpected(std::string("Opacity and stroke-dashoffset must be numbers."));
        }
    } else if (attribute == "d") {
        auto found = arc_flags(from, a_numbers);
        if (!found) return std::unexpected(std::move(found).error());
        flags = std::move(*found);
        for (std::size_t i = 0; i < flags.size(); ++i) {
            if (!flags[i]) continue;
            auto a = from.substr(a_numbers[i].first, a_numbers[i].second - a_numbers[i].first);
            auto b = to.substr(b_numbers[i].first, b_numbers[i].second - b_numbers[i].first);
            // A flag has no meaningful value between 0 and 1, so both ends must agree. The
            // comparison is on text, so "1.0" is refused too.
            if ((a != "0" && a != "1") || a != b) {
                return std::unexpected(
                    std::string("Animated path arc flags must be 0 or 1 and stay unchanged across keyframes."));
            }
        }
    }

    std::string out;
    std::size_t at = 0;
    for (std::size_t i = 0; i < a_numbers.size(); ++i) {
        auto [ab, ae] = a_numbers[i];
        auto [bb, be] = b_numbers[i];
        auto a_text = from.substr(ab, ae - ab);
        auto a = read_decimal(a_text);
        auto b = read_decimal(to.substr(bb, be - bb));
        if (!a || !b) return std::unexpected(fmt::format("invalid float literal `{}`", a ? to.substr(bb, be - bb) : a_text));
        if (!std::isfinite(*a) || !std::isfinite(*b)) return std::unexpected(std::string("Animation values must be finite."));
        out.append(from.substr(at, ab - at));
        // Flags are copied as written, since "1.00000" is no valid flag. Other numbers are
        // blended: "M0 0" to "M10 20" at 0.25 gives "M2.50000 5.00000".
        if (flags[i]) out.append(a_text);
        else out += format_fixed5(*a + (*b - *a) * progress);
        at = ae;
    }
    out.append(from.substr(at));
    return out;
}

// Rebuilds the tag: attributes without an animation keep their order, and the animated ones are
// appended after them. The old value is left out because XML forbids repeating an attribute; one
// the tag lacked is simply added.
TextResult<std::string> replace_attributes(const XmlEvent& tag, const AnimatedAttributes& animated) {
    auto attributes = read_attributes(tag);
    if (!attributes) return std::unexpected(std::move(attributes).error());
    const std::vector<std::pair<std::string, std::string>>* list = nullptr;
    if (!animated.empty()) {
        auto id = std::find_if(attributes->begin(), attributes->end(), [](const XmlAttribute& a) { return a.name == "id"; });
        if (id != attributes->end()) {
            auto found = animated.find(id->value);
            if (found != animated.end()) list = &found->second;
        }
    }
    std::string out = "<";
    out.append(tag.name);
    for (const auto& a : *attributes) {
        bool replaced = list && std::any_of(list->begin(), list->end(), [&](const auto& pair) { return pair.first == a.name; });
        if (!replaced) write_attribute(out, a.name, a.value);
    }
    if (list) {
        for (const auto& [name, value] : *list) write_attribute(out, name, value);
    }
    out += tag.kind == XmlEventKind::Empty ? "/>" : ">";
    return out;
}

TextResult<std::string> animated_svg(const Scene& scene, double time) {
    AnimatedAttributes animated;
    for (const auto& animation : scene.animations) {
        const auto& k = animation.keyframes;
        if (k.empty()) return std::unexpected(std::string("Animation time has no keyframe interval."));
        std::string value;
        // Outside the keyframes the nearest value holds, copied unchanged. This also covers an
        // animation with a single keyframe.
        if (k.front().t >= time) {
            value = k.front().value;
        } else if (time >= k.back().t) {
            value = k.back().value;
        } else {
            std::size_t j = 0;
            bool found = false;
            for (; j + 1 < k.size(); ++j) {
                // The interval includes its start but not its end, so the divisor below is
                // positive even when two keyframes share a time.
                if (k[j].t <= time && time < k[j + 1].t) {
                    found = true;
                    break;
                }
            }
            if (!found) return std::unexpected(std::string("Animation time has no keyframe interval."));
            double r = (time - k[j].t) / (k[j + 1].t - k[j].t);
            // Ease-in-out is slow at both ends: r = 0.25 gives 0.15625, and 0.5 stays 0.5. The
            // remaining case holds the left value until the next keyframe, yet still passes
            // through interpolate, so both values must match in shape.
            double eased = k[j].ease == Ease::Linear ? r : k[j].ease == Ease::EaseInOut ? r * r * (3 - 2 * r) : 0.0;
            auto v = interpolate(animation.attribute, k[j].value, k[j + 1].value, eased);
            if (!v) return v;
            value = std::move(*v);
        }
        animated[animation.target].emplace_back(animation.attribute, std::move(value));
    }

    std::string out;
    out.reserve(scene.svg.size() + 64);
    XmlReader reader(scene.svg);
    while (true) {
        auto event = reader.next();
        if (!event) return std::unexpected(std::move(event).error());
        if (event->kind == XmlEventKind::Eof) break;
        if (event->kind == XmlEventKind::Start || event->kind == XmlEventKind::Empty) {
            auto tag = replace_attributes(*event, animated);
            if (!tag) return tag;
            out += *tag;
        } else {
            // Everything except opening and empty tags is copied as it stands.
            out.append(event->raw);
        }
    }
    return out;
}

} // namespace tovalo::services::agent_tools::explainer_video::scenes
