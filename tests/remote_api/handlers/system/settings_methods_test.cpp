// "system.ping", method names, the reply style, the personal vocabulary, the
// voice transcription context and the appearance theme, each as a table of
// params and answers through the remote API's entry.
#include "system_fixture.hpp"

#include "commands/filesystem/html_preview/app_theme.hpp"
#include "commands/media/voice_transcription/settings.hpp"
#include "commands/media/voice_transcription/transcription_prompt.hpp"

#include <string>
#include <vector>

namespace tovalo::remote_api::handlers::system::testing {
namespace {

namespace prompt = commands::media::voice_transcription::transcription_prompt;
// The trigger in the failed-write test below spells this key out in its SQL text, so the two have
// to change together.
constexpr std::string_view kReplyStyleKey = "agent_reply_style";
// The row used when a call names no project directory, or a blank one. A project has a key of its
// own, made from its path.
constexpr std::string_view kGlobalVocabularyKey = "voice.personal_vocabulary";

using SettingsMethods = SystemNamespaceTest;

TEST_F(SettingsMethods, PingAnswersWhateverItsParamsAndOnlyItsExactName) {
    // Puts the shared runtime on manual time before the first call. Without it the ping would
    // carry the system clock's time and could not equal the fixed `timestampMs` below.
    auto& clock = manual_clock();
    const json ping = {{"ok", true},
                       {"service", "desktop-relay"},
                       {"timestampMs", 1'700'000'000'000},
                       {"capabilities", json::array({"run.cancel.exact-run.v1"})}};
    // An object, null and a plain string all get the same ping, so the params are not decoded at
    // all. The name has to match exactly: another case, a trailing space, a longer name or an
    // empty method part is refused with -32601, and the message repeats the name unchanged,
    // trailing space included.
    const struct {
        std::string method;
        json params;
        json expected;
    } cases[] = {
        {"system.ping", json::object(), ping},
        {"system.ping", {{"any", {1, 2}}}, ping},
        {"system.ping", nullptr, ping},
        {"system.ping", "text", ping},
        {"system.Ping", json::object(), refusal(-32601, "Method not found: system.Ping")},
        {"system.ping ", json::object(), refusal(-32601, "Method not found: system.ping ")},
        {"system.pingx", json::object(), refusal(-32601, "Method not found: system.pingx")},
        {"system.", json::object(), refusal(-32601, "Method not found: system.")},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(c.method, c.params), c.expected) << c.method << " " << c.params;

    // One second on the clock has to show as 1000 more milliseconds, so the time is read at each
    // call and not kept from the first one.
    clock.advance(1s);
    EXPECT_EQ(ask("system.ping")["timestampMs"], 1'700'000'001'000);
}

// The full answer that both the read and the update give. Only `style` varies; the texts and the
// options stay the same whichever style is chosen. JSON arrays compare in order, so "ste" has to
// stay the first option.
json reply_style_setting(std::string_view style) {
    return {{"label", "Reply style"},
            {"description", "How the agents write their replies. Claude uses a change from your next message. Codex uses a "
                            "change in new sessions. An older Codex session can change after Codex compacts its context."},
            {"style", style},
            {"options", json::array({{{"value", "ste"},
                                      {"label", "Simplified Technical English"},
                                      {"description", "Short sentences, one instruction in each sentence, the active voice, "
                                                      "and common words (ASD-STE100)."}},
                                     {{"value", "default"},
                                      {"label", "Default"},
                                      {"description", "Each agent writes in its own style."}}})}};
}

TEST_F(SettingsMethods, ReplyStyleIsReadAndWrittenAsTheJsonTextOfItsName) {
    // The fixed start of the warning. What follows the colon is left out of the comparison.
    const std::string unread = "The default reply style applies, because the saved one is not readable: ";
    // Each row: the saved value before the call (none: no row), the call, the
    // answer's style or error, and the saved value after it.
    const struct {
        // This is the raw text of the row, and a readable value is JSON with its quotes.
        // `"default"` in quotes reads as Default. The bare word is not valid JSON, and `"fancy"`
        // is valid JSON but no known style, so both fall back to "ste" with a warning and leave
        // the row as it was. A missing row also gives "ste", but without a warning.
        std::optional<std::string> saved;
        std::string method;
        json params;
        // The JSON type picks the check: a string is wrapped by `reply_style_setting`, and an
        // object is compared as the whole error.
        json expected;  // a style name, or an error
        std::optional<std::string> saved_after;
        // Set in the two rows whose saved text cannot be read; the other rows also check that no
        // warning is logged.
        bool warns = false;
    } cases[] = {
        {std::nullopt, "system.getReplyStyle", nullptr, "ste", std::nullopt},
        {"\"default\"", "system.getReplyStyle", {{"ignored", true}}, "default", "\"default\""},
        {"default", "system.getReplyStyle", json::object(), "ste", "default", true},
        {"\"fancy\"", "system.getReplyStyle", json::object(), "ste", "\"fancy\"", true},
        {std::nullopt, "system.updateReplyStyle", {{"style", "default"}}, "default", "\"default\""},
        {"\"default\"", "system.updateReplyStyle", {{"style", "ste"}}, "ste", "\"ste\""},
        {std::nullopt, "system.updateReplyStyle", json::array({"default"}), "default", "\"default\""},
        {std::nullopt, "system.updateReplyStyle", {{"style", {{"default", nullptr}}}}, "default", "\"default\""},
        {"\"ste\"", "system.updateReplyStyle", {{"style", "Default"}},
         refusal(-32602, "Invalid system.updateReplyStyle params: unknown variant `Default`, expected `ste` or `default`"),
         "\"ste\""},
        {"\"ste\"", "system.updateReplyStyle", {{"style", 1}},
         refusal(-32602, "Invalid system.updateReplyStyle params: invalid type: integer `1`, expected string or map"),
         "\"ste\""},
        {"\"ste\"", "system.updateReplyStyle", json::object(),
         refusal(-32602, "Invalid system.updateReplyStyle params: missing field `style`"), "\"ste\""},
        {"\"ste\"", "system.updateReplyStyle", {{"style", "default"}, {"tone", "dry"}},
         refusal(-32602, "Invalid system.updateReplyStyle params: unknown field `tone`, expected `style`"), "\"ste\""},
    };
    for (const auto& c : cases) {
        // Rows must not see each other's state. The old row is deleted first, so that a `saved` of
        // none really means no row, and the log is emptied after the store and just before the
        // call. Otherwise the warning of the "fancy" row would still be there for the update row
        // after it, which expects none.
        exec("DELETE FROM app_settings WHERE key = $1", {std::string(kReplyStyleKey)});
        if (c.saved) store(kReplyStyleKey, *c.saved);
        (void)platform::log::capture_drain();
        const json got = ask(c.method, c.params);
        if (c.expected.is_string()) EXPECT_EQ(got, reply_style_setting(c.expected.get<std::string>())) << c.params;
        else EXPECT_EQ(got, c.expected) << c.params;
        // A refused update has to leave the saved text alone. For example, `Default` with a
        // capital letter is an unknown variant, and `"ste"` stays in the row.
        EXPECT_EQ(stored(kReplyStyleKey), c.saved_after) << c.params;
        EXPECT_EQ(logs().find(unread) != std::string::npos, c.warns) << c.params << logs();
    }
}

TEST_F(SettingsMethods, AReplyStyleThatCannotBeWrittenIsTheDatabaseError) {
    // The trigger makes SQLite abort the insert with a known text. The params are valid, so the
    // call gets past decoding and fails at the write itself.
    exec("CREATE TRIGGER refuse_style BEFORE INSERT ON app_settings WHEN NEW.key = 'agent_reply_style' "
         "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    const json got = ask("system.updateReplyStyle", {{"style", "default"}});
    EXPECT_EQ(got["code"], -32005) << got;
    // Looks for the trigger's text inside the message, because the database layers may put words
    // of their own around it.
    EXPECT_NE(got["message"].get<std::string>().find("refused by the test"), std::string::npos) << got;
    // The refused call asked for "default", so reading "ste" shows that nothing was saved.
    EXPECT_EQ(ask("system.getReplyStyle")["style"], "ste");
}

TEST_F(SettingsMethods, VocabulariesAreReadAndWrittenUnderTheGlobalOrTheProjectKey) {
    // The key is made from the trimmed path. The row that sends " /work/app " has to write to this
    // same key.
    const std::string project_key = db_utils::personal_vocabulary_setting_key(std::string("/work/app"));
    std::string accents;
    for (int i = 0; i < 50'000; ++i) accents += "\u00e9";
    const std::string too_many_accents = accents + "\u00e9";
    const std::string limit_text = "Validation error: Personal vocabulary must be 100000 characters or less";
    // Each row: the call, the answer's content and directory (or an error),
    // and the global and project rows afterwards.
    const struct {
        // The rows run in order on one database with no reset between them, so each row's expected
        // state builds on the rows above it. "beta", saved through a blank directory, is still the
        // global text when the null directory is read later. Moving or adding an update changes
        // what the following rows must expect.
        std::string method;
        json params;
        json expected;
        // None means that no row exists, while "" means a row with empty content. Saving empty
        // content therefore keeps the row and does not delete it. Content is saved with its outer
        // spaces, as " alpha " shows; only the directory is trimmed.
        std::optional<std::string> global_after;
        std::optional<std::string> project_after;
    } cases[] = {
        {"system.getVoiceVocabulary", json::object(), {{"content", ""}, {"projectDirectory", nullptr}}, std::nullopt,
         std::nullopt},
        {"system.updateVoiceVocabulary", {{"content", " alpha "}}, {{"content", " alpha "}, {"projectDirectory", nullptr}},
         " alpha ", std::nullopt},
        {"system.updateVoiceVocabulary", {{"projectDirectory", "   "}, {"content", "beta"}},
         {{"content", "beta"}, {"projectDirectory", nullptr}}, "beta", std::nullopt},
        {"system.updateVoiceVocabulary", {{"projectDirectory", " /work/app "}, {"content", "gamma"}},
         {{"content", "gamma"}, {"projectDirectory", "/work/app"}}, "beta", "gamma"},
        {"system.getVoiceVocabulary", {{"projectDirectory", "/work/app"}},
         {{"content", "gamma"}, {"projectDirectory", "/work/app"}}, "beta", "gamma"},
        {"system.getVoiceVocabulary", json::array({"/work/other"}), {{"content", ""}, {"projectDirectory", "/work/other"}},
         "beta", "gamma"},
        {"system.getVoiceVocabulary", {{"projectDirectory", nullptr}}, {{"content", "beta"}, {"projectDirectory", nullptr}},
         "beta", "gamma"},
        {"system.updateVoiceVocabulary", {{"content", std::string(100'000, 'a')}},
         {{"content", std::string(100'000, 'a')}, {"projectDirectory", nullptr}}, std::string(100'000, 'a'), "gamma"},
        {"system.updateVoiceVocabulary", {{"content", std::string(100'001, 'a')}}, refusal(-32004, limit_text),
         std::string(100'000, 'a'), "gamma"},
        {"system.updateVoiceVocabulary", {{"projectDirectory", "/work/app"}, {"content", too_many_accents}},
         refusal(-32004, limit_text), std::string(100'000, 'a'), "gamma"},
        {"system.updateVoiceVocabulary", {{"projectDirectory", "/work/app"}, {"content", accents}},
         {{"content", accents}, {"projectDirectory", "/work/app"}}, std::string(100'000, 'a'), accents},
        {"system.updateVoiceVocabulary", {{"content", ""}}, {{"content", ""}, {"projectDirectory", nullptr}}, "", accents},
        {"system.getVoiceVocabulary", nullptr,
         refusal(-32602,
                 "Invalid system.getVoiceVocabulary params: invalid type: null, expected struct VoiceVocabularyRpcParams"),
         "", accents},
        {"system.updateVoiceVocabulary", {{"projectDirectory", "/work/app"}},
         refusal(-32602, "Invalid system.updateVoiceVocabulary params: missing field `content`"), "", accents},
        {"system.updateVoiceVocabulary", {{"content", 5}},
         refusal(-32602, "Invalid system.updateVoiceVocabulary params: invalid type: integer `5`, expected a string"), "",
         accents},
    };
    for (const auto& c : cases) {
        json got = ask(c.method, c.params);
        // The two times are checked for type and then removed, because their values are not fixed
        // and the table leaves them out. An answer with `createdAt` must have `updatedAt` too:
        // indexing a missing key on this non-const value gives null, which fails the integer
        // check. Errors have neither key and are compared whole.
        if (got.is_object() && got.contains("createdAt")) {
            EXPECT_TRUE(got["createdAt"].is_number_integer() && got["updatedAt"].is_number_integer()) << got;
            got.erase("createdAt");
            got.erase("updatedAt");
        }
        // The params can hold 100,000 characters, so the failure message shows just the first 80
        // bytes.
        EXPECT_EQ(got, c.expected) << c.method << " " << c.params.dump().substr(0, 80);
        // Both rows are checked after each call, so a write to the wrong key is caught even when
        // the answer looks right.
        EXPECT_EQ(stored(kGlobalVocabularyKey), c.global_after) << c.params.dump().substr(0, 80);
        EXPECT_EQ(stored(project_key), c.project_after) << c.params.dump().substr(0, 80);
    }
}

TEST_F(SettingsMethods, TheTranscriptionContextBuildsTheVocabularySectionsForTheProvidersLimit) {
    // Builds the expected prompt with the program's own builder, and takes the default prompt when
    // the builder gives none. The table thus tests which vocabulary text and which limit the
    // method picks, not the wording of the prompt.
    const auto prompt_for = [](std::optional<std::string> vocabulary, std::size_t limit) {
        auto built = prompt::build_transcription_prompt(vocabulary, limit);
        return built ? *built : std::string(prompt::default_transcription_prompt());
    };
    const std::string project_key = db_utils::personal_vocabulary_setting_key(std::string("/work/app"));
    // This project's vocabulary equals the global one once both are trimmed. The answer then has
    // the global section alone and does not repeat the word under a project heading.
    const std::string twin_key = db_utils::personal_vocabulary_setting_key(std::string("/work/twin"));
    // The global section comes first, a blank line separates the two, and the saved texts appear
    // without their outer white space.
    const std::string both = "Global vocabulary:\nKubernetes\n\nProject vocabulary:\nTovalo";
    // Each row: the saved provider (none: no row), the params, and the answer:
    // the vocabulary context and limit the prompt is built from, or an error.
    const struct {
        // A provider in the params wins over the saved one: "openai" gives the OpenAI limit
        // although "gemini" is saved. An absent, null or blank provider falls back to the saved
        // one, and with no saved row the OpenAI limit applies. The name is trimmed and lower-cased
        // first, so " Google " selects the Gemini limit and " Azure " is refused as `azure`. A
        // saved name that is not supported is refused in the same way.
        std::optional<std::string> saved_provider;
        json params;
        std::optional<std::string> vocabulary;
        // Stays 0 in the error rows, where no prompt is built.
        std::size_t limit = 0;
        // Null marks a row that must succeed.
        json error = nullptr;
    } cases[] = {
        {std::nullopt, {{"provider", " Google "}}, "Global vocabulary:\nKubernetes", prompt::kGeminiPromptBudget},
        {std::nullopt, {{"provider", "GEMINI"}, {"projectDirectory", "/work/app"}}, both, prompt::kGeminiPromptBudget},
        {"gemini", {{"provider", "openai"}, {"projectDirectory", " /work/app "}}, both, prompt::kOpenAiPromptBudget},
        {"gemini", json::object(), "Global vocabulary:\nKubernetes", prompt::kGeminiPromptBudget},
        {"gemini", {{"provider", "  "}, {"projectDirectory", "/work/twin"}}, "Global vocabulary:\nKubernetes",
         prompt::kGeminiPromptBudget},
        {std::nullopt, json::array({nullptr, "/work/app"}), both, prompt::kOpenAiPromptBudget},
        {std::nullopt, {{"projectDirectory", "   "}}, "Global vocabulary:\nKubernetes", prompt::kOpenAiPromptBudget},
        {std::nullopt, {{"provider", "azure"}}, std::nullopt, 0,
         refusal(-32004, "Validation error: Unsupported transcription provider: azure")},
        {std::nullopt, {{"provider", " Azure "}}, std::nullopt, 0,
         refusal(-32004, "Validation error: Unsupported transcription provider: azure")},
        {"whisper", json::object(), std::nullopt, 0,
         refusal(-32004, "Validation error: Unsupported transcription provider: whisper")},
        {std::nullopt, json::array({nullptr}), std::nullopt, 0,
         refusal(-32602, "Invalid system.voiceTranscriptionContext params: invalid length 1, expected struct "
                         "VoiceTranscriptionContextRpcParams with 2 elements")},
    };
    // The vocabularies are stored once, before the loop, because the loop deletes just the
    // provider row. The spaces and the line break around the word check that the text is trimmed
    // before it goes into the prompt.
    store(kGlobalVocabularyKey, "  Kubernetes \n");
    store(project_key, "Tovalo");
    store(twin_key, " Kubernetes ");
    for (const auto& c : cases) {
        exec("DELETE FROM app_settings WHERE key = $1", {std::string(commands::media::voice_transcription::kProviderSettingKey)});
        if (c.saved_provider) store(commands::media::voice_transcription::kProviderSettingKey, *c.saved_provider);
        const json got = ask("system.voiceTranscriptionContext", c.params);
        // An error row ends here, since it has no vocabulary or limit to build an expected prompt
        // from.
        if (!c.error.is_null()) {
            EXPECT_EQ(got, c.error) << c.params;
            continue;
        }
        // The flag is true in all these rows because the global vocabulary stays stored throughout
        // the loop, even when no project is named.
        EXPECT_EQ(got, (json{{"prompt", prompt_for(c.vocabulary, c.limit)}, {"hasPersonalVocabulary", true}})) << c.params;
    }

    // Without any vocabulary: the prompt alone, and no vocabulary reported.
    exec("DELETE FROM app_settings");
    // The emptied table has no saved provider either, so the params name one.
    EXPECT_EQ(ask("system.voiceTranscriptionContext", {{"provider", "openai"}}),
              (json{{"prompt", prompt_for(std::nullopt, prompt::kOpenAiPromptBudget)}, {"hasPersonalVocabulary", false}}));
}

TEST_F(SettingsMethods, TheAppearanceThemeIsTheLastPublishedOne) {
    // The published theme belongs to the process and not to the fixture, so one left by an earlier
    // test would be answered here. Clearing it first is what makes the null answer below certain.
    commands::filesystem::html_preview::app_theme::clear_published_app_theme_for_tests();
    EXPECT_EQ(ask("system.appearanceTheme", "anything"), (json{{"theme", nullptr}}));
    namespace app_theme = commands::filesystem::html_preview::app_theme;
    app_theme::AppTheme theme;
    theme.theme_id = "night";
    // One colour fills the whole light side and another the whole dark side, so a single name from
    // each side shows that the two were not exchanged.
    theme.light.assign(app_theme::kAppColors, MUST(commands::filesystem::html_preview::theme::HexColor::parse("#102030")));
    theme.dark.assign(app_theme::kAppColors, MUST(commands::filesystem::html_preview::theme::HexColor::parse("#f0e0d0")));
    app_theme::publish_app_theme(std::move(theme));
    const json got = ask("system.appearanceTheme");
    // This has to stop the test on failure: `got` is const, and indexing a const JSON object with
    // a missing key is undefined in nlohmann::json.
    ASSERT_TRUE(got.contains("theme")) << got;
    EXPECT_EQ(got["theme"]["themeId"], "night");
    EXPECT_EQ(got["theme"]["isDefault"], false);
    EXPECT_EQ(got["theme"]["light"]["background"], "#102030");
    EXPECT_EQ(got["theme"]["dark"]["codeSelection"], "#f0e0d0");
}

TEST_F(SettingsMethods, WithoutTheDatabaseTheSettingsMethodsAnswerItIsNotReady) {
    // This handle has neither the pool nor the settings repository, while the process-wide handle
    // from `SetUp` still has both. The calls below pass `bare` themselves, so the not-ready
    // answers show that these methods take the database from the handle they are given.
    auto bare = make_app(false);
    const json not_ready = refusal(-32005, "Database error: The desktop database is not ready.");
    // Reading the reply style does not fail without a database: it answers the default "ste" and
    // logs the same warning as an unreadable saved value. The vocabulary and the transcription
    // context have no such fallback and return the error.
    EXPECT_EQ(answer(call_on(bare, "system.getReplyStyle", json::object())), reply_style_setting("ste"));
    // `SetUp` emptied the log, so the warning found here comes from the call just above.
    EXPECT_NE(logs().find("The default reply style applies"), std::string::npos);
    EXPECT_EQ(answer(call_on(bare, "system.getVoiceVocabulary", json::object())), not_ready);
    EXPECT_EQ(answer(call_on(bare, "system.voiceTranscriptionContext", json::object())), not_ready);
}

} // namespace
} // namespace tovalo::remote_api::handlers::system::testing
