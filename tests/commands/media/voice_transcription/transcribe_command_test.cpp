// The transcription command through the program's dispatcher, against the
// scripted OpenAI transcriptions endpoint and the scripted Gemini API.
#include "commands/media/audio/stopped_audio_cache/stopped_audio_cache.hpp"
#include "commands/media/voice_transcription/transcription.hpp"
#include "commands/media/voice_transcription/transcription_prompt.hpp"
#include "commands/media/voice_transcription/voice_fixture.hpp"
#include "fakes/fake_gemini/fake_gemini_api.hpp"
#include "fakes/fake_openai/fake_openai_transcriptions.hpp"
#include "platform/encoding/base64.hpp"
#include "support/refusing_port.hpp"

#include <cmath>
#include <limits>

namespace tovalo::commands::media::voice_transcription {
namespace {

using nlohmann::json;
using tovalo::testing::FakeGeminiApi;
using tovalo::testing::FakeOpenAiTranscriptions;
using tovalo::testing::Reply;

constexpr std::string_view kOpenAiKey = "sk-test-key";
constexpr std::string_view kGeminiKey = "gm-test-key";
// Stands before the sentence in provider failures. The dispatcher's "External service error: "
// comes in front of it, and the tests below build their expected messages in that order.
constexpr std::string_view kMarker = "VOICE_TRANSCRIPTION_PROVIDER_UNAVAILABLE: ";

// Byte i is i * 7 modulo 256, so byte 37 is 259 - 256 = 3. As 7 is odd, the pattern runs through
// 256 different values before it repeats, and shifted or cut audio does not compare equal.
std::vector<std::uint8_t> audio_of(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    return bytes;
}

json request_with(std::size_t bytes) {
    // The MIME type and the file name disagree, which lets a test see which of them the upload
    // uses. The bytes become a JSON array of numbers.
    return json{{"audioData", audio_of(bytes)}, {"durationMs", 1500}, {"mimeType", "audio/ogg"}, {"filename", "take.wav"}};
}

// A Gemini API that answers generateContent with `replies` in turn.
FakeGeminiApi::Script transcribe_gemini_script(std::vector<Reply> replies) {
    FakeGeminiApi::Script script;
    script.generate_content = std::move(replies);
    return script;
}

TEST(TranscriptionRequestRulesTest, TheAudioComesFromTheFirstSourceGiven) {
    const auto bytes = audio_of(1024);
    const std::string encoded = platform::encoding::base64_encode(std::span<const std::uint8_t>(bytes));
    // The base64 text wins over the bytes: the result has 1024 bytes, not 2000. Whitespace around
    // the text is ignored.
    EXPECT_EQ(resolve_transcription_audio_data(std::nullopt, "  " + encoded + "\n", audio_of(2000)), bytes);
    // Base64 of spaces only falls through to the bytes.
    EXPECT_EQ(resolve_transcription_audio_data(std::nullopt, std::string("   "), bytes), bytes);
    auto none = resolve_transcription_audio_data(std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().detail(), "No audio data was provided");
    // In order: missing padding, padding that is too short, leftover bits that are not zero, text
    // after the padding, and a space inside. For "QR==", R is 17, binary 010001; its last four
    // bits belong to no byte and must be zero. Good bytes are passed along as well, so bad base64
    // is refused and does not fall through to them.
    for (const std::string bad : {"abc", "QQ=", "QR==", "QQ==\nQQ==", "Q Q=="}) {
        auto refused = resolve_transcription_audio_data(std::nullopt, bad, bytes);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().kind(), ErrorKind::ValidationError);
        EXPECT_TRUE(refused.error().detail().starts_with("Invalid base64 audio data: ")) << refused.error().detail();
    }
}

TEST(TranscriptionRequestRulesTest, SizeDurationAndTemperatureAreChecked) {
    // Comparisons such as nan < 0 and nan > 1 are both false, so a check that only looks for
    // values outside the range would accept it.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The limits are inclusive: 1024 bytes, 1 ms, and temperatures 0 and 1 pass. The row with 0
    // bytes, duration 0 and NaN breaks all three rules and gets the size message, so size is
    // checked first. 1.0000001f rounds to about 1.00000012, the next float above 1.
    const struct {
        std::size_t bytes;
        std::int64_t duration;
        std::optional<float> temperature;
        std::optional<std::string> failure;
    } cases[] = {
        {1024, 1, std::nullopt, std::nullopt},
        {1024, 1, 0.0f, std::nullopt},
        {1024, 1, 1.0f, std::nullopt},
        {1023, 1, std::nullopt, "Audio data too small: 1023 bytes (minimum 1024 bytes required)"},
        {0, 0, nan, "Audio data too small: 0 bytes (minimum 1024 bytes required)"},
        {1024, 0, std::nullopt, "Duration must be greater than 0"},
        {1024, -5, 0.5f, "Duration must be greater than 0"},
        {1024, 1, 1.0000001f, "Temperature must be between 0 and 1"},
        {1024, 1, -0.001f, "Temperature must be between 0 and 1"},
        {1024, 1, nan, "Temperature must be between 0 and 1"},
        {1024, 1, std::numeric_limits<float>::infinity(), "Temperature must be between 0 and 1"},
    };
    for (const auto& c : cases) {
        auto checked = validate_transcription_request(c.bytes, c.duration, c.temperature);
        if (!c.failure) {
            EXPECT_TRUE(checked) << c.bytes << " " << c.duration;
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().detail(), *c.failure);
        }
    }
}

