/*
 * Reads the JSON arguments of a tool call and derives from them the text shown for the call.
 * Parsing splits off the two command members and keeps the rest as one JSON object; both public
 * formatters go through that same parse, try "cmd" before "command", and unwrap shell invocations
 * through command_text. They differ in what follows when no command is found: the detail formatter
 * goes on to typed characters and JSON, the command extractor to its fallback text.
 */
#include "chat/presentation/timeline/tools/detail.hpp"

#include "chat/presentation/models/text/text.hpp"
#include "chat/timeline/shell_command_text/shell_command_text.hpp"
#include "platform/json/json.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

namespace tovalo::chat::presentation::timeline::tools::detail {

namespace {

using models::blocks::ChatPresentationDetailFormat;
using platform::json::Json;

// Null reads the same as an absent member. An empty list is accepted here and becomes none later
// in command_text, while a mixed list such as ["ls", 3] is an error that makes the whole arguments
// object unreadable.
Result<std::optional<ToolCommandValue>> read_command_value(const Json& value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_string()) return ToolCommandValue(value.get<std::string>());
    if (value.is_array()) {
        std::vector<std::string> words;
        words.reserve(value.size());
        bool all_strings = true;
        for (const auto& element : value) {
            if (!element.is_string()) {
                all_strings = false;
                break;
            }
            words.push_back(element.get<std::string>());
        }
        if (all_strings) return ToolCommandValue(std::move(words));
    }
    return Err(AppError::json_error("data did not match any variant of untagged enum ToolCommandValue"));
}

// The arguments of a text that, trimmed, begins with "{"; none otherwise or
// when it does not read.
std::optional<ToolCallArguments> arguments_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string_view trimmed = utils::text::trim(*text);
    if (!trimmed.starts_with('{')) return std::nullopt;
    auto arguments = read_tool_call_arguments(trimmed);
    // The parse error is dropped here: callers treat text that does not read like text that is no
    // object at all.
    if (!arguments) return std::nullopt;
    return std::move(*arguments);
}

std::optional<std::string> command_of(const std::optional<ToolCommandValue>& value) {
    if (!value) return std::nullopt;
    auto command = command_text(*value);
    if (!command) return std::nullopt;
    return models::text::non_empty(*command);
}

} // namespace

Result<ToolCallArguments> read_tool_call_arguments(std::string_view text) {
    Json value = TRY(platform::json::parse(text));
    if (!value.is_object()) return Err(platform::json::invalid_type(value, "struct ToolCallArguments"));
    ToolCallArguments arguments;
    // Created even when nothing goes into it, which keeps the pointer non-null for
    // format_tool_call_detail, which dereferences it unchecked. It is filled while still mutable
    // and then stored as a pointer to const, so copies of the arguments share one unchanging
    // object.
    auto other = std::make_shared<Json>(Json::object());
    for (auto& [key, member] : value.items()) {
        if (key == "cmd") arguments.cmd = TRY(read_command_value(member));
        else if (key == "command") arguments.command = TRY(read_command_value(member));
        else (*other)[key] = std::move(member);
    }
    arguments.other = std::move(other);
    return arguments;
}

std::optional<std::uint8_t> input_mode(const contracts::ChatTimelineTool& tool) {
    using contracts::ChatToolCategory;
    // A tool without a category is treated like one of an unrelated category.
    if (!tool.category) return std::nullopt;
    switch (*tool.category) {
    case ChatToolCategory::Command: return 0;
    case ChatToolCategory::Category1: return 1;
    case ChatToolCategory::Category2: return 2;
    default: return std::nullopt;
    }
}

std::optional<std::string> command_text(const ToolCommandValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        const std::string_view trimmed = utils::text::trim(*text);
        if (auto wrapped = chat::timeline::shell_command_text::logical_shell_command_from_text(trimmed)) return wrapped;
        return models::text::non_empty(trimmed);
    }
    std::vector<std::string> words;
    for (const auto& element : std::get<std::vector<std::string>>(value)) {
        const std::string_view trimmed = utils::text::trim(element);
        // Blank words are dropped before the shell lookup, so the index it returns refers to this
        // filtered list and not to the original value.
        if (!trimmed.empty()) words.emplace_back(trimmed);
    }
    if (const auto index = chat::timeline::shell_command_text::shell_command_index(words)) return words[*index];
    if (words.empty()) return std::nullopt;
    // Plain joining for display, without quoting: {"git", " ", "status"} becomes "git status" when
    // it is not taken for a shell invocation.
    return fmt::format("{}", fmt::join(words, " "));
}

std::optional<ToolCallDetail> format_tool_call_detail(const std::optional<contracts::ChatTimelineTool>& tool,
                                                      const std::optional<std::string>& arguments) {
    if (!arguments) return std::nullopt;
    const std::optional<std::uint8_t> mode = tool ? input_mode(*tool) : std::nullopt;
    auto parsed = arguments_of(arguments);
    if (!parsed) {
        // An empty mode also differs from 0, so unreadable arguments are shown as they are only
        // for a command tool; with no tool or another category there is no detail.
        if (mode != 0) return std::nullopt;
        return ToolCallDetail{std::string(utils::text::trim(*arguments)), std::nullopt, ChatPresentationDetailFormat::Shell};
    }
    // A blank "cmd" does not end the search; "command" is still tried after it.
    for (const auto* value : {&parsed->cmd, &parsed->command}) {
        if (auto command = command_of(*value)) return ToolCallDetail{std::move(*command), std::nullopt, ChatPresentationDetailFormat::Shell};
    }
    const Json& other = *parsed->other;
    // Only the two terminal input modes treat "chars" as typed text. For other tools it stays an
    // ordinary member and appears in the JSON below.
    if (mode == 1 || mode == 2) {
        const auto chars = other.find("chars");
        if (chars != other.end() && chars->is_string()) {
            if (auto typed = models::text::non_empty(chars->get_ref<const std::string&>())) {
                return ToolCallDetail{std::move(*typed), std::nullopt, ChatPresentationDetailFormat::Plaintext};
            }
        }
    }
    // The command members were taken out while parsing, so {"cmd": ""} leaves nothing to show
    // here, and {"cmd": "", "cwd": "/x"} shows only "cwd".
    if (other.empty()) return std::nullopt;
    // With the replace handler, invalid UTF-8 becomes the replacement character; the default
    // handler would throw.
    return ToolCallDetail{other.dump(2, ' ', false, Json::error_handler_t::replace), std::string("json"),
                          ChatPresentationDetailFormat::Plaintext};
}

std::optional<std::string> extract_shell_command_text(const std::optional<std::string>& fallback,
                                                      const std::optional<std::string>& arguments) {
    // Readable arguments without a usable command do not end the search; the fallback text is
    // still considered.
    if (auto parsed = arguments_of(arguments)) {
        for (const auto* value : {&parsed->cmd, &parsed->command}) {
            if (auto command = command_of(*value)) return command;
        }
    }
    if (!fallback) return std::nullopt;
    std::string_view text = utils::text::trim(*fallback);
    if (text.empty() || models::text::is_call_id_like(text)) return std::nullopt;
    // The size test keeps a lone backtick, which both starts and ends with one, from reaching
    // size() - 2 and wrapping. "`ls -la`" becomes "ls -la", and only the outermost pair is
    // removed.
    if (text.size() > 1 && text.starts_with('`') && text.ends_with('`')) {
        text = utils::text::trim(text.substr(1, text.size() - 2));
    }
    return models::text::non_empty(text);
}

} // namespace tovalo::chat::presentation::timeline::tools::detail
