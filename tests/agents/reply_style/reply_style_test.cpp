// The reply style: the style in force on a real settings table (no row, a
// stored style, unreadable rows), the setting record, and the instruction
// texts byte for byte.
#include "agents/reply_style/reply_style.hpp"

#include "db_utils/settings_repository.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "support/db_test.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovalo::agents::reply_style {
namespace {

// The fixed start of the warning. Tests add the expected cause directly after it, so the cause
// must follow with nothing in between.
constexpr std::string_view kUnreadableWarning =
    "The default reply style applies, because the saved one is not readable: ";

// Gives each test a settings repository on the test database and a log capture that starts empty.
class ReplyStyleTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        // The base class goes first, because the repository below is built on its pool_. The drain
        // comes last, so that lines logged during the setup do not count in a test that expects an
        // empty log.
        DbTest::SetUp();
        settings = std::make_shared<db_utils::SettingsRepository>(pool_);
        (void)platform::log::capture_drain();
    }
    void TearDown() override { (void)platform::log::capture_take(); }

    std::shared_ptr<db_utils::SettingsRepository> settings;
};

// Counts matches that do not overlap, because each search resumes behind the last match: "aa" is
// found twice in "aaaa". The part must not be empty, or the search would stay at the same place
// and never end.
std::size_t occurrences(const std::string& text, std::string_view part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
    return found;
}

TEST_F(ReplyStyleTest, TheStyleInForce) {
    // The table has no row for the style yet, so this is the built-in choice.
    EXPECT_EQ(current(*settings), ReplyStyle::Ste);
    ASSERT_TRUE(store(*settings, ReplyStyle::Default));
    // Reads the row directly, past the style reader, to pin the stored form: a JSON string with
    // its quotes.
    EXPECT_EQ(MUST(settings->get_setting("agent_reply_style")), "\"default\"");
    EXPECT_EQ(current(*settings), ReplyStyle::Default);
    // This goes back to the style that also applies without a row, so the row itself is checked
    // too. Otherwise a store that only deleted the row would pass.
    ASSERT_TRUE(store(*settings, ReplyStyle::Ste));
    EXPECT_EQ(MUST(settings->get_setting("agent_reply_style")), "\"ste\"");
    EXPECT_EQ(current(*settings), ReplyStyle::Ste);
    // Covers the whole test, including the first read without a row: a missing row is a normal
    // state and gives no warning.
    EXPECT_EQ(platform::log::capture_peek(), "");
}

TEST_F(ReplyStyleTest, AnUnreadableRowGivesSteWithAWarningAtEveryRead) {
    // The cause is only the start of what must follow the warning. Where the saved text is not
    // JSON at all (a bare word or nothing), it stops before the parser's own words. Where the JSON
    // is valid but names no style, the full reason is pinned.
    struct Case {
        const char* saved;
        const char* cause;
    } cases[] = {
        {"default", "Database error: Unknown saved reply style: "},
        {"ste", "Database error: Unknown saved reply style: "},
        {"\"fancy\"", "Database error: Unknown saved reply style: unknown variant `fancy`, expected `ste` or `default`"},
        {"3", "Database error: Unknown saved reply style: invalid type: integer `3`, expected a string"},
        {"", "Database error: Unknown saved reply style: "},
    };
    for (const auto& c : cases) {
        // Writes the text as it stands. The style's own store function would add the quotes and
        // could not produce these rows.
        ASSERT_TRUE(settings->set_setting("agent_reply_style", c.saved));
        (void)platform::log::capture_drain();
        // Two reads in a row, so that a result kept from the first read, or a warning given only
        // once, would show in the count below.
        EXPECT_EQ(current(*settings), ReplyStyle::Ste) << c.saved;
        EXPECT_EQ(current(*settings), ReplyStyle::Ste) << c.saved;
        const std::string logged = platform::log::capture_peek();
        // Exactly two means one warning for each read. The log was emptied after the row was
        // written, so earlier cases do not add to the number.
        EXPECT_EQ(occurrences(logged, std::string(kUnreadableWarning) + c.cause), 2u) << c.saved << "\n" << logged;
    }
}

TEST_F(ReplyStyleTest, AFailedReadGivesSteWithAWarning) {
    // With the table under another name the query itself fails. This is a different path from a
    // row that is read but makes no sense, and it must end in the same style.
    exec("ALTER TABLE app_settings RENAME TO app_settings_elsewhere");
    EXPECT_EQ(current(*settings), ReplyStyle::Ste);
    const std::string logged = platform::log::capture_peek();
    // Only the fixed start is compared here, because the cause is the database's own message.
    EXPECT_EQ(occurrences(logged, kUnreadableWarning), 1u) << logged;
}

// The options keep their order when the style changes: only the value between the two texts
// differs. A page can show the list as it comes.
TEST(ReplyStyleRecords, TheSettingListsSteFirstWhateverTheStyle) {
    const std::string options =
        R"("options":[{"value":"ste","label":"Simplified Technical English","description":"Short sentences, one )"
        R"(instruction in each sentence, the active voice, and common words (ASD-STE100)."},{"value":"default",)"
        R"("label":"Default","description":"Each agent writes in its own style."}]})";
    const std::string head =
        R"({"label":"Reply style","description":"How the agents write their replies. Claude uses a change from )"
        R"(your next message. Codex uses a change in new sessions. An older Codex session can change after Codex )"
        R"(compacts its context.",)";
    // The ordered form keeps the keys as they were added (label, description, style, options), so
    // the comparison can be made on the text.
    EXPECT_EQ(platform::json::dump(to_ordered_json(setting(ReplyStyle::Ste))), head + R"("style":"ste",)" + options);
    EXPECT_EQ(platform::json::dump(to_ordered_json(setting(ReplyStyle::Default))),
              head + R"("style":"default",)" + options);
}

