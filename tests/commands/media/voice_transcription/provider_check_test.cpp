// The provider cache, the OpenAI form and refusal texts, the silent test
// recording, and the provider check command through the dispatcher.
#include "commands/media/voice_transcription/provider_check.hpp"
#include "commands/media/voice_transcription/providers/openai.hpp"
#include "commands/media/voice_transcription/providers/probe_wav.hpp"
#include "commands/media/voice_transcription/voice_fixture.hpp"
#include "fakes/fake_gemini/fake_gemini_api.hpp"
#include "fakes/fake_openai/fake_openai_transcriptions.hpp"
#include "platform/encoding/base64.hpp"

namespace tovalo::commands::media::voice_transcription {
namespace {

using nlohmann::json;
using tovalo::testing::FakeGeminiApi;
using tovalo::testing::FakeOpenAiTranscriptions;
using tovalo::testing::Reply;

// Checks how the program finds out, remembers and words whether the chosen transcription provider
// can be used. The first tests call the parts directly: the cache on a clock moved by hand, the
// refusal texts, the upload form and the silent recording. The later ones send the check command
// through the dispatcher to fake OpenAI and Gemini servers, where a cached result answers without
// a request and a new probe uploads the silent recording. Counting requests and key reads tells a
// cached answer from a fresh one, so the order of checks, clock steps and key changes within a
// test matters.
constexpr std::string_view kCheckOpenAiKey = "sk-check-key";
constexpr std::string_view kCheckGeminiKey = "gm-check-key";
// A std::string rather than a string_view, so that the expected texts below can be joined to it
// with +.
const std::string kMarked = "VOICE_TRANSCRIPTION_PROVIDER_UNAVAILABLE: ";

// A Gemini API that answers generateContent with `replies` in turn.
FakeGeminiApi::Script check_gemini_script(std::vector<Reply> replies) {
    FakeGeminiApi::Script script;
    script.generate_content = std::move(replies);
    return script;
}

class ProviderCacheTest : public VoiceCommandsTest {};

// Both limits are inclusive. The failure is still there at 300 s and gone at 301; the success is
// there at 300 + 1 + 599 = 900 s and gone at 901.
TEST_F(ProviderCacheTest, EntriesLastNineHundredOrThreeHundredSeconds) {
    remember_provider_success("openai:m");
    remember_provider_failure("gemini:m", "failed");
    clock_->advance(std::chrono::seconds(300));
    // An empty outcome means a remembered success, an unexpected one a remembered failure with its
    // text, and nullopt that nothing is known and a probe is due.
    EXPECT_EQ(cached_provider_status("openai:m"), ProviderOutcome{});
    EXPECT_EQ(cached_provider_status("gemini:m"), ProviderOutcome(std::unexpected("failed")));
    clock_->advance(std::chrono::seconds(1));
    EXPECT_EQ(cached_provider_status("gemini:m"), std::nullopt);
    clock_->advance(std::chrono::seconds(599));
    EXPECT_EQ(cached_provider_status("openai:m"), ProviderOutcome{});
    clock_->advance(std::chrono::seconds(1));
    EXPECT_EQ(cached_provider_status("openai:m"), std::nullopt);

    remember_provider_success("openai:m");
    // Forgetting leaves the same state as a name that was not stored at all, as the next two lines
    // show.
    forget_provider_status("openai:m");
    EXPECT_EQ(cached_provider_status("openai:m"), std::nullopt);
    EXPECT_EQ(cached_provider_status("never"), std::nullopt);
}

TEST(ProviderTextsTest, ErrorBodiesAreTrimmedToFiveHundredCharacters) {
    EXPECT_EQ(trim_error_body("  short \n"), "short");
    // Exactly 500 characters is the longest text that stays whole and gets no dots.
    const std::string exactly(500, 'x');
    EXPECT_EQ(trim_error_body(exactly), exactly);
    std::string long_text;
    for (int i = 0; i < 2000; ++i) long_text += "\xC3\xA9"; // characters, not bytes
    const std::string trimmed = trim_error_body(" " + long_text + " ");
    // Each of these characters takes two bytes in UTF-8, so 500 of them are the first 1000 bytes.
    // The blanks around the text go first; otherwise the leading one would take up a place in the
    // 500.
    EXPECT_EQ(trimmed, long_text.substr(0, 1000) + "...");
}

TEST(ProviderTextsTest, OpenAiRefusalsByStatusAndError) {
    using providers::openai::OpenAiError;
    using providers::openai::response_error;
    const std::string quota = kMarked +
                              "OpenAI has no available quota for transcription. Check API credits and limits in "
                              "OpenAI billing. (HTTP 429)";
    const std::string limited = kMarked + "OpenAI transcription is rate limited. Wait before trying again. (HTTP 429)";
    // The first member of the error is its code. "insufficient_quota" counts in either member, the
    // other quota names in the code alone. The error matters just for status 429: with 500 the
    // same quota code gives the general text.
    const struct {
        long status;
        std::optional<OpenAiError> error;
        std::string text;
    } cases[] = {
        {401, std::nullopt,
         kMarked + "OpenAI rejected the API key or its permissions. Check Settings > API Keys. (HTTP 401)"},
        {403, OpenAiError{},
         kMarked + "OpenAI rejected the API key or its permissions. Check Settings > API Keys. (HTTP 403)"},
        {429, OpenAiError{std::nullopt, "insufficient_quota"}, quota},
        {429, OpenAiError{"insufficient_quota", std::nullopt}, quota},
        {429, OpenAiError{"credit_balance_exhausted", "x"}, quota},
        {429, OpenAiError{"project_spend_limit_exceeded", std::nullopt}, quota},
        {429, OpenAiError{"organization_usage_limit_exceeded", std::nullopt}, quota},
        {429, OpenAiError{std::nullopt, "credit_balance_exhausted"}, limited}, // only "code" names those
        {429, std::nullopt, limited},
        {500, OpenAiError{"insufficient_quota", std::nullopt}, kMarked + "OpenAI transcription failed. Try again later. (HTTP 500)"},
        {400, std::nullopt, kMarked + "OpenAI transcription failed. Try again later. (HTTP 400)"},
    };
    for (const auto& c : cases) EXPECT_EQ(response_error(c.status, c.error), c.text) << c.status;
    EXPECT_FALSE(providers::openai::parse_error_response("not json"));
    // A code of the wrong type makes the whole error unreadable, while a null code is accepted
    // like an absent one and unknown members are passed over.
    EXPECT_FALSE(providers::openai::parse_error_response(R"({"error":{"code":5}})"));
    EXPECT_TRUE(providers::openai::parse_error_response(R"({"error":{"code":null,"message":"m"}})"));
    // Text after the closing brace spoils the reply; blanks around it and extra members do not.
    EXPECT_FALSE(providers::openai::parse_transcription_response(R"({"text":"a"} x)"));
    EXPECT_EQ(providers::openai::parse_transcription_response(" {\"text\":\"a\",\"x\":1}\n"), "a");
}

TEST(ProviderTextsTest, TheFormBoundaryOccursInNoPart) {
    // Audio that holds what a boundary looks like, and a prompt, language and temperature.
    const std::string audio_text = "--tovalo-form-\r\n--\r\nContent-Disposition: form-data; name=\"model\"\r\n";
    const std::vector<std::uint8_t> audio(audio_text.begin(), audio_text.end());
    // The arguments are the awkward ones: a line break in the file name, a temperature so small
    // that it is easily written with an exponent, and a language of blanks.
    auto form = providers::openai::build_form("gpt-4o-transcribe", audio, "a\r\nb.wav", 0.0000001f, "audio/wav",
                                              std::string("   "), "a prompt");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->content_type, "multipart/form-data; boundary=" + form->boundary);
    // The request is put together by hand, without a server. It needs the content type as a header
    // because that is where the boundary is named.
    tovalo::testing::SeenRequest seen{"POST", "/v1/audio/transcriptions", {{"Content-Type", form->content_type}},
                                      form->body};
    const auto parts = FakeOpenAiTranscriptions::parse_form(seen);
    ASSERT_EQ(parts.size(), 5u); // a blank language is left out
    EXPECT_EQ(parts[1].value, audio_text);
    // CR and LF are percent-encoded; raw ones would end the header line and let the rest of the
    // name pass for a header of its own.
    EXPECT_EQ(parts[1].filename, "a%0D%0Ab.wav");
    EXPECT_EQ(parts[3].name, "prompt");
    EXPECT_EQ(parts[4].name, "temperature");
    // The number is written in plain decimals, not as 1e-07, and without the digits that widening
    // the float to a double would add.
    EXPECT_EQ(parts[4].value, "0.0000001");
    // A boundary found inside the audio would end that part early and cut the recording.
    EXPECT_EQ(std::string(audio_text).find(form->boundary), std::string::npos);