class TranscribeCommandTest : public VoiceCommandsTest {
protected:
    // The wait is a parameter because the oversized upload below needs far longer than 20 seconds.
    platform::shell::IpcAnswer transcribe(json args, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
        return call("transcribe_audio_command", args, wait);
    }
};

TEST_F(TranscribeCommandTest, RequestsThatFailTheChecksReachNoService) {
    // No replies are scripted, and a request that got through would still show up in requests() at
    // the end.
    FakeOpenAiTranscriptions openai(std::string(kOpenAiKey), {});
    // The first argument replaces the OpenAI origin and the second the Gemini one. It is declared
    // after the fake, so it is destroyed before the fake is.
    providers::ScopedTranscriptionOriginsForTests origins(openai.origin(), std::nullopt);
    // With a key in place, none of the refusals below can be due to a missing one.
    put_key("openai_api_key", std::string(kOpenAiKey));
    auto zero_duration = request_with(2048);
    zero_duration["durationMs"] = 0;
    auto hot = request_with(2048);
    // A JSON number is a double. This one stays above 1 when narrowed to float, as it becomes
    // about 1.00000012.
    hot["temperature"] = 1.0000001;
    auto bad_base64 = request_with(2048);
    bad_base64["audioDataBase64"] = "not base64!";
    auto unknown_recording = request_with(2048);
    // Nothing is stored under this id. The request also carries good audioData, but an unknown
    // recording is refused and does not fall back to it.
    unknown_recording["recordingId"] = 987654321;
    auto no_extension = request_with(2048);
    // The request still has a "mimeType", which does not make up for the missing extension.
    no_extension["filename"] = "take";
    auto unknown_model = request_with(2048);
    unknown_model["model"] = "whisper-1";
    const struct {
        json args;
        std::string message;
    } cases[] = {
        {request_with(1023), "Validation error: Audio data too small: 1023 bytes (minimum 1024 bytes required)"},
        {zero_duration, "Validation error: Duration must be greater than 0"},
        {hot, "Validation error: Temperature must be between 0 and 1"},
        {unknown_recording, "Validation error: Recorded audio is no longer available. Please dictate again."},
        {no_extension, "Validation error: Audio file has no extension"},
        {unknown_model, "Validation error: Unsupported transcription model: whisper-1"},
    };
    // The arguments hold thousands of numbers, so a failure prints only their first 80 characters.
    for (const auto& c : cases) EXPECT_EQ(message_of(transcribe(c.args)), c.message) << c.args.dump().substr(0, 80);
    // Only the start of this message is compared, because what follows is the decoder's own
    // detail.
    const std::string base64_message = message_of(transcribe(bad_base64));
    EXPECT_TRUE(base64_message.starts_with("Validation error: Invalid base64 audio data: ")) << base64_message;
    EXPECT_TRUE(openai.requests().empty());
}

