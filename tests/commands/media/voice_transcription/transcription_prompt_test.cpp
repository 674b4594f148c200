// The transcription prompt: instruction texts, sections and byte budgets.
#include "commands/media/voice_transcription/transcription_prompt.hpp"

#include <gtest/gtest.h>

namespace tovalo::commands::media::voice_transcription::transcription_prompt {
namespace {

// The section name transcription_system_prompt is 27 bytes: "<name>\n" takes 30 and "\n</name>"
// takes 31, which makes 61. The count includes both newlines, so a section is exactly this much
// longer than its content.
constexpr std::size_t kInstructionTags = 61;
// Counted the same way for personal_vocabulary_kb: 22 bytes of name give 25 for the opening part
// and 26 for the closing one.
constexpr std::size_t kVocabularyTags = 51;

// The exact sizes are pinned because the budget numbers in the later tests are built on them.
// Changing one word of the compact text moves 622, and with it the 683-byte section and the room
// left for vocabulary.
TEST(TranscriptionPromptTest, InstructionTextsHaveTheirLengthsPlainAndEscaped) {
    EXPECT_EQ(compact_transcription_instructions().size(), 611u);
    EXPECT_EQ(xml_escape(compact_transcription_instructions()).size(), 622u);
    EXPECT_EQ(default_transcription_prompt().size(), 1674u);
    EXPECT_EQ(xml_escape(default_transcription_prompt()).size(), 1775u);
    EXPECT_TRUE(compact_transcription_instructions().starts_with(
        "Transcribe only the foreground user's dictated words. Output only the transcript."));
    EXPECT_TRUE(default_transcription_prompt().starts_with(
        "Transcribe the foreground user's dictation as accurately as possible. Output only the transcript."));
    // Neither text may end with a newline, since build_xml_section puts its own one before the
    // closing tag. Both must also explain how the vocabulary section is to be used.
    for (auto text : {compact_transcription_instructions(), default_transcription_prompt()}) {
        EXPECT_FALSE(text.ends_with("\n"));
        EXPECT_NE(text.find("VOCABULARY RULES"), std::string_view::npos);
    }
}

TEST(TranscriptionPromptTest, SectionsAreTaggedAndEscaped) {
    // An ampersand that escaping itself produces is not escaped again: "<" becomes "&lt;", not
    // "&amp;lt;".
    EXPECT_EQ(xml_escape(R"(a&b<c>d'e"f)"), "a&amp;b&lt;c&gt;d&apos;e&quot;f");
    EXPECT_EQ(build_xml_section("t", "body", 100), "<t>\nbody\n</t>");
    // One byte of content under a limit of tags plus one must fill that limit exactly, which ties
    // the two constants above to the real section names.
    EXPECT_EQ(build_xml_section(kInstructionSection, "x", kInstructionTags + 1)->size(), kInstructionTags + 1);
    EXPECT_EQ(build_xml_section(kVocabularySection, "x", kVocabularyTags + 1)->size(), kVocabularyTags + 1);
    // The limit covers the whole section, tags included, not just the body. With "t" as the name
    // the tags take 9 bytes, so a limit of 13 leaves exactly the 4 bytes of "body".
    const struct {
        std::size_t limit;
        std::optional<std::string> section;
    } cases[] = {
        {7, std::nullopt},        // "<t>\n" and "\n</t>" are 9 bytes: no room
        {9, std::nullopt},        // a limit equal to the tags
        {10, "<t>\nb\n</t>"},     // one byte of content
        {13, "<t>\nbody\n</t>"},  // all of it
    };
    for (const auto& c : cases) EXPECT_EQ(build_xml_section("t", "body", c.limit), c.section) << c.limit;
    // Empty content gives no section even with plenty of room, so a pair of tags never appears
    // around nothing.
    EXPECT_EQ(build_xml_section("t", "", 100), std::nullopt);
}

TEST(TranscriptionPromptTest, ACutNeverSplitsACharacter) {
    // "é" is two bytes: a room of 3 bytes keeps "a" and "é", of 2 bytes only "a".
    EXPECT_EQ(build_xml_section("t", "a\xC3\xA9z", 9 + 3), "<t>\na\xC3\xA9\n</t>");
    // The cut backs up to the start of the character that does not fit, so a section can be
    // shorter than its limit: here 10 bytes under a limit of 11.
    EXPECT_EQ(build_xml_section("t", "a\xC3\xA9z", 9 + 2), "<t>\na\n</t>");
    // A room that only reaches into the first character keeps nothing.
    EXPECT_EQ(build_xml_section("t", "\xE2\x82\xAC", 9 + 2), std::nullopt);
}

// A vocabulary of nothing but whitespace counts as none. The prompt is then 622 escaped bytes plus
// 61 of tags, 683 in all, with no trailing separator.
TEST(TranscriptionPromptTest, TheOpenAiBudgetWithoutVocabularyIsTheCompactSectionAlone) {
    for (const std::optional<std::string>& none : {std::optional<std::string>{}, std::optional<std::string>(" \n ")}) {
        const auto prompt = build_transcription_prompt(none, kOpenAiPromptBudget);
        ASSERT_TRUE(prompt);
        EXPECT_EQ(prompt->size(), 683u);
        EXPECT_EQ(*prompt, "<transcription_system_prompt>\n" + xml_escape(compact_transcription_instructions()) +
                               "\n</transcription_system_prompt>");
    }
}

// Instructions are placed first and vocabulary gets what they leave. Of 1000 bytes, 683 go to the
// instructions and 1 to the newline between the sections; the remaining 316 hold 51 bytes of tags
// and 265 of vocabulary.
TEST(TranscriptionPromptTest, ALongVocabularyFillsOnlyTheRestOfTheOpenAiBudget) {
    const std::string vocabulary(5000, 'v');
    const auto prompt = build_transcription_prompt(vocabulary, kOpenAiPromptBudget);
    ASSERT_TRUE(prompt);
    // With vocabulary present 280 bytes are held back, so the instructions may use 1000 - 280 =
    // 720. They need only 683, and the bytes they leave unused go to the vocabulary, which is why
    // it ends up with 316 rather than 280. The text is escaped before the call because
    // build_xml_section does not escape.
    const std::string instructions = *build_xml_section(kInstructionSection,
                                                        xml_escape(compact_transcription_instructions()), 720);
    EXPECT_EQ(instructions.size(), 683u);
    ASSERT_TRUE(prompt->starts_with(instructions + "\n<personal_vocabulary_kb>\n"));
    // The 1 is the newline that joins the two sections.
    const std::size_t vocabulary_section = prompt->size() - instructions.size() - 1;
    EXPECT_EQ(vocabulary_section, 316u);
    EXPECT_EQ(vocabulary_section - kVocabularyTags, 265u);
    EXPECT_EQ(prompt->size(), 1000u);
}

TEST(TranscriptionPromptTest, TheVocabularyCutKeepsWholeCharacters) {
    // 265 bytes of room: 132 two-byte characters fit, the 133rd would split.
    std::string vocabulary;
    for (int i = 0; i < 200; ++i) vocabulary += "\xC3\xA9";
    const auto prompt = build_transcription_prompt(vocabulary, kOpenAiPromptBudget);
    ASSERT_TRUE(prompt);
    // 683 + 1 + 51 + 132 * 2 = 999: one byte of the budget stays unused rather than carrying half
    // a character.
    EXPECT_EQ(prompt->size(), 999u);
    EXPECT_TRUE(prompt->ends_with("\xC3\xA9\n</personal_vocabulary_kb>"));
}

// build_transcription_prompt is given no provider, only a budget, and that alone decides between
// the default and the compact instructions.
TEST(TranscriptionPromptTest, TheGeminiBudgetKeepsTheDefaultInstructionsAndTheWholeEscapedVocabulary) {
    // Whitespace at both ends must disappear while the newline inside stays. The four kinds of
    // special character show that vocabulary is escaped before it goes into its section.
    const std::string vocabulary = "  Kubernetes & <Tovalo> \"quoted\" it's\n" + std::string(3000, 'w') + "  ";
    const auto prompt = build_transcription_prompt(vocabulary, kGeminiPromptBudget);
    ASSERT_TRUE(prompt);
    const std::string expected =
        "<transcription_system_prompt>\n" + xml_escape(default_transcription_prompt()) +
        "\n</transcription_system_prompt>\n<personal_vocabulary_kb>\nKubernetes &amp; &lt;Tovalo&gt; &quot;quoted&quot; "
        "it&apos;s\n" +
        std::string(3000, 'w') + "\n</personal_vocabulary_kb>";
    EXPECT_EQ(*prompt, expected);
}

TEST(TranscriptionPromptTest, BudgetsTooSmallForTheTagsGiveNone) {
    EXPECT_EQ(build_transcription_prompt(std::nullopt, 0), std::nullopt);
    // Without vocabulary nothing is held back, so the instructions get the whole budget; 61 bytes
    // are used up by the tags and leave no room for content.
    EXPECT_EQ(build_transcription_prompt(std::nullopt, kInstructionTags), std::nullopt);
    // With vocabulary, 280 bytes are kept back: the instructions get 20.
    EXPECT_EQ(build_transcription_prompt(std::string("words"), 300), std::nullopt);
    // One byte more is enough for a prompt. Instructions that do not fit are cut, not refused, so
    // a result does not prove that they are complete.
    const auto small = build_transcription_prompt(std::nullopt, kInstructionTags + 1);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->size(), kInstructionTags + 1);
    EXPECT_EQ(prompt_budget_for("gemini"), 1'000'000u);
    EXPECT_EQ(prompt_budget_for("openai"), 1'000u);
}

} // namespace
} // namespace tovalo::commands::media::voice_transcription::transcription_prompt