    // A recording of exactly this size must still be accepted, here with neither temperature nor
    // language and with an empty prompt.
    const std::vector<std::uint8_t> limit(25'000'000);
    EXPECT_TRUE(providers::openai::build_form("m", limit, "a.wav", std::nullopt, "audio/wav", std::nullopt, ""));
}

TEST(ProviderTextsTest, TheProbeIsPointSevenSecondsOfSilence) {
    const auto wav = providers::provider_probe::build_transcription_probe_wav();
    // The 44 header bytes compared below leave 22,400 bytes of samples.
    ASSERT_EQ(wav.size(), 22'444u);
    // Numbers in a RIFF header are little-endian, so the low byte comes first.
    const std::vector<std::uint8_t> header = {
        'R', 'I', 'F', 'F', 0xA4, 0x57, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
        0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 0x80, 0x57, 0, 0};
    EXPECT_EQ(std::vector<std::uint8_t>(wav.begin(), wav.begin() + 44), header);
    EXPECT_TRUE(std::all_of(wav.begin() + 44, wav.end(), [](std::uint8_t b) { return b == 0; }));
}

class ProviderCheckCommandTest : public VoiceCommandsTest {
protected:
    // Without a value the argument is left out entirely, which is a different request from one
    // that says false; both must accept a cached result.
    platform::shell::IpcAnswer check(std::optional<bool> force = std::nullopt) {
        json args = {{"sessionId", "ignored"}};
        if (force) args["forceRefresh"] = *force;
        return call("check_voice_transcription_provider_command", args);
    }
    // Builds the expected answer as text. The ordered JSON type keeps the fields in the order they
    // are set here, where the plain one would sort them by name and the comparison would fail.
    static std::string check_text(std::string_view provider, std::string_view model, std::optional<std::string> issue) {
        const bool openai = provider == "openai";
        nlohmann::ordered_json out;
        out["provider"] = provider;
        out["model"] = model;
        out["available"] = !issue;
        // Both arms must have one type, hence the wrapped nullptr. The field is present as null on
        // success, not left out.
        out["issueMessage"] = issue ? nlohmann::ordered_json(*issue) : nlohmann::ordered_json(nullptr);
        // Both flags depend on the provider alone, so they stay true for OpenAI even when it is
        // available.
        out["canUseGemini"] = openai;
        out["canUseOpenaiBilling"] = openai;
        return out.dump();
    }
};

TEST_F(ProviderCheckCommandTest, AnOpenAiSuccessIsAnsweredFromTheCacheUntilForced) {
    // An empty transcript is a success, as silence has no words. The 401 is kept for the forced
    // check.
    FakeOpenAiTranscriptions openai(std::string(kCheckOpenAiKey),
                                    {FakeOpenAiTranscriptions::text(""), FakeOpenAiTranscriptions::bare(401)});
    // Must outlive the calls below, as it points the OpenAI requests at the fake for as long as it
    // exists.
    providers::ScopedTranscriptionOriginsForTests origins(openai.origin(), std::nullopt);
    put_key("openai_api_key", std::string(kCheckOpenAiKey));
    const std::string available = check_text("openai", "gpt-4o-transcribe", std::nullopt);
    auto first = check();
    ASSERT_TRUE(first.ok) << first.json;
    EXPECT_EQ(first.json, available);

    const auto requests = openai.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto parts = FakeOpenAiTranscriptions::parse_form(requests[0]);
    // Two parts fewer than the form with a prompt and a temperature above; an absent option adds
    // no empty part.
    ASSERT_EQ(parts.size(), 3u); // no prompt, language or temperature
    EXPECT_EQ(parts[1].filename, "dictation-preflight.wav");
    EXPECT_EQ(parts[1].content_type, "audio/wav");
    const auto probe = providers::provider_probe::build_transcription_probe_wav();
    EXPECT_EQ(parts[1].value, std::string(probe.begin(), probe.end()));

    // Cached for 900 s: no key read, no request.
    clock_->advance(std::chrono::seconds(899));
    // Taken before the cached check, so that an unchanged count proves the key store was left
    // alone.
    const auto reads = store_->calls(tovalo::testing::FakeSecretStore::Op::Read);
    EXPECT_EQ(check(false).json, available);
    EXPECT_EQ(store_->calls(tovalo::testing::FakeSecretStore::Op::Read), reads);
    EXPECT_EQ(openai.requests().size(), 1u);

    // The entry is 899 s old and still valid, so it is the force flag that causes the second
    // request.
    auto forced = check(true);
    EXPECT_EQ(forced.json,
              check_text("openai", "gpt-4o-transcribe",
                         kMarked + "OpenAI rejected the API key or its permissions. Check Settings > API Keys. (HTTP 401)"));
    EXPECT_EQ(openai.requests().size(), 2u);
    // The success would have had one more second to live; the answer now shows the 401, so a
    // forced check writes its result back for later ones.
    EXPECT_EQ(check().json, forced.json); // the failure replaced the entry
}

TEST_F(ProviderCheckCommandTest, OpenAiKeyFailuresAreRememberedUntilAKeyCommandEmptiesTheCache) {
    FakeOpenAiTranscriptions openai(std::string(kCheckOpenAiKey), {FakeOpenAiTranscriptions::text("")});
    providers::ScopedTranscriptionOriginsForTests origins(openai.origin(), std::nullopt);
    const std::string missing =
        check_text("openai", "gpt-4o-transcribe", kMarked + "Add an OpenAI API key in Settings > API Keys.");
    EXPECT_EQ(check().json, missing);
    // Written straight into the store, past the command that would empty the cache, which is why
    // the next check still reports the key as missing.
    put_key("openai_api_key", std::string(kCheckOpenAiKey));
    EXPECT_EQ(check().json, missing); // remembered
    // Storing the key through the page's command empties the cache.
    ASSERT_TRUE(call("set_openai_api_key_command", json{{"apiKey", kCheckOpenAiKey}}).ok);
    EXPECT_EQ(check().json, check_text("openai", "gpt-4o-transcribe", std::nullopt));

    ASSERT_TRUE(call("delete_openai_api_key_command").ok);
    // The check above left a success in the cache. That the next one reports a read failure shows
    // that deleting the key emptied the cache as well.
    store_->fail(tovalo::testing::FakeSecretStore::Op::Read, "locked");
    EXPECT_EQ(check().json, check_text("openai", "gpt-4o-transcribe",
                                       kMarked + "The OpenAI key could not be read. Check Settings > API Keys."));
    // Reading works again, and the key is deleted by now. A fresh look would therefore say that a
    // key must be added; the old text proves that the read failure was remembered.
    store_->fail(tovalo::testing::FakeSecretStore::Op::Read, std::nullopt);
    EXPECT_EQ(check().json, check_text("openai", "gpt-4o-transcribe",
                                       kMarked + "The OpenAI key could not be read. Check Settings > API Keys."));
    // Of the six checks, the one made after the key was set through the command is the one that
    // reached the server.
    EXPECT_EQ(openai.requests().size(), 1u);
}

TEST_F(ProviderCheckCommandTest, GeminiKeyFailuresAreNotRememberedAndProbesUseTheLastModelSegment) {
    // A reply without candidates is enough: the probe asks whether the request is accepted, not
    // what the model says.
    FakeGeminiApi gemini(check_gemini_script({Reply::ok(R"({"candidates":[]})", "application/json")}));
    providers::ScopedTranscriptionOriginsForTests origins(std::nullopt, gemini.origin());
    store_setting("voice.transcription.provider", "gemini");
    EXPECT_EQ(check().json,
              check_text("gemini", "gemini-flash-latest",
                         kMarked + "Gemini transcription needs a Gemini API key. Add it in Settings > API Keys."));
    // The first check found no key. Had that been remembered, this failure could not show in the
    // next answer.
    store_->fail(tovalo::testing::FakeSecretStore::Op::Read, "the keyring is locked");
    const auto unreadable = json::parse(check().json);
    EXPECT_TRUE(unreadable["issueMessage"].get<std::string>().starts_with(
        kMarked + "Gemini transcription key status could not be checked. Details: Keyring error: "))
        << unreadable.dump();
    store_->fail(tovalo::testing::FakeSecretStore::Op::Read, std::nullopt);
    // Written past the key command, so no command empties the cache here. The success that follows
    // thus shows that neither key failure was stored, unlike for OpenAI.
    put_key("gemini_api_key", std::string(kCheckGeminiKey));
    // Not remembered: the stored key is probed at once.
    EXPECT_EQ(check().json, check_text("gemini", "gemini-flash-latest", std::nullopt));
    const auto probes = gemini.requests_to("POST", "/v1beta/models/gemini-flash-latest:generateContent");
    // The two checks without a usable key sent nothing.
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].header("x-goog-api-key"), std::string(kCheckGeminiKey));
    const auto body = json::parse(probes[0].body);
    const auto wav = providers::provider_probe::build_transcription_probe_wav();
    // The audio is spliced into the expected text as base64. Parsing both sides makes the order of
    // the fields irrelevant.
    EXPECT_EQ(body["contents"], json::parse(R"([{"role":"user","parts":[{"inlineData":{"mime_type":"audio/wav","data":")" +
                                            platform::encoding::base64_encode(std::span<const std::uint8_t>(wav)) +
                                            R"("}},{"text":"Check whether this audio can be processed for )"
                                            R"(transcription. Return a short status."}]}])"));
    EXPECT_FALSE(body.contains("system_instruction"));
    EXPECT_EQ(body["generation_config"], (json{{"temperature", 0.0}, {"max_output_tokens", 16}}));
    // Entries are named provider:model. A successful probe is remembered even though the key
    // failures before it were not.
    EXPECT_EQ(cached_provider_status("gemini:gemini-flash-latest"), ProviderOutcome{});
}

