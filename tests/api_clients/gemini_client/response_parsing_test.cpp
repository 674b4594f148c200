/*
 * Checks the step from a parsed Gemini reply to a typed video extraction with its token usage. The
 * tests fill a GeminiInteractionResponse by hand and pass it to to_video_extraction_result, which
 * picks the text, trims it, reads it as JSON and adds the usage. Blank text and text of the wrong
 * shape both end as InvalidResponse, but with different messages. The expected wording is exact,
 * so a change to the reader's error texts shows up here.
 */
#include "api_clients/gemini_client/response_parsing.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovalo::api_clients::gemini_client {
namespace {

// Goes in front of the reader's own description in each shape failure; the blank-text failure has
// a message of its own without it.
constexpr std::string_view kSchemaMessage = "Gemini video extraction response did not match the expected schema: ";

// A reply whose text is `text`, carried as "output_text".
GeminiInteractionResponse reply_with_text(std::string text) {
    GeminiInteractionResponse reply;
    // Steps and usage stay unset, so output_text is the sole source of text and a test that needs
    // usage adds it afterwards.
    reply.output_text = std::move(text);
    return reply;
}

// The two findings cover both ways of leaving out an optional member: the first has a null quote
// and no owner, the second has no screenText. The length matters too: the text is 436 characters
// on a single line, and the trailing-characters case further down depends on that.
constexpr std::string_view kTutorialAnswer =
    R"({"videoTitle": "Setting up CMake", "intent": "tutorial",)"
    R"( "relevance": "Shows the configure step the user asked about.",)"
    R"( "findings": [)"
    R"({"category": "command", "statement": "Configure with Ninja.", "timestamp": "01:05",)"
    R"( "screenText": "cmake -G Ninja", "quote": null},)"
    R"({"category": "uiText", "statement": "The cache editor.", "timestamp": "02:00-02:30",)"
    R"( "quote": "open the cache", "owner": "Ana"}],)"
    R"( "gaps": ["The last minute is inaudible."]})";

TEST(VideoExtractionResult, ReadsTheAnswerAndTheUsage) {
    // The ideographic space and the no-break space are not whitespace in JSON, so the answer reads
    // only if Unicode whitespace is trimmed before parsing.
    auto reply = reply_with_text("\n\t " + std::string(kTutorialAnswer) + "\n\u3000\u00A0");
    // The metadata is optional and must be created before its members can be written through the
    // arrow.
    reply.usage_metadata.emplace();
    reply.usage_metadata->total_input_tokens = 100;
    reply.usage_metadata->total_output_tokens = 20;
    auto result = to_video_extraction_result(std::move(reply));
    ASSERT_TRUE(result) << result.error().to_string();

    // A null member and an absent one must both arrive as nullopt, so the first finding expects no
    // quote and no owner.
    GeminiVideoExtraction expected;
    expected.video_title = "Setting up CMake";
    expected.intent = GeminiVideoExtractionIntent::Tutorial;
    expected.relevance = "Shows the configure step the user asked about.";
    expected.findings = {
        {.category = GeminiVideoFindingCategory::Command,
         .statement = "Configure with Ninja.",
         .timestamp = "01:05",
         .quote = std::nullopt,
         .screen_text = "cmake -G Ninja",
         .owner = std::nullopt},
        {.category = GeminiVideoFindingCategory::UiText,
         .statement = "The cache editor.",
         .timestamp = "02:00-02:30",
         .quote = "open the cache",
         .screen_text = std::nullopt,
         .owner = "Ana"},
    };
    expected.gaps = {"The last minute is inaudible."};
    EXPECT_EQ(result->extraction, expected);
    // No total was reported, so it is the sum 100 + 20 = 120. The extra parentheses keep the macro
    // from splitting its argument at the commas inside the braces.
    EXPECT_EQ(result->usage, (GeminiUsage{100, 20, 120, std::nullopt}));
}

TEST(VideoExtractionResult, StepTextsAreJoinedBeforeReading) {
    // The answer split over two steps reads once the texts are joined.
    GeminiInteractionResponse reply;
    // The part without text is skipped and the other two are joined with a newline. The cut lies
    // between two members, where JSON allows a line break; inside a string value the added newline
    // would make the text invalid.
    reply.steps = std::vector<GeminiInteractionStep>{
        {.content = {{.text = R"({"videoTitle": "Standup", "intent": "meeting", "relevance": "r",)"}}},
        {.content = {{.text = std::nullopt}, {.text = R"("findings": [], "gaps": []})"}}},
    };
    auto result = to_video_extraction_result(std::move(reply));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->extraction.intent, GeminiVideoExtractionIntent::Meeting);
    EXPECT_TRUE(result->extraction.findings.empty());
    EXPECT_TRUE(result->extraction.gaps.empty());
    // Without usage metadata the result still carries a usage value, with its defaults, and the
    // conversion does not fail.
    EXPECT_EQ(result->usage, GeminiUsage{});
}