TEST_F(TranscribeCommandTest, OpenAiGetsTheFormInOrderWithTheBearerKey) {
    FakeOpenAiTranscriptions openai(std::string(kOpenAiKey), {FakeOpenAiTranscriptions::text("  hello world ")});
    providers::ScopedTranscriptionOriginsForTests origins(openai.origin(), std::nullopt);
    put_key("openai_api_key", std::string(kOpenAiKey));
    auto args = request_with(4096);
    // The form gets "de", while the log line further down shows the language with its spaces.
    args["language"] = "  de ";
    // 0.25 is exact in binary, so its text is the same whether it is held as a float or a double.
    args["temperature"] = 0.25;
    // A quotation mark would end the file name inside the part's header, so it is sent as %22. The
    // capital extension still gives audio/wav.
    args["filename"] = "dictation \"x\".WAV";
    auto answer = transcribe(args);
    ASSERT_TRUE(answer.ok) << answer.json;
    // An OpenAI transcript is passed on with its outer spaces; the Gemini transcript further down
    // arrives trimmed.
    EXPECT_EQ(answer.json, R"({"text":"  hello world "})");

    const auto requests = openai.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + std::string(kOpenAiKey));
    const auto parts = FakeOpenAiTranscriptions::parse_form(requests[0]);
    ASSERT_EQ(parts.size(), 6u);
    const std::vector<std::string> names = {"model", "file", "response_format", "prompt", "language", "temperature"};
    // The names are compared by position, so reordering the form fails here.
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(parts[i].name, names[i]);
    EXPECT_EQ(parts[0].value, "gpt-4o-transcribe");
    EXPECT_EQ(parts[1].filename, "dictation %22x%22.WAV");
    EXPECT_EQ(parts[1].content_type, "audio/wav"); // from the file name, not "mimeType"
    const auto audio = audio_of(4096);
    // Built from iterators, because the audio holds zero bytes and the first byte is one of them.
    EXPECT_EQ(parts[1].value, std::string(audio.begin(), audio.end()));
    EXPECT_EQ(parts[2].value, "json");
    EXPECT_EQ(parts[3].value, *transcription_prompt::build_transcription_prompt(std::nullopt, 1000));
    // The line above gets both sides from the same function, so it still holds when the default
    // instructions are edited. This number does not: a change in their length must be made here
    // too.
    EXPECT_EQ(parts[3].value.size(), 683u);
    EXPECT_EQ(parts[4].value, "de");
    EXPECT_EQ(parts[5].value, "0.25");
    // The key never reaches the log.
    EXPECT_EQ(platform::log::capture_peek().find(kOpenAiKey), std::string::npos);
    // The log shows the request as it came in: audio/ogg although the upload said audio/wav, and
    // the untrimmed language. The model is the resolved one, since the request names none.
    EXPECT_NE(platform::log::capture_peek().find("Transcribing audio: provider=openai, file=dictation \"x\".WAV, "
                                                 "size=4096 bytes, duration=1500ms, mime_type=audio/ogg, "
                                                 "language=Some(\"  de \"), model=gpt-4o-transcribe, session_id=None"),
              std::string::npos)
        << platform::log::capture_peek();
}

TEST_F(TranscribeCommandTest, OpenAiRefusalsGiveTheMarkedSentences) {
    // A 429 has two meanings. "insufficient_quota" in the first field or
    // "organization_spend_limit_exceeded" in the second gives the quota sentence, while
    // "rate_limit_exceeded" or a bare reply gives the rate limit sentence. The last two cases lack
    // a usable text, and their sentence carries no HTTP status.
    const struct {
        Reply reply;
        std::string sentence;
    } cases[] = {
        {FakeOpenAiTranscriptions::error(401, "invalid_request_error", "invalid_api_key"),
         "OpenAI rejected the API key or its permissions. Check Settings > API Keys. (HTTP 401)"},
        {FakeOpenAiTranscriptions::bare(403),
         "OpenAI rejected the API key or its permissions. Check Settings > API Keys. (HTTP 403)"},
        {FakeOpenAiTranscriptions::error(429, "insufficient_quota", ""),
         "OpenAI has no available quota for transcription. Check API credits and limits in OpenAI billing. (HTTP 429)"},
        {FakeOpenAiTranscriptions::error(429, "requests", "organization_spend_limit_exceeded"),
         "OpenAI has no available quota for transcription. Check API credits and limits in OpenAI billing. (HTTP 429)"},
        {FakeOpenAiTranscriptions::error(429, "requests", "rate_limit_exceeded"),
         "OpenAI transcription is rate limited. Wait before trying again. (HTTP 429)"},
        {FakeOpenAiTranscriptions::bare(429), "OpenAI transcription is rate limited. Wait before trying again. (HTTP 429)"},
        {FakeOpenAiTranscriptions::error(500, "server_error", ""), "OpenAI transcription failed. Try again later. (HTTP 500)"},
        {FakeOpenAiTranscriptions::without_text(), "OpenAI returned an invalid transcription response. Try again."},
        {Reply::ok("{\"text\": 5}", "application/json"), "OpenAI returned an invalid transcription response. Try again."},
    };
    put_key("openai_api_key", std::string(kOpenAiKey));
    for (const auto& c : cases) {
        // Each pass has its own fake and origin, and both end with the pass, so no scripted reply
        // carries over to the next case.
        FakeOpenAiTranscriptions openai(std::string(kOpenAiKey), {c.reply});
        providers::ScopedTranscriptionOriginsForTests origins(openai.origin(), std::nullopt);
        auto answer = transcribe(request_with(2048));
        EXPECT_EQ(json_of(answer)["code"], "EXTERNAL_SERVICE_ERROR");
        EXPECT_EQ(message_of(answer), "External service error: " + std::string(kMarker) + c.sentence);
        // One request per call: a 429 or 500 is reported at once and not retried.
        EXPECT_EQ(openai.requests().size(), 1u);
    }
    // The OpenAI path leaves the provider cache alone.
    EXPECT_EQ(cached_provider_status("openai:gpt-4o-transcribe"), std::nullopt);
}

