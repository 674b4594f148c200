// The voice transcription settings: the rules, and the two commands through
// the program's dispatcher on a real settings table.
#include "commands/media/voice_transcription/settings.hpp"

#include "commands/media/voice_transcription/voice_fixture.hpp"

namespace tovalo::commands::media::voice_transcription {
namespace {

using nlohmann::json;

// Compared as plain text, not parsed, so the key order and the lack of spaces in the answer count
// too.
constexpr std::string_view kDefaults =
    R"({"provider":"openai","openaiModel":"gpt-4o-transcribe","geminiModel":"gemini-flash-latest"})";

std::string detail_of(const AppError& error) { return error.detail(); }

// Input that is empty or only whitespace counts as no choice and gives "openai"; it is not an
// error. Anything else is trimmed and lower-cased before it is compared.
TEST(VoiceSettingsRulesTest, ProvidersAreTrimmedAndLowerCased) {
    const struct {
        std::string_view given;
        std::string_view normalized;
    } accepted[] = {{"", "openai"}, {"  \t", "openai"}, {" OpenAI ", "openai"}, {"GEMINI", "gemini"}};
    for (const auto& c : accepted) EXPECT_EQ(normalize_transcription_provider(c.given), c.normalized) << c.given;
    auto refused = normalize_transcription_provider("  Whisper ");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::ValidationError);
    // The message carries the normalized form: "  Whisper " is quoted as "whisper". The model
    // refusals below quote their argument untouched.
    EXPECT_EQ(detail_of(refused.error()), "Unsupported transcription provider: whisper");
}

TEST(VoiceSettingsRulesTest, ModelsMatchExactlyAfterTrimmingAndTheRefusalQuotesTheValueAsPassed) {
    EXPECT_EQ(normalize_openai_transcription_model(" gpt-4o-transcribe\n"), "gpt-4o-transcribe");
    EXPECT_EQ(normalize_gemini_transcription_model("gemini-flash-latest"), "gemini-flash-latest");
    // Models are trimmed but not lower-cased, so the capitals alone make this value fail.
    auto openai = normalize_openai_transcription_model(" GPT-4o-transcribe ");
    ASSERT_FALSE(openai);
    // The second space after the colon and the space before the full stop belong to the argument "
    // GPT-4o-transcribe ". Trimming the value before building the message would break this text.
    EXPECT_EQ(detail_of(openai.error()),
              "Unsupported OpenAI transcription model:  GPT-4o-transcribe . Supported models: gpt-4o-transcribe");
    auto gemini = normalize_gemini_transcription_model("gemini-pro");
    ASSERT_FALSE(gemini);
    EXPECT_EQ(detail_of(gemini.error()),
              "Unsupported Gemini transcription model: gemini-pro. Supported models: gemini-flash-latest");
}

TEST(VoiceSettingsRulesTest, ARequestedModelChoosesProviderAndModel) {
    // The settings choose "openai", so an answer of "gemini" below can only come from the
    // requested model.
    const VoiceTranscriptionSettings settings{"openai", "gpt-4o-transcribe", "gemini-flash-latest"};
    EXPECT_EQ(resolve_transcription_provider(std::nullopt, settings), "openai");
    // A blank request counts as no request and falls back to the provider in the settings.
    EXPECT_EQ(resolve_transcription_provider(std::string("  "), settings), "openai");
    EXPECT_EQ(resolve_transcription_provider(std::string(" gemini-flash-latest "), settings), "gemini");
    EXPECT_EQ(resolve_transcription_model("gemini", std::string(" gemini-flash-latest "), settings),
              "gemini-flash-latest");
    EXPECT_EQ(resolve_transcription_model("openai", std::nullopt, settings), "gpt-4o-transcribe");
    // Here the refusal quotes the trimmed value: " whisper-1 " is reported as "whisper-1".
    auto unknown = resolve_transcription_provider(std::string(" whisper-1 "), settings);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(detail_of(unknown.error()), "Unsupported transcription model: whisper-1");
    // The provider argument is checked even when no model is requested.
    auto bad_provider = resolve_transcription_model("azure", std::nullopt, settings);
    ASSERT_FALSE(bad_provider);
    EXPECT_EQ(detail_of(bad_provider.error()), "Unsupported transcription provider: azure");
}

TEST(VoiceSettingsRulesTest, TheFileNameExtensionGivesTheMimeType) {
    // Case is ignored and the last dot decides, so "a.b.mp4" is read as mp4. In "dir.x/a.m4a" the
    // dot of the directory plays no part.
    const struct {
        std::string_view name;
        std::string_view mime;
    } known[] = {{"a.wav", "audio/wav"},   {"a.MP3", "audio/mpeg"},   {"dir.x/a.m4a", "audio/mp4"},
                 {"a.b.mp4", "audio/mp4"}, {"a.Ogg", "audio/ogg"},    {"a.aac", "audio/aac"},
                 {"a.webm", "audio/webm"}, {"a.flac", "audio/flac"}};
    for (const auto& c : known) EXPECT_EQ(get_mime_type_from_filename(c.name), c.mime) << c.name;
    // These have no usable extension: no dot, only a leading dot, a dot only in the directory,
    // nothing after the dot, and an extension that is not valid UTF-8. The escape \xFF stops
    // before "v", which is no hex digit, so the name holds the single byte 0xFF.
    for (std::string_view none : {"recording", ".wav", "dir.wav/recording", "trailing.", "bad.w\xFFv"}) {
        auto refused = get_mime_type_from_filename(none);
        ASSERT_FALSE(refused) << none;
        EXPECT_EQ(detail_of(refused.error()), "Audio file has no extension") << none;
    }
    auto unknown = get_mime_type_from_filename("voice.OPUS");
    ASSERT_FALSE(unknown);
    // The lookup ignores case, but the message keeps the extension as written, with its dot.
    EXPECT_EQ(detail_of(unknown.error()), "Unsupported audio file extension for transcription: .OPUS");
}

// Adds nothing to the fixture; it gives these tests their own suite name.
class VoiceSettingsCommandsTest : public VoiceCommandsTest {};

TEST_F(VoiceSettingsCommandsTest, NoRowsAnswerTheDefaults) {
    auto answer = call("get_voice_transcription_settings_command");
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, kDefaults);
}

