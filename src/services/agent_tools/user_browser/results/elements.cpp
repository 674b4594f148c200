#include "services/agent_tools/user_browser/results/elements.hpp"

#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

namespace tovalo::services::agent_tools::user_browser::results::elements {

namespace {

constexpr std::array<std::string_view, 16> kAttributeKeys = {
    "selector", "inputType", "disabled",          "visible",     "checked", "expanded", "selected", "pressed",
    "required", "readOnly",  "invalid",           "validationMessage",       "placeholder", "accept", "multiple",
    "rect",
};

} // namespace

std::string cut_text(std::string_view text, std::optional<std::size_t> limit, std::size_t& shortened) {
    if (!limit || first_chars(text, *limit).size() == text.size()) return std::string(text);
    ++shortened;
    return cut_with_ellipsis(text, *limit);
}

std::string element_line(const Json& element, const ElementOptions& options, std::size_t& shortened) {
    const auto role = text(element, "role").value_or("");
    const auto tag = text(element, "tagName").value_or("element");
    std::string_view name;
    if (auto label = text(element, "label"); label && !label->empty()) {
        name = *label;
    } else if (auto inner = text(element, "text")) {
        name = *inner;
    }
    const std::string shown_name = cut_text(name, options.max_text_chars, shortened);
    std::string ref;
    if (auto r = text(element, "ref")) ref = fmt::format("[ref={}] ", *r);

    std::string line(utils::text::trim(fmt::format("{}{} <{}> {}", ref, role, tag, shown_name)));
    for (std::string_view key : kAttributeKeys) {
        if (key == "rect" && !options.show_rect) continue;
        const Json* value = member(element, key);
        if (!value || value->is_null()) continue;
        if (value->is_string()) {
            const auto& s = value->get_ref<const std::string&>();
            if (s.empty()) continue;
            const std::string shown = key == "selector" ? s : cut_text(s, options.max_text_chars, shortened);
            line += fmt::format(" | {}={}", key, json_string(shown));
        } else {
            line += fmt::format(" | {}={}", key, json_form(*value));
        }
    }
    return line;
}

void push_group(std::vector<ControlGroup>& groups, const Json& value, std::string title) {
    if (const Json* list = non_empty_array(value, "interactiveElements")) {
        groups.push_back(ControlGroup{std::move(title), list});
    }
}

} // namespace tovalo::services::agent_tools::user_browser::results::elements
