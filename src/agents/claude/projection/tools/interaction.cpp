/*
 * Reads question and message inputs from json and matches a result text back to the questions
 * asked. async_message builds the question list, question_text renders it, and set_answers fills
 * it later by searching for each title in list order. The titles must therefore still match the
 * wording in the result, and the questions must keep their order between the two steps.
 */
#include "agents/claude/projection/tools/interaction.hpp"

#include "agents/claude/projection/json_fields.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::claude::projection::tools::interaction {

namespace {

using chat::contracts::ChatAgentQuestion;
using chat::contracts::ChatAgentQuestionOption;

// Starts with the quote that closes the last answer, so the place where it is found is exactly the
// answer's end.
constexpr std::string_view kInteractionContinue = "\". You can now continue";

std::optional<std::string> interaction_trimmed(const nlohmann::json& value, std::string_view key) {
    const std::string* text = fields::text(value, key);
    if (text == nullptr) return std::nullopt;
    const std::string_view trimmed = utils::text::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The first place of `pattern` in `text` at or after `from`, in time linear
// in both lengths (prefix-function search): titles and result texts come
// from the transcript, and a plain search rescans the text for each start.
std::size_t interaction_find(std::string_view text, std::string_view pattern, std::size_t from) {
    if (from > text.size()) return std::string_view::npos;
    if (pattern.empty()) return from;
    std::vector<std::size_t> border(pattern.size(), 0);
    // border[i] is the length of the longest proper prefix of the pattern that also ends at i;
    // "aab" gives 0, 1, 0.
    for (std::size_t i = 1, k = 0; i < pattern.size(); ++i) {
        while (k > 0 && pattern[i] != pattern[k]) k = border[k - 1];
        if (pattern[i] == pattern[k]) ++k;
        border[i] = k;
    }
    // The text index never moves back; a mismatch only shortens k. Searching "aab" in "aaab", the
    // third "a" drops k from 2 to 1 and matches again, and "b" completes the pattern at i = 3,
    // giving 3 + 1 - 3 = 1.
    for (std::size_t i = from, k = 0; i < text.size(); ++i) {
        while (k > 0 && text[i] != pattern[k]) k = border[k - 1];
        if (text[i] == pattern[k]) ++k;
        if (k == pattern.size()) return i + 1 - pattern.size();
    }
    return std::string_view::npos;
}

std::string interaction_opening(const ChatAgentQuestion& question) {
    return fmt::format("\"{}\"=\"", question.title);
}

} // namespace

std::optional<std::vector<ChatAgentQuestion>> async_message(const nlohmann::json& input) {
    const nlohmann::json* items = fields::member(input, "questions");
    if (items == nullptr || !items->is_array()) return std::nullopt;
    std::vector<ChatAgentQuestion> questions;
    for (const auto& item : *items) {
        auto title = interaction_trimmed(item, "question");
        // A question or option without usable text is skipped on its own, and its neighbours are
        // kept.
        if (!title) continue;
        ChatAgentQuestion question;
        question.title = std::move(*title);
        if (const nlohmann::json* options = fields::member(item, "options"); options != nullptr && options->is_array()) {
            for (const auto& option : *options) {
                auto label = interaction_trimmed(option, "label");
                if (!label) continue;
                question.options.push_back(
                    ChatAgentQuestionOption{std::move(*label), interaction_trimmed(option, "description")});
            }
        }
        question.multi_select = fields::is_true(item, "multiSelect");
        questions.push_back(std::move(question));
    }
    if (questions.empty()) return std::nullopt;
    return questions;
}

std::string question_text(const std::vector<ChatAgentQuestion>& questions) {
    std::string text;
    for (std::size_t i = 0; i < questions.size(); ++i) {
        if (i > 0) text.append("\n\n");
        text.append(questions[i].title);
        for (const auto& option : questions[i].options) {
            text.append("\n- ");
            text.append(option.label);
        }
    }
    return text;
}

void set_answers(std::vector<ChatAgentQuestion>& questions, std::string_view result) {
    const std::string_view text = utils::text::trim(result);
    if (text.empty() || questions.empty()) return;
    // Answers are gathered apart from the questions, so a match that fails halfway leaves no
    // question with a partial result.
    std::vector<std::string> answers;
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < questions.size(); ++i) {
        const std::string opening = interaction_opening(questions[i]);
        const auto found = interaction_find(text, opening, cursor);
        if (found == std::string_view::npos) break;
        const std::size_t start = found + opening.size();
        std::size_t end = std::string_view::npos;
        if (i + 1 < questions.size()) {
            // The answer runs up to the next title's opening, not to the next quote, so quotes and
            // commas inside it survive. In "\"A?\"=\"x, y\", \"B?\"=\"z\"" the first answer is "x,
            // y".
            end = interaction_find(text, fmt::format("\", {}", interaction_opening(questions[i + 1])), start);
        } else if (const auto sentence = text.rfind(kInteractionContinue); sentence != std::string_view::npos) {
            // The last occurrence is taken, so an answer that contains the same phrase is not cut
            // short.
            end = sentence;
        } else {
            // Without that sentence, final full stops are dropped and the last quote ends the
            // answer.
            const std::string_view without_stops = text.substr(0, text.find_last_not_of('.') + 1);
            end = without_stops.rfind('"');
        }
        // The quote found may be the one that opens the answer, which puts end before start; the
        // unsigned length would then wrap.
        if (end == std::string_view::npos || end < start) break;
        const std::string_view answer = utils::text::trim(text.substr(start, end - start));
        if (answer.empty()) break;
        answers.emplace_back(answer);
        // The next search starts at the closing quote, so a later title is not matched inside an
        // earlier answer.
        cursor = end;
    }
    if (answers.size() == questions.size()) {
        for (std::size_t i = 0; i < questions.size(); ++i) questions[i].answer = std::move(answers[i]);
        return;
    }
    questions.back().answer = std::string(text);
}

std::optional<std::string> message_text(const nlohmann::json& input) {
    for (const std::string_view key : {"message", "content"}) {
        const std::string* text = fields::text(input, key);
        // A blank "message" falls through to "content"; the text is returned untrimmed.
        if (text != nullptr && !utils::text::is_blank(*text)) return *text;
    }
    return std::nullopt;
}

bool is_typed_message(const nlohmann::json& input) {
    const std::string* to = fields::text(input, "to");
    // Both a recipient and a message are needed; a blank recipient counts as none.
    return to != nullptr && !utils::text::is_blank(*to) && message_text(input).has_value();
}

} // namespace tovalo::agents::claude::projection::tools::interaction
