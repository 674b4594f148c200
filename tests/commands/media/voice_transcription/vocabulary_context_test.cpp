// The personal vocabulary text and the context record for remote clients, on
// a real settings table.
#include "commands/media/voice_transcription/vocabulary_context.hpp"

#include "commands/media/voice_transcription/transcription_prompt.hpp"
#include "db_utils/settings_repository.hpp"
#include "support/db_test.hpp"

#include <gtest/gtest.h>

namespace tovalo::commands::media::voice_transcription {
namespace {

namespace prompt = transcription_prompt;

// Runs on the tables of DbTest, so trimming, joining and provider lookup are tested through the
// same repository the production functions take.
class VocabularyContextTest : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        settings_ = std::make_shared<db_utils::SettingsRepository>(pool_);
    }
    // No project means the global vocabulary. The assertion is fatal only for this helper: after a
    // failure the calling test still goes on.
    void vocabulary(std::optional<std::string> project, std::string_view content) {
        ASSERT_TRUE(settings_->update_project_personal_vocabulary(project, content));
    }
    // An empty optional is a normal answer here and means that neither the global nor the project
    // vocabulary has any text.
    std::optional<std::string> text_for(std::optional<std::string> project) {
        return MUST(fetch_personal_vocabulary_content(*settings_, project));
    }
    std::shared_ptr<db_utils::SettingsRepository> settings_;
};

// Walks one project through each combination: nothing stored, project only, both, and both with
// the same text. Global text comes first whatever the order of storing, and a heading appears only
// for a part that exists.
TEST_F(VocabularyContextTest, GlobalAndProjectVocabulariesJoinWithABlankLine) {
    EXPECT_EQ(text_for(std::nullopt), std::nullopt);
    EXPECT_EQ(text_for(std::string("/work/app")), std::nullopt);
    // Only the outer whitespace is dropped; the newline between the two words separates entries
    // and must survive.
    vocabulary(std::string("/work/app"), "  Tovalo\nKubernetes \n");
    EXPECT_EQ(text_for(std::string("/work/app")), "Project vocabulary:\nTovalo\nKubernetes");
    EXPECT_EQ(text_for(std::nullopt), std::nullopt); // another project's words are not global
    vocabulary(std::nullopt, "\tgRPC ");
    EXPECT_EQ(text_for(std::string("/work/app")), "Global vocabulary:\ngRPC\n\nProject vocabulary:\nTovalo\nKubernetes");
    EXPECT_EQ(text_for(std::nullopt), "Global vocabulary:\ngRPC");
    // A project text equal to the global one is used once.
    vocabulary(std::string("/work/app"), " gRPC\n");
    // The texts are compared after trimming: "\tgRPC " and " gRPC\n" are both "gRPC", so the
    // project part is left out.
    EXPECT_EQ(text_for(std::string("/work/app")), "Global vocabulary:\ngRPC");
}

TEST_F(VocabularyContextTest, ProjectDirectoriesAreTrimmedOrNone) {
    EXPECT_EQ(normalized_project_directory(std::nullopt), std::nullopt);
    // A blank directory becomes none instead of an empty path, so it cannot be taken for a project
    // of its own.
    EXPECT_EQ(normalized_project_directory(std::string(" \t ")), std::nullopt);
    EXPECT_EQ(normalized_project_directory(std::string(" /work/app ")), "/work/app");
}

// The provider decides the budget, and through it which instructions the prompt carries. The
// padded " /work/app " must still find the vocabulary stored under "/work/app".
TEST_F(VocabularyContextTest, TheContextFollowsTheProviderHint) {
    vocabulary(std::string("/work/app"), "Tovalo & <co>");
    // Left unescaped on purpose: build_transcription_prompt does the escaping, and escaping here
    // as well would turn "&amp;" into "&amp;amp;".
    const std::string vocabulary_text = "Project vocabulary:\nTovalo & <co>";
    // Hints are trimmed and compared without regard to case, and "google" is another name for
    // "gemini": " Google " ends up with the Gemini budget.
    const struct {
        std::optional<std::string> hint;
        std::size_t budget;
    } cases[] = {
        {std::nullopt, prompt::kOpenAiPromptBudget},         // the stored provider, "openai" by default
        {std::string("   "), prompt::kOpenAiPromptBudget},    // a blank hint too
        {std::string(" Google "), prompt::kGeminiPromptBudget},
        {std::string("GEMINI"), prompt::kGeminiPromptBudget},
        {std::string("openai"), prompt::kOpenAiPromptBudget},
    };
    for (const auto& c : cases) {
        auto context = voice_transcription_context(*settings_, c.hint, std::string(" /work/app "));
        ASSERT_TRUE(context) << context.error().to_string();
        EXPECT_EQ(context->prompt, *prompt::build_transcription_prompt(vocabulary_text, c.budget));
        EXPECT_TRUE(context->has_personal_vocabulary);
        // Checked apart from the comparison above, which would also hold if both sides had skipped
        // the escaping.
        EXPECT_NE(context->prompt.find("Tovalo &amp; &lt;co&gt;"), std::string::npos);
    }
    // With no hint the stored provider now selects the Gemini budget. No project is given either,
    // and only a project vocabulary is stored, so the context has none.
    ASSERT_TRUE(settings_->set_setting("voice.transcription.provider", "gemini"));
    auto stored = voice_transcription_context(*settings_, std::nullopt, std::nullopt);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->prompt, *prompt::build_transcription_prompt(std::nullopt, prompt::kGeminiPromptBudget));
    EXPECT_FALSE(stored->has_personal_vocabulary);
    // The JSON is compared as text, which fixes the key order and the camel-case name that remote
    // clients read. The 11 characters are the opening brace, the quoted key, the colon and the
    // opening quote of the value.
    EXPECT_EQ(to_json_text(*stored).substr(0, 11), R"({"prompt":")");
    EXPECT_TRUE(to_json_text(*stored).ends_with(R"(","hasPersonalVocabulary":false})"));

    auto unknown = voice_transcription_context(*settings_, std::string("Azure"), std::nullopt);
    ASSERT_FALSE(unknown);
    // The message names the hint in its normalized form, so "Azure" is reported as "azure".
    EXPECT_EQ(unknown.error().detail(), "Unsupported transcription provider: azure");
    // A stored OpenAI model of "whisper-1" makes the lookup without a hint fail, although the
    // stored provider is "gemini" at this point.
    ASSERT_TRUE(settings_->set_setting("voice.transcription.openai_model", "whisper-1"));
    EXPECT_FALSE(voice_transcription_context(*settings_, std::nullopt, std::nullopt));
    // A hint does not read the stored settings.
    EXPECT_TRUE(voice_transcription_context(*settings_, std::string("openai"), std::nullopt));
}

} // namespace
} // namespace tovalo::commands::media::voice_transcription
