#include "chat/presentation/content/app_tools/known_tools/browser.hpp"

#include "chat/presentation/content/app_tools/known_tools/text.hpp"
#include "chat/presentation/models/text/text.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <vector>

namespace tovalo::chat::presentation::content::app_tools::known_tools::browser {

namespace {

using text::argument_string;
using text::argument_u64;

std::string quoted(std::string_view verb, std::string_view element) {
    return fmt::format("{} \"{}\"", verb, element);
}

std::string element_title(const std::optional<std::string>& element, std::string_view verb,
                          std::string_view fallback) {
    return element ? quoted(verb, *element) : std::string(fallback);
}

std::optional<std::string> first_string(const nlohmann::json* arguments,
                                        std::initializer_list<std::string_view> keys) {
    for (const auto key : keys) {
        if (auto value = argument_string(arguments, key)) return value;
    }
    return std::nullopt;
}

std::optional<std::string> line(const nlohmann::json* arguments, std::initializer_list<std::string_view> keys) {
    auto value = first_string(arguments, keys);
    if (!value) return std::nullopt;
    return text::bounded_text(*value, text::kLineMaxChars);
}

const nlohmann::json* member(const nlohmann::json* object, std::string_view key) {
    if (object == nullptr || !object->is_object()) return nullptr;
    const auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

std::string drag_title(const nlohmann::json* arguments) {
    const auto source = target_name(arguments);
    const auto* to = member(arguments, "to");
    const auto destination = to != nullptr && to->is_object() ? target_name(to) : std::nullopt;
    if (source && destination) return fmt::format("Drag \"{}\" to \"{}\"", *source, *destination);
    if (source) return quoted("Drag", *source);
    if (destination) return fmt::format("Drag to \"{}\"", *destination);
    return "Drag in browser";
}

std::string navigate_title(const nlohmann::json* arguments) {
    const auto direction = argument_string(arguments, "direction");
    if (direction == "back") return "Go back in browser";
    if (direction == "forward") return "Go forward in browser";
    return "Reload browser page";
}

std::string check_title(const nlohmann::json* arguments) {
    const auto element = browser_action_title(arguments, {"name", "label", "targetText"});
    if (!element) return "Set browser control";
    const auto* checked = member(arguments, "checked");
    const bool unchecking = checked != nullptr && checked->is_boolean() && !checked->get<bool>();
    return quoted(unchecking ? "Uncheck" : "Check", *element);
}

struct TitleAndSubtitle {
    std::string title;
    std::optional<std::string> subtitle;
};

TitleAndSubtitle action_presentation(std::string_view action, const nlohmann::json* arguments) {
    if (action == "open") return {"Open browser page", line(arguments, {"url"})};
    if (action == "drag") return {drag_title(arguments), std::nullopt};
    if (action == "logs") return {"Read browser logs", std::nullopt};
    if (action == "type") {
        return {element_title(browser_action_title(arguments, {"name", "label", "placeholder", "targetText"}),
                              "Type in", "Type in browser"),
                std::nullopt};
    }
    if (action == "wait") {
        return {"Wait for browser", line(arguments, {"waitForText", "text", "waitForUrlIncludes", "urlIncludes"})};
    }
    if (action == "click") return {pointer_title(arguments), std::nullopt};
    if (action == "hover") return {element_title(target_name(arguments), "Hover over", "Hover in browser"), std::nullopt};
    if (action == "press") {
        const auto key = browser_action_title(arguments, {"key"});
        return {key ? fmt::format("Press {}", *key) : std::string("Press browser key"), std::nullopt};
    }
    if (action == "check") return {check_title(arguments), std::nullopt};
    if (action == "close") return {"Close browser tabs", std::nullopt};
    if (action == "status") return {"Check browser status", std::nullopt};
    if (action == "search") return {"Search browser", line(arguments, {"query"})};
    if (action == "select") {
        return {element_title(browser_action_title(arguments, {"optionText", "optionLabel"}), "Select",
                              "Select browser option"),
                line(arguments, {"label", "name"})};
    }
    if (action == "upload") return {"Upload browser files", uploaded_file_names(arguments)};
    if (action == "scroll") return {"Scroll browser page", line(arguments, {"direction"})};
    if (action == "dialog") {
        return {text::argument_flag(arguments, "accept") ? "Accept browser dialog" : "Dismiss browser dialog",
                std::nullopt};
    }
    if (action == "extract") return {"Extract browser page", line(arguments, {"url"})};
    if (action == "emulate") return {emulation_title(arguments), std::nullopt};
    if (action == "inspect") return {"Inspect browser page", std::nullopt};
    if (action == "navigate") return {navigate_title(arguments), std::nullopt};
    if (action == "downloads") {
        return {member(arguments, "id") != nullptr ? "Wait for browser download" : "List browser downloads",
                std::nullopt};
    }
    if (action == "screenshot") return {"Capture browser screenshot", std::nullopt};
    return {"Use browser", std::nullopt};
}

std::optional<std::string> host_of(std::string_view url) {
    if (url.starts_with("https://")) {
        url.remove_prefix(8);
    } else if (url.starts_with("http://")) {
        url.remove_prefix(7);
    } else {
        return std::nullopt;
    }
    url = url.substr(0, url.find_first_of("#/?"));
    if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    url = url.substr(0, url.find(':'));
    while (url.starts_with("www.")) url.remove_prefix(4);
    if (url.empty()) return std::nullopt;
    return std::string(url);
}

} // namespace

std::optional<std::string> target_name(const nlohmann::json* object) {
    return browser_action_title(object, {"name", "label", "targetText", "text", "placeholder"});
}

std::optional<std::string> browser_action_title(const nlohmann::json* arguments,
                                                std::initializer_list<std::string_view> keys) {
    auto value = first_string(arguments, keys);
    if (!value) return std::nullopt;
    return text::bounded_text(*value, text::kNameMaxChars);
}

std::string pointer_title(const nlohmann::json* arguments) {
    const auto element = target_name(arguments);
    if (argument_string(arguments, "button") == "right") {
        return element_title(element, "Right-click", "Right-click in browser");
    }
    if (const auto count = argument_u64(arguments, "clickCount"); count && *count >= 2) {
        return element_title(element, "Double-click", "Double-click in browser");
    }
    return element_title(element, "Click", "Click in browser");
}

std::string emulation_title(const nlohmann::json* arguments) {
    const auto scheme = argument_string(arguments, "colorScheme");
    if (scheme == "dark") return "Emulate dark color scheme";
    if (scheme == "light") return "Emulate light color scheme";
    const auto* viewport = member(arguments, "viewport");
    if (viewport != nullptr) {
        const auto width = argument_u64(viewport, "width");
        const auto height = argument_u64(viewport, "height");
        if (width && height) return fmt::format("Emulate {}×{} viewport", *width, *height);
    }
    if (argument_string(arguments, "reducedMotion") == "reduce") return "Emulate reduced motion";
    return "Reset browser emulation";
}

std::optional<std::string> uploaded_file_names(const nlohmann::json* arguments) {
    const auto* paths = member(arguments, "filePaths");
    if (paths == nullptr || !paths->is_array()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& path : *paths) {
        if (!path.is_string()) continue;
        auto name = models::text::basename(path.get_ref<const std::string&>());
        if (!name.empty()) names.push_back(std::move(name));
    }
    if (names.empty()) return std::nullopt;
    std::string joined;
    for (std::size_t i = 0; i < names.size() && i < 3; ++i) {
        if (i > 0) joined += ", ";
        joined += names[i];
    }
    if (names.size() > 3) joined += fmt::format(" and {} more", names.size() - 3);
    return text::bounded_text(joined, text::kLineMaxChars);
}

AppToolCallPresentation user_browser_presentation(const nlohmann::json* arguments,
                                                  const std::optional<std::string>& sanitized) {
    const auto action = argument_string(arguments, "action");
    auto presentation = action ? action_presentation(*action, arguments) : TitleAndSubtitle{"Use browser", {}};
    return AppToolCallPresentation{
        .title = std::move(presentation.title),
        .subtitle = std::move(presentation.subtitle),
        .body = std::nullopt,
        .arguments = sanitized,
        .has_detail_view = sanitized.has_value(),
        .tool = KnownAppTool::UseUserBrowser,
    };
}

bool is_browser_extract(const nlohmann::json* arguments) {
    return argument_string(arguments, "action") == "extract";
}

std::optional<std::string> browser_page_context(const contracts::CapturedBrowserMarkdown& page) {
    std::optional<std::string> title;
    if (page.title && !utils::text::is_blank(*page.title)) title = std::string(utils::text::trim(*page.title));
    const auto host = host_of(utils::text::trim(page.url));
    std::string context;
    if (title && host) {
        context = fmt::format("{} — {}", *title, *host);
    } else if (title) {
        context = *title;
    } else if (host) {
        context = *host;
    } else {
        return std::nullopt;
    }
    return text::bounded_text(context, text::kLineMaxChars);
}

std::optional<std::string_view> browser_screenshot_path(const std::optional<std::string_view>& output) {
    if (!output) return std::nullopt;
    constexpr std::string_view kPrefix = "- Screenshot file: ";
    std::string_view rest = *output;
    while (true) {
        const auto end = rest.find('\n');
        const auto line = utils::text::trim(rest.substr(0, end));
        if (line.starts_with(kPrefix)) return utils::text::trim(line.substr(kPrefix.size()));
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end + 1);
    }
}

} // namespace tovalo::chat::presentation::content::app_tools::known_tools::browser