TEST_F(TranscribeCommandTest, NoAnswerFromOpenAiIsTheCouldNotConnectSentence) {
    const std::string expected = "External service error: " + std::string(kMarker) +
                                 "OpenAI transcription could not connect. Check your network and try again.";
    put_key("openai_api_key", std::string(kOpenAiKey));
    {
        // The block ends this origin override before the next one is set up.
        const tovalo::testing::RefusingLoopbackPort refusing;
        providers::ScopedTranscriptionOriginsForTests origins(refusing.origin(), std::nullopt);
        EXPECT_EQ(message_of(transcribe(request_with(2048))), expected);
    }
    FakeOpenAiTranscriptions stalled(std::string(kOpenAiKey), {FakeOpenAiTranscriptions::stall()});
    // The third argument limits the request to 300 ms, so the stalled reply times out well within
    // the 20 seconds the test waits. A timeout gives the same sentence as a refused connection.
    providers::ScopedTranscriptionOriginsForTests origins(stalled.origin(), std::nullopt, std::chrono::milliseconds(300));
    EXPECT_EQ(message_of(transcribe(request_with(2048))), expected);
}

TEST_F(TranscribeCommandTest, KeyProblemsAndTheUploadLimitComeBeforeAnyRequest) {
    FakeOpenAiTranscriptions openai(std::string(kOpenAiKey), {});
    providers::ScopedTranscriptionOriginsForTests origins(openai.origin(), std::nullopt);
    // This test stores no key, so the first call gets the sentence for a missing one.
    EXPECT_EQ(message_of(transcribe(request_with(2048))),
              "External service error: " + std::string(kMarker) + "Add an OpenAI API key in Settings > API Keys.");
    // Over 25,000,000 bytes fails even without a key.
    // Sent as base64: 25,000,001 numbers in a JSON array would be a needlessly large request.
    auto oversized = request_with(0);
    oversized.erase("audioData");
    // One byte over the limit. Base64 turns each started group of 3 bytes into 4 characters, so
    // 25,000,001 bytes give 8,333,334 groups and 33,333,336 characters.
    oversized["audioDataBase64"] = platform::encoding::base64_encode(std::string(25'000'001, 'a'));
    // Parsing and decoding 33 MB of arguments takes the sanitized build tens of seconds on a loaded machine.
    EXPECT_EQ(message_of(transcribe(oversized, std::chrono::minutes(5))),
              "Validation error: This recording exceeds OpenAI's 25 MB upload limit. Use a shorter recording or "
              "select Gemini in Voice settings.");
    // A key that cannot be read has its own sentence, apart from the one for a missing key. The
    // store's own text, "locked", does not appear in it.
    store_->fail(tovalo::testing::FakeSecretStore::Op::Read, "locked");
    EXPECT_EQ(message_of(transcribe(request_with(2048))), "External service error: " + std::string(kMarker) +
                                                              "The OpenAI key could not be read. Check Settings > API Keys.");
    EXPECT_TRUE(openai.requests().empty());
}

