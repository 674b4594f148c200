/*
 * Turns members of one item's JSON into owned values, so a result does not depend on the item
 * staying alive. The array and question readers look members up through member_of, which folds an
 * item that is no object and an absent key into one null pointer. The question reader builds on
 * the two trimming readers, so titles and option labels arrive trimmed and non-empty.
 */
#include "agents/codex/history/timeline/items/thread_items/fields.hpp"

#include "agents/codex/rows/parser_diagnostics.hpp"
#include "platform/json/json.hpp"
#include "utils/text/unicode.hpp"

namespace tovalo::agents::codex::history::timeline::items::thread_items::fields {

using chat::contracts::ChatAgentQuestion;
using chat::contracts::ChatAgentQuestionOption;

namespace {

const nlohmann::json* member_of(const nlohmann::json& item, std::string_view key) {
    if (!item.is_object()) return nullptr;
    const auto member = item.find(key);
    return member == item.end() ? nullptr : &*member;
}

// One question per element that has a non-blank "title"; its options are the
// texts of "options".
std::vector<ChatAgentQuestion> agent_questions_field(const nlohmann::json& questions) {
    std::vector<ChatAgentQuestion> out;
    if (!questions.is_array()) return out;
    for (const auto& element : questions) {
        auto title = non_empty_string_field(element, "title");
        if (!title) continue;
        ChatAgentQuestion question;
        question.title = std::move(*title);
        for (auto& label : string_array_field(element, "options")) {
            question.options.push_back(ChatAgentQuestionOption{std::move(label), std::nullopt});
        }
        out.push_back(std::move(question));
    }
    return out;
}

} // namespace

std::optional<std::string> non_empty_string_field(const nlohmann::json& item, std::string_view key) {
    const auto text = string_field(item, key);
    if (!text) return std::nullopt;
    const std::string_view trimmed = utils::text::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The `first` flag, not an empty `joined`, decides on the separator, so empty strings keep their
// line: ["a", 3, "", "b"] gives "a", an empty line and "b". An array such as ["", " "] joins to
// blank text and gives none.
std::optional<std::string> text_array_field(const nlohmann::json& item, std::string_view key) {
    const auto* member = member_of(item, key);
    if (member == nullptr || !member->is_array()) return std::nullopt;
    std::string joined;
    bool first = true;
    for (const auto& element : *member) {
        if (!element.is_string()) continue;
        if (!first) joined.push_back('\n');
        joined.append(element.get_ref<const std::string&>());
        first = false;
    }
    if (utils::text::is_blank(joined)) return std::nullopt;
    return joined;
}

std::vector<std::string> string_array_field(const nlohmann::json& item, std::string_view key) {
    std::vector<std::string> out;
    const auto* member = member_of(item, key);
    if (member == nullptr || !member->is_array()) return out;
    for (const auto& element : *member) {
        if (!element.is_string()) continue;
        const std::string_view trimmed = utils::text::trim(element.get_ref<const std::string&>());
        if (!trimmed.empty()) out.emplace_back(trimmed);
    }
    return out;
}

// None and an empty list mean different things to the caller: an empty list still says the message
// is asynchronous, and the agent message entry is then marked as such without any question.
std::optional<std::vector<ChatAgentQuestion>> async_agent_message_field(const nlohmann::json& item) {
    const auto* delivery = member_of(item, "delivery");
    // Absent and null leave before the diagnostics, so an item that simply has no delivery is not
    // counted as an unknown one.
    if (delivery == nullptr || delivery->is_null()) return std::nullopt;
    if (!delivery->is_string()) {
        // A value that is not a string has no text to report, so it is counted under an empty one.
        rows::parser_diagnostics::unknown_agent_message_delivery("");
        return std::nullopt;
    }
    const auto& text = delivery->get_ref<const std::string&>();
    if (text != "async") {
        rows::parser_diagnostics::unknown_agent_message_delivery(text);
        return std::nullopt;
    }
    const auto* questions = member_of(item, "questions");
    return questions != nullptr ? agent_questions_field(*questions) : std::vector<ChatAgentQuestion>{};
}

} // namespace tovalo::agents::codex::history::timeline::items::thread_items::fields
