/*
 * Reads single facts out of one tool call item held as loose JSON, each through a separate
 * function with no shared state. Lookups pass through a helper that hands back a pointer into the
 * item, so a member of the wrong shape reads as absent. Result and error text is unwrapped,
 * trimmed and bounded, while arguments, titles and names follow rules of their own. Failure and
 * refusal read the same normalised status but are answered separately.
 */
#include "agents/codex/history/timeline/items/thread_items/actions/tool_lifecycle.hpp"

#include "agents/codex/history/string_field.hpp"
#include "chat/timeline/browser_markdown/tool_payload_safety.hpp"
#include "chat/timeline/tool_output/tool_output.hpp"
#include "platform/json/json.hpp"
#include "utils/text/characters.hpp"
#include "utils/text/unicode.hpp"

namespace tovalo::agents::codex::history::timeline::items::thread_items::actions::tool_lifecycle {

namespace tool_payload_safety = chat::timeline::browser_markdown::tool_payload_safety;

namespace {

// Null stands for both a non-object and a missing key, while a member holding JSON null comes back
// as a real pointer. The pointer aims into the caller's object and must not outlive it.
const nlohmann::json* tool_lifecycle_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const std::string* tool_lifecycle_text_member(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* member = tool_lifecycle_member(object, key);
    return member != nullptr && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
}

// "server" wins when both are present; "namespace" is read only when the first lookup gives
// nothing.
std::optional<std::string> tool_lifecycle_namespace(const nlohmann::json& item) {
    if (auto server = string_field(item, "server")) return server;
    return string_field(item, "namespace");
}

// Trimmed, ASCII letters lower-cased.
std::string tool_lifecycle_status(const nlohmann::json& item) {
    const auto status = string_field(item, "status");
    if (!status) return {};
    std::string text(utils::text::trim(*status));
    // Bytes outside A to Z pass through, so multi-byte UTF-8 stays intact: " FAILED " ends as
    // "failed".
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool tool_lifecycle_marks_error(const nlohmann::json& result) {
    // Only a JSON boolean counts; the text "true" or the number 1 does not mark an error.
    const nlohmann::json* flag = tool_lifecycle_member(result, "isError");
    return flag != nullptr && flag->is_boolean() && flag->get<bool>();
}

// Tab and line feed fall in the first range, so a title of two lines is refused as well.
bool tool_lifecycle_hidden_character(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F || c == 0x061C ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

} // namespace

std::optional<std::string> tool_item_value(const nlohmann::json& item, std::span<const std::string_view> keys) {
    for (const std::string_view key : keys) {
        // Preference is settled by usable text, not by presence: a member from which nothing
        // usable is left lets the loop go on to the next key.
        const nlohmann::json* member = tool_lifecycle_member(item, key);
        if (member == nullptr || member->is_null()) continue;
        // A string is taken raw, without its JSON quotes; any other value is serialised, so the
        // container decoder below gets text in both cases.
        const std::string text =
            member->is_string() ? member->get_ref<const std::string&>() : platform::json::dump(*member);
        const std::string decoded = chat::timeline::tool_output::decode_tool_output_container(text);
        if (auto bounded = tool_payload_safety::bounded_text(utils::text::trim(decoded), kToolTextMaxChars)) {
            return bounded;
        }
    }
    return std::nullopt;
}

std::optional<std::string> tool_item_arguments(const nlohmann::json& item) {
    const nlohmann::json* arguments = tool_lifecycle_member(item, "arguments");
    if (arguments == nullptr) return std::nullopt;
    const auto tool = string_field(item, "tool");
    if (tool && tool_payload_safety::is_first_party_tool_name(tool_lifecycle_namespace(item), *tool,
                                                              "create_explainer_video")) {
        // Only the title of this tool's arguments is ever shown.
        const nlohmann::json* title = tool_lifecycle_member(*arguments, "title");
        // The object is built anew, so no other argument can slip through. A missing title, or
        // arguments that are not an object, give {"title":null} instead of falling through to the
        // general rendering.
        nlohmann::json shown = nlohmann::json::object();
        shown["title"] = title != nullptr ? *title : nlohmann::json(nullptr);
        return platform::json::dump(shown);
    }
    if (arguments->is_string()) {
        const std::string_view trimmed = utils::text::trim(arguments->get_ref<const std::string&>());
        if (trimmed.empty()) return std::nullopt;
        return std::string(trimmed);
    }
    std::string pretty = chat::timeline::tool_output::exit_code::render_json_value(*arguments);
    if (pretty.empty()) return std::nullopt;
    return pretty;
}

bool tool_item_has_error(const nlohmann::json& item) {
    // Any value but null counts, even an empty string or false.
    if (const nlohmann::json* error = tool_lifecycle_member(item, "error"); error != nullptr && !error->is_null()) {
        return true;
    }
    // "success" true does not end the check: the status and the result can still report an error.
    if (const nlohmann::json* success = tool_lifecycle_member(item, "success");
        success != nullptr && success->is_boolean() && !success->get<bool>()) {
        return true;
    }
    const std::string status = tool_lifecycle_status(item);
    if (status == "error" || status == "failed") return true;
    const nlohmann::json* result = tool_lifecycle_member(item, "result");
    if (result == nullptr) return false;
    if (result->is_object()) return tool_lifecycle_marks_error(*result);
    // A result may arrive as serialised JSON, so it is parsed to find the flag. Text that does not
    // parse, such as plain prose, counts as no error.
    if (result->is_string()) {
        const auto parsed = platform::json::parse(result->get_ref<const std::string&>());
        return parsed && tool_lifecycle_marks_error(*parsed);
    }
    return false;
}

// Does not exclude tool_item_has_error: a declined item with a non-null "error" satisfies both, so
// the order in which a caller asks matters.
bool tool_item_is_declined(const nlohmann::json& item) {
    const std::string status = tool_lifecycle_status(item);
    return status == "declined" || status == "rejected";
}

std::optional<std::string> tool_item_action_title(const nlohmann::json& item) {
    const std::string* candidate = nullptr;
    if (const nlohmann::json* arguments = tool_lifecycle_member(item, "arguments")) {
        candidate = tool_lifecycle_text_member(*arguments, "title");
    }
    // A title that is not text leads on to the action name. A blank title is text, so it stops
    // here and ends as no title below.
    if (candidate == nullptr) {
        if (const nlohmann::json* context = tool_lifecycle_member(item, "appContext")) {
            candidate = tool_lifecycle_text_member(*context, "actionName");
        }
    }
    if (candidate == nullptr) return std::nullopt;
    const std::string_view title = utils::text::trim(*candidate);
    // Too long means refused, not cut: 96 characters pass, 97 give nothing.
    if (title.empty() || utils::text::char_count(title) > kActionTitleMaxChars) return std::nullopt;
    for (const auto& decoded : utils::text::decode_lossy(title)) {
        if (tool_lifecycle_hidden_character(decoded.cp)) return std::nullopt;
    }
    return std::string(title);
}

std::optional<std::string> tool_item_protocol_name(const nlohmann::json& item) {
    auto tool = string_field(item, "tool");
    if (!tool) tool = string_field(item, "name");
    if (!tool) return std::nullopt;
    std::optional<std::string> tool_namespace;
    // A blank namespace is treated as absent, so the display name is built from the tool alone.
    if (const auto raw = tool_lifecycle_namespace(item); raw && !utils::text::is_blank(*raw)) {
        tool_namespace = std::string(utils::text::trim(*raw));
    }
    return tool_payload_safety::bounded_tool_display_name(tool_namespace, *tool);
}

bool is_user_browser_tool_item(const nlohmann::json& item) {
    // "name" is not consulted here, unlike in tool_item_protocol_name, so an item without "tool"
    // is not matched.
    const auto tool = string_field(item, "tool");
    if (!tool) return false;
    return tool_payload_safety::is_first_party_tool_name(tool_lifecycle_namespace(item), *tool, "use_user_browser");
}

} // namespace tovalo::agents::codex::history::timeline::items::thread_items::actions::tool_lifecycle