TEST_F(TranscribeCommandTest, AStoppedRecordingLeavesTheCacheOnlyOnSuccess) {
    constexpr std::uint64_t kRecording = 4242;
    // 3000 bytes differ from the 5000 in audioData, so the size of the upload tells which source
    // was used.
    ASSERT_TRUE(audio::stopped_audio_cache::store_stopped_native_audio(kRecording, audio_of(3000)));
    FakeOpenAiTranscriptions openai(std::string(kOpenAiKey),
                                    {FakeOpenAiTranscriptions::bare(500), FakeOpenAiTranscriptions::text("again")});
    providers::ScopedTranscriptionOriginsForTests origins(openai.origin(), std::nullopt);
    put_key("openai_api_key", std::string(kOpenAiKey));
    // The recording wins over the other sources.
    auto args = request_with(5000);
    args["recordingId"] = kRecording;
    // Decodes to three bytes, which would be refused as too small if this source were chosen.
    args["audioDataBase64"] = "AAAA";
    // The scripted 500 comes first. The recording must outlive it, or the user could not try again
    // without dictating anew.
    EXPECT_FALSE(transcribe(args).ok);
    // Loading does not remove the entry: the next call still finds the recording.
    EXPECT_TRUE(audio::stopped_audio_cache::load_stopped_native_audio(kRecording));
    auto answer = transcribe(args);
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, R"({"text":"again"})");
    // Index 1 is the second request; the first one got the 500.
    const auto parts = FakeOpenAiTranscriptions::parse_form(openai.requests().at(1));
    ASSERT_GE(parts.size(), 2u);
    EXPECT_EQ(parts[1].value.size(), 3000u);
    // The arguments are unchanged and still carry other audio, but the success removed the
    // recording, and a given id does not fall through to the other sources.
    EXPECT_EQ(message_of(transcribe(args)),
              "Validation error: Recorded audio is no longer available. Please dictate again.");
}

TEST_F(TranscribeCommandTest, TheVocabularyOfTheSessionsProjectJoinsTheGlobalOne) {
    insert_session_row("s1");  // project directory "/p"
    // No project means the global vocabulary. The spaces around the word are gone in the prompt
    // below.
    ASSERT_TRUE(settings_->update_project_personal_vocabulary(std::nullopt, " Tovalo "));
    ASSERT_TRUE(settings_->update_project_personal_vocabulary(std::string("/p"), "Kubernetes"));
    FakeOpenAiTranscriptions openai(std::string(kOpenAiKey),
                                    {FakeOpenAiTranscriptions::text("a"), FakeOpenAiTranscriptions::text("b"),
                                     FakeOpenAiTranscriptions::text("c")});
    providers::ScopedTranscriptionOriginsForTests origins(openai.origin(), std::nullopt);
    put_key("openai_api_key", std::string(kOpenAiKey));
    const std::string global_section = "\n<personal_vocabulary_kb>\nGlobal vocabulary:\nTovalo\n</personal_vocabulary_kb>";
    // The stored session is "s1", so " s1::skills-agent " is trimmed and cut at "::" before the
    // lookup. A blank or unknown session is not an error; it leaves only the global vocabulary.
    const struct {
        json session;
        std::string vocabulary_section;
    } cases[] = {
        {" s1::skills-agent ", "\n<personal_vocabulary_kb>\nGlobal vocabulary:\nTovalo\n\nProject vocabulary:\nKubernetes"
                               "\n</personal_vocabulary_kb>"},
        {"   ", global_section},
        {"missing-session", global_section},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto args = request_with(2048);
        args["sessionId"] = cases[i].session;
        ASSERT_TRUE(transcribe(args).ok);
        // Each pass sends one request, so request i belongs to case i.
        const auto parts = FakeOpenAiTranscriptions::parse_form(openai.requests().at(i));
        ASSERT_GE(parts.size(), 4u);
        // The vocabulary closes the prompt. Comparing only the end keeps this test independent of
        // the wording of the instructions before it.
        EXPECT_TRUE(parts[3].value.ends_with(cases[i].vocabulary_section)) << parts[3].value;
    }
}