TEST_F(VoiceSettingsCommandsTest, ASaveStoresNormalisedValuesAndAnswersThem) {
    const struct {
        std::string_view provider;
        std::string_view stored;
    } cases[] = {{"", "openai"}, {"  ", "openai"}, {" OpenAI ", "openai"}, {"Gemini", "gemini"}};
    // The passes share one table, so from the second pass on a save replaces existing rows. The
    // last one turns a stored "openai" into "gemini".
    for (const auto& c : cases) {
        auto answer = call("set_voice_transcription_settings_command",
                           json{{"provider", c.provider},
                                {"openaiModel", " gpt-4o-transcribe "},
                                {"geminiModel", "gemini-flash-latest\t"}});
        ASSERT_TRUE(answer.ok) << answer.json;
        EXPECT_EQ(json_of(answer), (json{{"provider", c.stored},
                                         {"openaiModel", "gpt-4o-transcribe"},
                                         {"geminiModel", "gemini-flash-latest"}}));
        // Reading the rows shows that the values are normalized before they are written, not just
        // in the answer.
        EXPECT_EQ(stored("voice.transcription.provider"), c.stored);
        EXPECT_EQ(stored("voice.transcription.openai_model"), "gpt-4o-transcribe");
        EXPECT_EQ(stored("voice.transcription.gemini_model"), "gemini-flash-latest");
        // Compared as text, so reading must give the same bytes as the save answered, key order
        // included.
        EXPECT_EQ(call("get_voice_transcription_settings_command").json, answer.json);
    }
}

TEST_F(VoiceSettingsCommandsTest, ARefusedValueWritesNothingAndLeavesTheCache) {
    // This entry serves as a witness: it would be gone if a refused save cleared the cache.
    remember_provider_failure("openai:gpt-4o-transcribe", "kept");
    // Each case has one bad value and two good ones, so the message shows which check refused it.
    const struct {
        json args;
        std::string message;
    } cases[] = {
        {json{{"provider", "openai"}, {"openaiModel", "GPT-4o-transcribe"}, {"geminiModel", "gemini-flash-latest"}},
         "Validation error: Unsupported OpenAI transcription model: GPT-4o-transcribe. Supported models: "
         "gpt-4o-transcribe"},
        {json{{"provider", "gemini"}, {"openaiModel", "gpt-4o-transcribe"}, {"geminiModel", "gemini-2.5-pro"}},
         "Validation error: Unsupported Gemini transcription model: gemini-2.5-pro. Supported models: "
         "gemini-flash-latest"},
        {json{{"provider", "azure"}, {"openaiModel", "gpt-4o-transcribe"}, {"geminiModel", "gemini-flash-latest"}},
         "Validation error: Unsupported transcription provider: azure"},
    };
    for (const auto& c : cases) {
        auto answer = call("set_voice_transcription_settings_command", c.args);
        EXPECT_EQ(json_of(answer)["code"], "VALIDATION_ERROR");
        EXPECT_EQ(message_of(answer), c.message);
    }
    // In the first two cases the provider is valid and only a model is bad. A missing provider row
    // therefore means that the values are checked before the first write.
    EXPECT_EQ(stored("voice.transcription.provider"), std::nullopt);
    EXPECT_EQ(stored("voice.transcription.openai_model"), std::nullopt);
    EXPECT_EQ(stored("voice.transcription.gemini_model"), std::nullopt);
    // An empty optional means nothing is remembered, a default ProviderOutcome is a success, and
    // an unexpected value is a failure with its text.
    EXPECT_EQ(cached_provider_status("openai:gpt-4o-transcribe"), ProviderOutcome(std::unexpected("kept")));
    // Every argument is required.
    auto missing = call("set_voice_transcription_settings_command", json{{"provider", "openai"}});
    EXPECT_FALSE(missing.ok);
    // A missing argument is answered with a bare JSON string, while a refused value gives an
    // object with a code.
    EXPECT_TRUE(json_of(missing).is_string()) << missing.json;
}

