/*
 * Turns the JSON of marks, points and input actions into report lines. The detail function appends
 * to two lists owned by the caller, short facts to one and long element descriptions to the other,
 * in an order fixed by the code and not by the JSON. A field that cannot be read mostly just
 * leaves out its line, while a bad coordinate shows as a question mark.
 */
#include "services/agent_tools/user_browser/results/actions.hpp"

#include "services/agent_tools/user_browser/results/elements.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace tovalo::services::agent_tools::user_browser::results::actions {

namespace {

// The order here is the order of the printed lines, and each key is also the label of its line.
constexpr std::array<std::string_view, 13> kValueKeys = {
    "button", "clickCount", "kind",      "frameId",      "deltaX", "deltaY",     "scrollX",
    "scrollY", "scrollTop", "scrollLeft", "scrollHeight", "key",    "textLength",
};

// Elements in action details are shown whole: they name one element, not a page.
constexpr elements::ElementOptions kDetailElement{std::nullopt, std::nullopt, true};

// 12.5 gives "12", 13.5 gives "14" and -0.4 gives "0".
std::string point_part(const Json& point, std::string_view key) {
    const Json* value = member(point, key);
    if (!value || !value->is_number()) return "?";
    // nearbyint rounds ties to even in the default rounding mode; adding 0.0
    // turns a rounded -0 into 0.
    const double rounded = std::nearbyint(value->get<double>()) + 0.0;
    return fmt::format("{:.0f}", rounded);
}

std::string element_text(const Json& element) {
    // element_line requires a counter to write to; its value is not needed for a single element.
    std::size_t unused = 0;
    return elements::element_line(element, kDetailElement, unused);
}

} // namespace

// The parts are handled separately, so an x of 12.5 with a missing y gives "12,?".
std::string format_point(const Json& point) {
    return fmt::format("{},{}", point_part(point, "x"), point_part(point, "y"));
}

// With 152 marks the result is 150 lines and a last one that counts 2 more. Anything but an array
// gives no lines.
Lines mark_lines(const Json& marks) {
    Lines lines;
    if (!marks.is_array()) return lines;
    for (std::size_t i = 0; i < marks.size() && i < kShownMarks; ++i) {
        const Json& mark = marks[i];
        const std::string name = cut_with_ellipsis(trimmed(mark, "name").value_or(""), kMarkNameChars);
        const std::string line = fmt::format("[ref={}] {} {}", trimmed(mark, "ref").value_or(""),
                                             trimmed(mark, "role").value_or(""), name);
        // An empty role or name leaves blanks at the end of the line, which are cut here: ref e7
        // with role button and no name becomes "- [ref=e7] button".
        lines.push_back(fmt::format("- {}", utils::text::trim_end(line)));
    }
    if (marks.size() > kShownMarks) {
        lines.push_back(
            fmt::format("- and {} more marks; inspect lists every control", marks.size() - kShownMarks));
    }
    return lines;
}

// Both lists are only appended to, so lines the caller has already written stay in front.
void append_action_details(Lines& main, Lines& trailing, const Json& action) {
    if (auto backend = text(action, "backend")) main.push_back(fmt::format("- Backend: {}", *backend));
    if (auto space = text(action, "coordinateSpace")) main.push_back(fmt::format("- Coordinate space: {}", *space));
    if (const Json* point = member(action, "viewportPoint")) {
        main.push_back(fmt::format("- Viewport point: {}", format_point(*point)));
    }
    if (const Json* point = member(action, "documentPoint")) {
        main.push_back(fmt::format("- Document point: {}", format_point(*point)));
    }
    for (auto key : kValueKeys) {
        if (const Json* value = member(action, key)) main.push_back(fmt::format("- {}: {}", key, json_form(*value)));
    }
    // The condition tests whether the flag was given, not its value, so a false flag still gets
    // its line.
    if (auto checked = flag(action, "checked")) main.push_back(fmt::format("- Checked: {}", yes_no(*checked)));
    if (auto changed = flag(action, "changed")) main.push_back(fmt::format("- Changed: {}", yes_no(*changed)));
    if (auto files = unsigned_number(action, "fileCount")) {
        main.push_back(fmt::format("- Files: {}", counted(*files, "file")));
    }
    if (const Json* names = member(action, "fileNames"); names && names->is_array()) {
        std::vector<std::string> texts;
        for (const auto& name : *names) {
            // Names that are not strings are skipped, and if nothing remains the whole line is
            // left out.
            if (name.is_string()) texts.push_back(name.get<std::string>());
        }
        if (auto joined = join(texts, ", "); !joined.empty()) main.push_back(fmt::format("- File names: {}", joined));
    }
    if (auto waited = flag(action, "waited")) main.push_back(fmt::format("- Waited: {}", yes_no(*waited)));
    if (auto elapsed = unsigned_number(action, "elapsedMs")) main.push_back(fmt::format("- Elapsed: {}ms", *elapsed));
    if (const Json* element = member(action, "element")) {
        trailing.push_back(fmt::format("- Element: {}", element_text(*element)));
    }
    // The two ends of a drag are independent, so one may be reported without the other. The frame
    // is part of the point's line and is not shown when the end has no viewport point.
    for (std::string_view label : {"from", "to"}) {
        const Json* end = member(action, label);
        if (!end) continue;
        if (const Json* point = member(*end, "viewportPoint")) {
            std::string frame;
            if (const Json* frame_id = member(*end, "frameId")) frame = fmt::format(" in frameId={}", json_form(*frame_id));
            main.push_back(fmt::format("- Drag {}: viewport point {}{}", label, format_point(*point), frame));
        }
        if (const Json* element = member(*end, "element")) {
            trailing.push_back(fmt::format("- Drag {} element: {}", label, element_text(*element)));
        }
    }
}

} // namespace tovalo::services::agent_tools::user_browser::results::actions