TEST_F(TranscribeCommandTest, AGeminiFailureBlocksGeminiForFiveMinutesWithTheSameText) {
    // The second reply is there for the call after the block. A request sent during the block
    // would use it up and fail the checks below.
    FakeGeminiApi gemini(
        transcribe_gemini_script({Reply::status(500, "backend exploded"), FakeGeminiApi::text_reply(" dictated ")}));
    providers::ScopedTranscriptionOriginsForTests origins(std::nullopt, gemini.origin());
    put_key("gemini_api_key", std::string(kGeminiKey));
    auto args = request_with(2048);
    // No settings are stored, so the default provider is OpenAI; this model alone moves the call
    // to Gemini.
    args["model"] = "gemini-flash-latest";
    args["temperature"] = 0.5;
    args["language"] = "en";

    auto first = transcribe(args);
    EXPECT_EQ(json_of(first)["code"], "EXTERNAL_SERVICE_ERROR");
    const std::string message = message_of(first);
    const std::string prefix = "External service error: " + std::string(kMarker) +
                               "Gemini transcription failed. Add or verify the Gemini API key in Settings > API Keys. "
                               "Details: ";
    EXPECT_TRUE(message.starts_with(prefix)) << message;
    // The service's own text is part of the message here, unlike in the OpenAI sentences.
    EXPECT_NE(message.find("backend exploded"), std::string::npos) << message;

    // Blocked: the same text, no doubled prefix, no request.
    clock_->advance(std::chrono::seconds(300));
    // The remembered text must be kept without "External service error: ", since the dispatcher
    // adds that again to this answer.
    EXPECT_EQ(message_of(transcribe(args)), message);
    EXPECT_EQ(gemini.requests_to("POST", "/v1beta/models/gemini-flash-latest:generateContent").size(), 1u);

    clock_->advance(std::chrono::seconds(1));
    auto answer = transcribe(args);
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, R"({"text":"dictated"})");
    const auto sent = gemini.requests_to("POST", "/v1beta/models/gemini-flash-latest:generateContent");
    // The failed call and this last one; the blocked call between them sent nothing.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].header("x-goog-api-key"), std::string(kGeminiKey));
    const auto body = json::parse(sent[1].body);
    const auto audio = audio_of(2048);
    // As with OpenAI, the type comes from "take.wav" and not from the audio/ogg in the request.
    EXPECT_EQ(body["contents"][0]["parts"][0]["inlineData"]["mime_type"], "audio/wav");
    EXPECT_EQ(body["contents"][0]["parts"][0]["inlineData"]["data"],
              platform::encoding::base64_encode(std::span<const std::uint8_t>(audio)));
    // The Gemini budget: the default instructions as system instruction.
    EXPECT_EQ(body["system_instruction"]["parts"][0]["text"],
              *transcription_prompt::build_transcription_prompt(std::nullopt, 1'000'000));
    // 0.5 is exact in binary, so it compares equal even after being held as a float.
    EXPECT_EQ(body["generation_config"]["temperature"], 0.5);
    EXPECT_EQ(sent[1].body.find("\"en\""), std::string::npos); // no language hint for Gemini
    // The success replaces the remembered failure, so the next call is not blocked.
    EXPECT_EQ(cached_provider_status("gemini:gemini-flash-latest"), ProviderOutcome{});
}

TEST_F(TranscribeCommandTest, AMissingGeminiKeyIsRememberedAndASavedSettingClearsIt) {
    FakeGeminiApi gemini(transcribe_gemini_script({FakeGeminiApi::text_reply("ok")}));
    providers::ScopedTranscriptionOriginsForTests origins(std::nullopt, gemini.origin());
    // Written straight to the table, which selects Gemini without going through the save command
    // that clears the cache.
    store_setting("voice.transcription.provider", "gemini");
    const std::string expected = "External service error: " + std::string(kMarker) +
                                 "Gemini transcription needs a Gemini API key. Add it in Settings > API Keys.";
    EXPECT_EQ(message_of(transcribe(request_with(2048))), expected);
    put_key("gemini_api_key", std::string(kGeminiKey));
    // Storing a key does not touch the cache, so the remembered failure still answers although the
    // key is now there.
    EXPECT_EQ(message_of(transcribe(request_with(2048))), expected); // remembered
    // The save repeats the provider already stored. It is the save itself that clears the cache,
    // not a change of value.
    ASSERT_TRUE(call("set_voice_transcription_settings_command",
                     json{{"provider", "gemini"}, {"openaiModel", "gpt-4o-transcribe"},
                          {"geminiModel", "gemini-flash-latest"}})
                    .ok);
    auto answer = transcribe(request_with(2048));
    ASSERT_TRUE(answer.ok) << answer.json;
    // An unreadable key is answered as the store's error and not remembered.
    clear_voice_transcription_provider_cache();
    store_->fail(tovalo::testing::FakeSecretStore::Op::Read, "locked");
    // OpenAI turns an unreadable key into a marked provider failure; on the Gemini path the
    // store's error keeps its own code.
    EXPECT_EQ(json_of(transcribe(request_with(2048)))["code"], "KEYRING_ERROR");
    EXPECT_EQ(cached_provider_status("gemini:gemini-flash-latest"), std::nullopt);
}

} // namespace
} // namespace tovalo::commands::media::voice_transcription