TEST_F(VoiceSettingsCommandsTest, ASuccessfulSaveEmptiesTheProviderCache) {
    // Entries are keyed by provider and model. The save below chooses OpenAI, yet the Gemini entry
    // must go too.
    remember_provider_success("openai:gpt-4o-transcribe");
    remember_provider_failure("gemini:gemini-flash-latest", "VOICE_TRANSCRIPTION_PROVIDER_UNAVAILABLE: x");
    auto answer = call("set_voice_transcription_settings_command",
                       json{{"provider", "openai"}, {"openaiModel", "gpt-4o-transcribe"},
                            {"geminiModel", "gemini-flash-latest"}});
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(cached_provider_status("openai:gpt-4o-transcribe"), std::nullopt);
    EXPECT_EQ(cached_provider_status("gemini:gemini-flash-latest"), std::nullopt);
}

TEST_F(VoiceSettingsCommandsTest, AnInvalidStoredValueIsReportedNotDefaulted) {
    const struct {
        std::string_view key;
        std::string_view value;
        std::string message;
    } cases[] = {
        {"voice.transcription.provider", "whisper", "Validation error: Unsupported transcription provider: whisper"},
        {"voice.transcription.openai_model", "whisper-1",
         "Validation error: Unsupported OpenAI transcription model: whisper-1. Supported models: gpt-4o-transcribe"},
        {"voice.transcription.gemini_model", "Gemini-Flash-Latest",
         "Validation error: Unsupported Gemini transcription model: Gemini-Flash-Latest. Supported models: "
         "gemini-flash-latest"},
    };
    for (const auto& c : cases) {
        // Written straight to the table, because the save command would refuse these values.
        store_setting(c.key, c.value);
        EXPECT_EQ(message_of(call("get_voice_transcription_settings_command")), c.message) << c.key;
        // The provider check reads the same settings, so a bad row stops it with the same message.
        EXPECT_EQ(message_of(call("check_voice_transcription_provider_command")), c.message) << c.key;
        // Each bad row is removed before the next case. A leftover provider row could otherwise be
        // reported in place of the model under test.
        ASSERT_TRUE(settings_->delete_setting(c.key));
    }
    EXPECT_EQ(call("get_voice_transcription_settings_command").json, kDefaults);
}

TEST_F(VoiceSettingsCommandsTest, AFailedWriteEndsTheSaveAndKeepsTheCache) {
    remember_provider_success("openai:gpt-4o-transcribe");
    // The trigger refuses only the Gemini model row. In SQLite, RAISE(ABORT) undoes the failing
    // statement but keeps rows written by earlier ones.
    exec("CREATE TRIGGER refuse_gemini_model BEFORE INSERT ON app_settings WHEN NEW.key = "
         "'voice.transcription.gemini_model' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    auto answer = call("set_voice_transcription_settings_command",
                       json{{"provider", "gemini"}, {"openaiModel", "gpt-4o-transcribe"},
                            {"geminiModel", "gemini-flash-latest"}});
    EXPECT_EQ(json_of(answer)["code"], "DATABASE_ERROR");
    EXPECT_NE(message_of(answer).find("Failed to set app setting: "), std::string::npos);
    // The rows written before the failure stay.
    EXPECT_EQ(stored("voice.transcription.provider"), "gemini");
    // The cache is cleared only after the writes succeed, so the remembered success is still there
    // although the provider row has changed.
    EXPECT_EQ(cached_provider_status("openai:gpt-4o-transcribe"), ProviderOutcome{});
}

} // namespace
} // namespace tovalo::commands::media::voice_transcription