TEST(ReplyStyleRecords, NamesAndKeyedForms) {
    using nlohmann::json;
    EXPECT_EQ(read_style(json("ste")), ReplyStyle::Ste);
    EXPECT_EQ(read_style(json("default")), ReplyStyle::Default);
    // nlohmann reads a list of pairs that start with a string as an object, so this is
    // {"ste":null}. The strict reader takes only the plain string, while the keyed reader below
    // takes both forms.
    EXPECT_FALSE(read_style(json{{"ste", nullptr}}));
    EXPECT_EQ(read_style_or_keyed(json{{"default", nullptr}}), ReplyStyle::Default);
    EXPECT_EQ(read_style_or_keyed(json("ste")), ReplyStyle::Ste);
    // Two keys name no single style, so the reader refuses the object and does not pick one.
    EXPECT_FALSE(read_style_or_keyed(json{{"ste", 1}, {"default", 2}}));
    // Names are compared with their case, in the keyed reader too.
    EXPECT_FALSE(read_style_or_keyed(json("Default")));
    EXPECT_EQ(style_name(ReplyStyle::Ste), "ste");
    EXPECT_EQ(style_name(ReplyStyle::Default), "default");
}

// Part of three texts: the reply, rewrite and document instructions. It starts with a list mark
// and ends without a line feed, so whatever follows it must bring its own.
const char* const kSteRules = R"(- Use sentences of 20 words or fewer for an instruction.
- Use sentences of 25 words or fewer for a description.
- Write one instruction in each sentence.
- Use the active voice.
- Use simple verb forms.
- In a procedure, do not use progressive or perfect forms.
- Use one word for one meaning.
- Use common words.
- Use a vertical list for steps and for more than three items.
- Put a warning first, then its reason.
- Keep code, commands, paths, and names as they are.)";

// Shared by both document voices, because the limits on length do not depend on the style.
const char* const kDocumentLengthRules =
    R"(- Never write a wall of text. A paragraph has at most three sentences and about 60 words.
- After two paragraphs or fewer, put a visual, a list, a table, or a new heading.
- If a section needs more text, divide the section.
- Prefer the short explanation. Say each thing one time.
- Give the reader what they need to understand and act. Then stop.
- Leave out background that the reader did not ask for.
- Leave out detail that does not change what the reader does.
- Put optional depth in a details element.
- A short document that the reader finishes is better than a complete document that the reader abandons.
- Start with the answer or the decision and its practical meaning.
- The first phone screen must explain something.
- Skip introductions, process narration, decorative heroes, and repeated summaries.)";

// Closes both narration voices. These rules concern a listener and apply in either style.
const char* const kSpokenTextRules = R"(- Do not mention the page, the screen, a list, a table, or the layout.
- Do not write Markdown or symbols.
- Write the full words of an abbreviation that the listener does not know.)";

TEST(ReplyStyleTexts, EachTextByteForByte) {
    // Strings and not character pointers, because two literals or pointers cannot be joined with a
    // plus sign.
    const std::string ste_rules = kSteRules;
    const std::string length = kDocumentLengthRules;
    const std::string spoken = kSpokenTextRules;
    EXPECT_EQ(ste_reply_instructions(),
              "Reply style. Write each reply in ASD-STE100 Simplified Technical English.\n" + ste_rules);
    EXPECT_EQ(ste_rewrite_instructions(),
              "Rewrite the text in ASD-STE100 Simplified Technical English. Keep its meaning, its facts, and its "
              "Markdown.\n" +
                  ste_rules);
    // The order is heading, opening sentence, style rules, two rules on technical terms, then
    // length rules. The line feed before the first added rule is needed, since the style rules end
    // without one.
    EXPECT_EQ(ste_document_voice(),
              "Language and length\n\nWrite in ASD-STE100 Simplified Technical English.\n" + ste_rules +
                  "\n- Use a technical term only when the reader needs it.\n- Explain a technical term in a few words "
                  "the first time that you use it.\n" +
                  length);
    EXPECT_EQ(default_document_voice(),
              std::string(R"(Language and length

- Write the way a person who knows the subject talks to a colleague: plain, direct, conversational. Say "you". Use common words and contractions. Do not write in a report, academic, legal, or marketing voice, and do not use filler such as "it is important to note" or "in conclusion". Use a technical term only when the reader needs it, and explain it in a few words the first time.
)") + length);
    // The narration has its own short list and does not reuse the style rules above: its limit is
    // 15 words, against 20 and 25 there.
    EXPECT_EQ(ste_narration_voice(), std::string(R"(Narration

Write each narration in ASD-STE100 Simplified Technical English. The listener hears it one time.
- Use sentences of 15 words or fewer.
- Write one statement in each sentence.
- Use the active voice.
- Use common words.
- Use one word for one meaning.
)") + spoken);
    EXPECT_EQ(default_narration_voice(), std::string(R"(Narration

- Write the way a person who knows the subject talks to a colleague: plain, direct, conversational. Say "you".
- Use short sentences that a listener follows on one hearing.
)") + spoken);
    // The functions return references, so their addresses can be kept in a list. No text may end
    // with a line feed, so that code which joins parts alone decides the space between them.
    for (const std::string* text : {&ste_reply_instructions(), &ste_rewrite_instructions(), &ste_document_voice(),
                                    &default_document_voice(), &ste_narration_voice(), &default_narration_voice()}) {
        EXPECT_FALSE(text->ends_with('\n'));
    }
    // Built once: the same text every time.
    EXPECT_EQ(&ste_reply_instructions(), &ste_reply_instructions());
}

} // namespace
} // namespace tovalo::agents::reply_style