TEST_F(ProviderCheckCommandTest, ALongGeminiErrorIsCutToFiveHundredCharacters) {
    const std::string body(2000, 'e');
    // One scripted refusal is enough, since the second check below must not send a request.
    FakeGeminiApi gemini(check_gemini_script({Reply::status(400, body)}));
    providers::ScopedTranscriptionOriginsForTests origins(std::nullopt, gemini.origin());
    store_setting("voice.transcription.provider", "gemini");
    put_key("gemini_api_key", std::string(kCheckGeminiKey));
    const auto answer = json::parse(check().json);
    EXPECT_FALSE(answer["available"].get<bool>());
    const std::string issue = answer["issueMessage"];
    const std::string prefix = kMarked +
                               "Gemini transcription preflight failed. Add or verify the Gemini API key in Settings > "
                               "API Keys. Details: ";
    ASSERT_TRUE(issue.starts_with(prefix)) << issue;
    const std::string details = issue.substr(prefix.size());
    // 500 characters of the body and the three dots; the prefix in front does not count towards
    // the limit.
    EXPECT_EQ(details.size(), 503u);
    EXPECT_TRUE(details.ends_with("eee...")) << details;
    // Remembered for 300 s: the same text without a request.
    EXPECT_EQ(json::parse(check().json)["issueMessage"], issue);
    // Unlike a missing or unreadable key, a refusal from Gemini itself is remembered.
    EXPECT_EQ(gemini.requests().size(), 1u);
    // The key commands empty the cache for Gemini too.
    ASSERT_TRUE(call("set_gemini_api_key_command", json{{"apiKey", kCheckGeminiKey}}).ok);
    // The cache is read directly, because another check would send a request that has no scripted
    // reply.
    EXPECT_EQ(cached_provider_status("gemini:gemini-flash-latest"), std::nullopt);
}

TEST_F(ProviderCheckCommandTest, TheCheckFollowsTheConfiguredModelAndProvider) {
    FakeOpenAiTranscriptions openai(std::string(kCheckOpenAiKey), {});
    providers::ScopedTranscriptionOriginsForTests origins(openai.origin(), std::nullopt);
    // Both outcomes are put into the cache by hand and no key is stored, so an answer that did not
    // come from the cache would complain about the key.
    remember_provider_success("openai:gpt-4o-transcribe");
    remember_provider_failure("gemini:gemini-flash-latest", kMarked + "earlier");
    EXPECT_EQ(check().json, check_text("openai", "gpt-4o-transcribe", std::nullopt));
    store_setting("voice.transcription.provider", "gemini");
    // The new setting takes effect at the next check, and the entry of the other provider is not
    // mixed up with it.
    EXPECT_EQ(check().json, check_text("gemini", "gemini-flash-latest", kMarked + "earlier"));
    EXPECT_TRUE(openai.requests().empty());
}

} // namespace
} // namespace tovalo::commands::media::voice_transcription