TEST(VideoExtractionResult, AcceptsWhatTheShapeAllows) {
    // The shape is checked, not the sense: a category is not tied to the intent, and a timestamp
    // may be any string, such as "99:99" or "x". Unknown members are ignored at the top level and
    // inside a finding, and member order is free. The command and uiText categories are covered by
    // the tutorial answer above.
    const char* answers[] = {
        // Tutorial categories in a meeting answer.
        R"({"videoTitle": "t", "intent": "meeting", "relevance": "r", "findings": [)"
        R"({"category": "code", "statement": "s", "timestamp": "00:01"},)"
        R"({"category": "openQuestion", "statement": "s", "timestamp": "99:99", "owner": null}], "gaps": []})",
        // An extra member and every category.
        R"({"summary": "ignored", "videoTitle": "t", "intent": "tutorial", "relevance": "r", "gaps": [], "findings": [)"
        R"({"category": "concept", "statement": "s", "timestamp": "x", "confidence": 0.9},)"
        R"({"category": "procedure", "statement": "s", "timestamp": "x"},)"
        R"({"category": "caveat", "statement": "s", "timestamp": "x"},)"
        R"({"category": "decision", "statement": "s", "timestamp": "x"},)"
        R"({"category": "requirement", "statement": "s", "timestamp": "x"},)"
        R"({"category": "blocker", "statement": "s", "timestamp": "x"},)"
        R"({"category": "actionItem", "statement": "s", "timestamp": "x"}]})",
    };
    for (const char* answer : answers) {
        auto result = to_video_extraction_result(reply_with_text(answer));
        EXPECT_TRUE(result) << answer << ": " << result.error().to_string();
    }
}

TEST(VideoExtractionResult, BlankTextIsAnEmptyResponse) {
    // The text here is whitespace only, including an em space, but it is not null, so it is still
    // chosen over the steps. The complete answer in the steps must not rescue the reply.
    GeminiInteractionResponse blank_output_hides_steps = reply_with_text(" \n\u2003");
    blank_output_hides_steps.steps = std::vector<GeminiInteractionStep>{{.content = {{.text = std::string(kTutorialAnswer)}}}};
    GeminiInteractionResponse blank_steps;
    // Joining blank parts gives text that is still blank, so the check has to look at the joined
    // text after trimming.
    blank_steps.steps = std::vector<GeminiInteractionStep>{{.content = {{.text = " "}, {.text = ""}}}};
    GeminiInteractionResponse replies[] = {GeminiInteractionResponse{}, reply_with_text(""), blank_output_hides_steps,
                                           blank_steps};
    // The loop takes a non-const reference because the conversion consumes the reply it is given.
    for (auto& reply : replies) {
        auto result = to_video_extraction_result(std::move(reply));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), ErrorKind::InvalidResponse);
        // The message lacks the schema prefix, which shows that blank text is caught before the
        // JSON reader would report it.
        EXPECT_EQ(result.error().to_string(), "Invalid response: Gemini returned an empty video extraction response");
    }
}

TEST(VideoExtractionResult, AnswersOutsideTheShapeFailWithTheReadersDescription) {
    const std::string fenced = "```json\n" + std::string(kTutorialAnswer) + "\n```";
    // Names are matched exactly, including case: "Tutorial" and "action_item" are refused, and the
    // error lists the accepted names. A number in place of the intent is a type error, not an
    // unknown variant. The object with two videoTitle members also lacks the other required ones,
    // yet the duplicate is what gets reported. In the last case the answer fills columns 1 to 436,
    // the space at 437 is skipped and the "a" of "and" is reported at 438.
    const std::pair<std::string, std::string> cases[] = {
        {fenced, "invalid literal at line 1 column 1"},
        {R"({"videoTitle": "t", "intent": "Tutorial", "relevance": "r", "findings": [], "gaps": []})",
         "unknown variant `Tutorial`, expected `tutorial` or `meeting`"},
        {R"({"videoTitle": "t", "intent": "meeting", "relevance": "r", "gaps": [], "findings": [)"
         R"({"category": "action_item", "statement": "s", "timestamp": "x"}]})",
         "unknown variant `action_item`, expected one of `concept`, `procedure`, `command`, `code`, `uiText`, "
         "`caveat`, `decision`, `requirement`, `blocker`, `actionItem`, `openQuestion`"},
        {R"({"videoTitle": "t", "intent": "meeting", "relevance": "r", "gaps": [], "findings": [)"
         R"({"category": "Decision", "statement": "s", "timestamp": "x"}]})",
         "unknown variant `Decision`, expected one of `concept`, `procedure`, `command`, `code`, `uiText`, "
         "`caveat`, `decision`, `requirement`, `blocker`, `actionItem`, `openQuestion`"},
        {R"({"videoTitle": "t", "intent": "meeting", "relevance": "r", "gaps": [], "findings": [)"
         R"({"category": "decision", "statement": "s"}]})",
         "missing field `timestamp`"},
        {R"({"videoTitle": "t", "intent": "meeting", "findings": [], "gaps": []})", "missing field `relevance`"},
        {R"({"videoTitle": null, "intent": "meeting", "relevance": "r", "findings": [], "gaps": []})",
         "invalid type: null, expected a string"},
        {R"({"videoTitle": "t", "intent": 1, "relevance": "r", "findings": [], "gaps": []})",
         "invalid type: integer `1`, expected a string"},
        {R"({"videoTitle": "t", "intent": "meeting", "relevance": "r", "findings": [], "gaps": [null]})",
         "invalid type: null, expected a string"},
        {R"({"videoTitle": "t", "intent": "meeting", "relevance": "r", "findings": [3], "gaps": []})",
         "invalid type: integer `3`, expected struct GeminiVideoFinding"},
        {R"(["t"])", "invalid type: sequence, expected struct GeminiVideoExtraction"},
        {R"({"videoTitle": "a", "videoTitle": "b"})", "duplicate field `videoTitle`"},
        {std::string(kTutorialAnswer) + " and more", "trailing characters at line 1 column 438"},
    };
    for (const auto& [text, reason] : cases) {
        auto result = to_video_extraction_result(reply_with_text(text));
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error().kind(), ErrorKind::InvalidResponse) << text;
        EXPECT_EQ(result.error().detail(), std::string(kSchemaMessage) + reason) << text;
    }
}

} // namespace
} // namespace tovalo::api_clients::gemini_client
