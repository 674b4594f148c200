/*
 * Picks the page capture out of a tool result and copies it into a timeline record. The capture is
 * located first, then Markdown and URL are trimmed and bounded, and either one failing ends the
 * call with none. The helpers return pointers into the caller's JSON, so nothing is copied until a
 * text is bounded.
 */
#include "chat/timeline/browser_markdown/captured_browser_markdown.hpp"

#include "chat/timeline/browser_markdown/tool_payload_safety.hpp"
#include "platform/json/json.hpp"
#include "utils/text/unicode.hpp"

namespace tovalo::chat::timeline::browser_markdown {

using platform::json::Json;

namespace {

const Json* capture_object(const Json& value) {
    if (!value.is_object()) return nullptr;
    // A null member at the top counts as absent and the search moves on to "result". Any other
    // value, even a string, ends the search here.
    if (const auto top = value.find("capturedBrowserMarkdown"); top != value.end() && !top->is_null()) return &*top;
    const auto result = value.find("result");
    if (result == value.end() || !result->is_object()) return nullptr;
    const auto nested = result->find("capturedBrowserMarkdown");
    return nested == result->end() || nested->is_null() ? nullptr : &*nested;
}

const std::string* string_member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string> bounded_member(const Json& object, const char* key, std::size_t max_chars) {
    const std::string* text = string_member(object, key);
    if (!text) return std::nullopt;
    return tool_payload_safety::bounded_text(utils::text::trim(*text), max_chars);
}

} // namespace

std::optional<contracts::CapturedBrowserMarkdown> captured_browser_markdown_from_value(const Json& value,
                                                                                       std::int64_t captured_at) {
    const Json* capture = capture_object(value);
    // The member found may be of any JSON type; only an object can hold the texts.
    if (!capture || !capture->is_object()) return std::nullopt;
    auto markdown = bounded_member(*capture, "markdown", kCapturedMarkdownMaxChars);
    if (!markdown) return std::nullopt;
    auto url = bounded_member(*capture, "url", kCapturedUrlMaxChars);
    if (!url) return std::nullopt;
    std::optional<std::string> title;
    // A missing, non-string or blank title leaves the field empty and does not reject the capture.
    if (const std::string* raw = string_member(*capture, "title")) title = tool_payload_safety::bounded_browser_title(*raw);
    return contracts::CapturedBrowserMarkdown{std::move(*markdown), std::move(*url), std::move(title), captured_at};
}

} // namespace tovalo::chat::timeline::browser_markdown
