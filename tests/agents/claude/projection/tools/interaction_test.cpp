/*
 * Reads questions, answers and agent messages out of loosely typed tool data, and checks that
 * unusable parts are dropped. async_message makes the question list from the tool input,
 * question_text renders such a list as plain text, and set_answers writes answers into the list by
 * finding the question titles in the result text. That search also has a time test, because its
 * input can be long and repetitive. message_text and is_typed_message are separate and look only
 * at a message's input.
 */
#include "agents/claude/projection/tools/interaction.hpp"

#include "support/cpu_time.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::agents::claude::projection::tools::interaction {
namespace {

using chat::contracts::ChatAgentQuestion;
using chat::contracts::ChatAgentQuestionOption;
using nlohmann::json;

TEST(ClaudeQuestions, AsyncMessageKeepsUsableQuestionsAndOptions) {
    struct Case {
        const char* what;
        json input;
        std::optional<std::vector<ChatAgentQuestion>> questions;
    };
    // Texts are trimmed, and blank ones count as missing: an option with a blank label goes, a
    // blank description becomes nullopt, and a question with a blank title is dropped along with
    // its options. Wrong types fall back quietly, so multiSelect "yes" reads as false and options
    // "none" as an empty list. When no question is left the result is nullopt, not an empty
    // vector.
    const std::vector<Case> cases{
        {"questions and options",
         {{"questions",
           {{{"question", " Which? "},
             {"multiSelect", true},
             {"options",
              {{{"label", " A "}, {"description", " first "}}, {{"label", " "}}, {{"label", "B"}, {"description", " "}}}}},
            {{"question", " "}, {"options", {{{"label", "C"}}}}},
            {{"question", "Why?"}, {"multiSelect", "yes"}, {"options", "none"}}}}},
         std::vector<ChatAgentQuestion>{
             {"Which?", {ChatAgentQuestionOption{"A", "first"}, ChatAgentQuestionOption{"B", std::nullopt}}, true,
              std::nullopt},
             {"Why?", {}, false, std::nullopt}}},
        {"an empty list", {{"questions", json::array()}}, std::nullopt},
        {"only blank titles", {{"questions", {{{"question", "  "}}}}}, std::nullopt},
        {"not an array", {{"questions", "what"}}, std::nullopt},
        {"no input", json(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(async_message(c.input), c.questions) << c.what;
}

// Option descriptions and answers stay out of the text, and a blank line separates the questions.
TEST(ClaudeQuestions, QuestionTextJoinsTitlesAndOptionLabels) {
    const std::vector<ChatAgentQuestion> questions{
        {"Which?", {ChatAgentQuestionOption{"A", "not shown"}, ChatAgentQuestionOption{"B", std::nullopt}}, true,
         "answer not shown"},
        {"Why?", {}, false, std::nullopt},
    };
    EXPECT_EQ(question_text(questions), "Which?\n- A\n- B\n\nWhy?");
    EXPECT_EQ(question_text({}), "");
}

// Every answer starts as "before", so a test can tell an answer that was left alone from one that
// was written.
std::vector<ChatAgentQuestion> interaction_questions(std::vector<std::string> titles) {
    std::vector<ChatAgentQuestion> questions;
    for (auto& title : titles) questions.push_back(ChatAgentQuestion{std::move(title), {}, false, "before"});
    return questions;
}

TEST(ClaudeQuestions, SetAnswersFromTheResultText) {
    using Answers = std::vector<std::optional<std::string>>;
    struct Case {
        const char* what;
        std::vector<std::string> titles;
        std::string result;
        Answers answers;
    };
    const std::string two =
        R"(User has answered your questions: "Color?"=" red ", "Size?"="big". You can now continue with the user's answers in mind.)";
    // Titles are matched in list order, each search going on after the previous match. If that
    // fails, the whole trimmed result goes to the last question and the earlier ones keep what
    // they had or had already been given. With titles A and B and the text "B"="2", "A"="1",
    // nothing follows A that matches B, so B receives the full text and A stays "before". The last
    // answer runs up to the closing quote before the continuation sentence, so quotes inside it
    // survive. A blank answer also leads to the fallback.
    const std::vector<Case> cases{
        {"both answers in order", {"Color?", "Size?"}, two, Answers{"red", "big"}},
        {"the first question only", {"Color?", "Size?"}, R"(  "Color?"="red". You can now continue  )",
         Answers{"before", R"("Color?"="red". You can now continue)"}},
        {"a quote inside the last answer", {"Q"}, R"("Q"="say "hi" now". You can now continue.)",
         Answers{R"(say "hi" now)"}},
        {"no continuation sentence", {"Q"}, R"("Q"="yes".)", Answers{"yes"}},
        {"no continuation and no closing quote after the answer", {"Q"}, R"("Q"=")",
         Answers{R"("Q"=")"}},
        {"an empty answer", {"Q"}, R"("Q"="  ". You can now continue)", Answers{R"("Q"="  ". You can now continue)"}},
        {"a blank result changes nothing", {"Q"}, "  ", Answers{"before"}},
        {"answers out of order", {"A", "B"}, R"("B"="2", "A"="1". You can now continue)",
         Answers{"before", R"("B"="2", "A"="1". You can now continue)"}},
    };
    for (const auto& c : cases) {
        auto questions = interaction_questions(c.titles);
        set_answers(questions, c.result);
        Answers answers;
        for (const auto& q : questions) answers.push_back(q.answer);
        EXPECT_EQ(answers, c.answers) << c.what;
    }
    // An empty list has no last question to take the fallback text, and must stay empty.
    std::vector<ChatAgentQuestion> none;
    set_answers(none, "text");
    EXPECT_TRUE(none.empty());
}

// Titles and result text come from the transcript: a title that almost
// matches everywhere must not cost a rescan of the text per character.
TEST(ClaudeQuestions, SetAnswersStaysLinearOnNearMatches) {
    // The title is n quotes and a b, the text 4n quotes, so a naive search matches about n
    // characters at each position before it fails on the b.
    auto cost = [](std::size_t n) {
        auto questions = interaction_questions({std::string(n, '"') + "b", "second"});
        const std::string result(4 * n, '"');
        // CPU time of this thread, so that other load on the machine does not count.
        const auto start = testing::thread_cpu_time();
        set_answers(questions, result);
        // Neither title occurs, so the last question must hold the whole text; this shows that the
        // search really ran to its end.
        EXPECT_EQ(questions.back().answer, result);
        return testing::thread_cpu_time() - start;
    };
    cost(1000);  // warm up
    const auto small = cost(4000);
    // The input is 16 times larger. The limit of 64 lies between the linear 16 and the quadratic
    // 256, and the fixed 5 ms absorbs clock steps when the small run is close to zero.
    const auto large = cost(64000);
    // Linear work grows 16 times; a rescan per character would grow 256 times.
    EXPECT_LT(large, small * 64 + std::chrono::milliseconds(5));
}

TEST(ClaudeAgentMessages, TypedMessagesAndTheirText) {
    struct Case {
        const char* what;
        json input;
        std::optional<std::string> text;
        bool typed;
    };
    // A message is typed only with both a recipient that is not blank and a text. The text itself
    // does not need the recipient, and unlike question titles it keeps its outer spaces. A blank
    // message falls through to content, and a number is no text.
    const std::vector<Case> cases{
        {"message", {{"to", "a"}, {"message", " hi "}}, " hi ", true},
        {"blank message, content", {{"to", "a"}, {"message", " "}, {"content", "c"}}, "c", true},
        {"blank recipient", {{"to", " "}, {"message", "hi"}}, "hi", false},
        {"no recipient", {{"message", "hi"}}, "hi", false},
        {"no text", {{"to", "a"}, {"message", 3}}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_text(c.input), c.text) << c.what;
        EXPECT_EQ(is_typed_message(c.input), c.typed) << c.what;
    }
}

} // namespace
} // namespace tovalo::agents::claude::projection::tools::interaction
