// Speech synthesis against the scripted Gemini API: the request of one part,
// at most three in flight, the retries and their pauses, the first failure in
// completion order, the join in text order; and the WAV file, prompt, title
// and file name rules.
#include "services/agent_tools/text_to_speech/synthesis.hpp"

#include "api_clients/gemini_client/gemini_client.hpp"
#include "fakes/fake_gemini/fake_gemini_api.hpp"
#include "platform/async/runtime.hpp"
#include "services/agent_tools/text_to_speech/wav.hpp"
#include "utils/text/characters.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <regex>

namespace tovalo::services::agent_tools::text_to_speech::synthesis {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tovalo::testing::FakeGeminiApi;
using tovalo::testing::Reply;

// Runs a task on the process-wide runtime and blocks the test until it ends. After 30 seconds it
// throws, so a stuck task fails its test instead of hanging the whole run.
template <class T>
T on_global(platform::async::Task<T> task) {
    auto done = platform::async::block_on(platform::async::Runtime::global(), std::move(task), 30s);
    if (!done) throw std::runtime_error("the task did not end in time");
    return std::move(*done);
}

// Copies the characters as raw bytes. A literal passed here ends at its first zero byte, so zero
// bytes of silence have to be added separately.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

class Synthesis : public ::testing::Test {
protected:
    // Starts a new scripted server in place of the old one, which ends any reference returned
    // earlier. It must be called before speak, which reads the server's origin.
    FakeGeminiApi& gemini(FakeGeminiApi::Script script) {
        fake_ = std::make_unique<FakeGeminiApi>(std::move(script));
        return *fake_;
    }
    // Takes the path from text to audio: the text is split into parts, and the parts are
    // synthesized by a client that talks to the fake server. The key "key-1" and the voice "Puck"
    // are fixed, and the tests below rely on both.
    Result<std::vector<SynthesizedSpeechChunk>> speak(std::string_view text,
                                                      std::optional<std::string> instructions = std::nullopt) {
        auto client = api_clients::gemini_client::GeminiClient::create_with_origin_for_tests(
            fake_->origin(), []() -> platform::async::Task<void> { co_return; });
        EXPECT_TRUE(client);
        return on_global(synthesize_chunks(*client, "key-1", "Puck", std::move(instructions),
                                           chunking::split_text_for_speech(text)));
    }
    std::unique_ptr<FakeGeminiApi> fake_;
};

TEST_F(Synthesis, OnePartIsOneExactRequestWithTheKeyInItsHeader) {
    FakeGeminiApi::Script script;
    // With a key in the script, the fake refuses requests that carry another one, as the wrong-key
    // test shows.
    script.api_key = "key-1";
    script.generate_content = {FakeGeminiApi::speech_reply("ab")};
    auto& fake = gemini(std::move(script));
    // The blanks around the text and the notes must be gone in the prompt expected below.
    auto chunks = speak("  Hello there. ", "  slowly ");
    ASSERT_TRUE(chunks) << chunks.error().to_string();
    ASSERT_EQ(chunks->size(), 1u);
    EXPECT_EQ((*chunks)[0].pcm, bytes("ab"));
    EXPECT_EQ(stitch_chunk_audio(*chunks), bytes("ab"));

    const auto sent = fake.requests_to("POST", "/v1beta/models/gemini-3.1-flash-tts-preview:generateContent");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("x-goog-api-key"), "key-1");
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    // The key must travel in the header alone and not show up in the request's URL.
    EXPECT_EQ(sent[0].target.find("key-1"), std::string::npos);
    // The body is compared as parsed JSON, so key order and spacing do not matter, but an extra or
    // missing field does. A single part has no CONTINUITY section.
    const json expected = {
        {"contents",
         {{{"role", "user"},
           {"parts",
            {{{"text", "Synthesize speech from the transcript below. Do not read this instruction aloud. Read only "
                       "the text under TRANSCRIPT.\n\n### DIRECTOR'S NOTES\nslowly\n\n### TRANSCRIPT\nHello there."}}}}}}},
        {"generation_config",
         {{"responseModalities", {"AUDIO"}},
          {"speechConfig", {{"voiceConfig", {{"prebuiltVoiceConfig", {{"voiceName", "Puck"}}}}}}}}}};
    EXPECT_EQ(json::parse(sent[0].body), expected);
}

TEST_F(Synthesis, PartsAreJoinedInTextOrderWhateverOrderTheyFinishIn) {
    FakeGeminiApi::Script script;
    // The replies are picked by a piece of the raw request body, where JSON writes a line feed as
    // a backslash and an n; hence the double backslash. The delays make the parts finish as
    // Charlie, Alpha, Bravo, which differs from the text order.
    script.generate_by_body = {{"TRANSCRIPT\\nAlpha.", FakeGeminiApi::speech_reply("AA"), 150ms},
                               {"TRANSCRIPT\\nBravo.", FakeGeminiApi::speech_reply("BB"), 300ms},
                               {"TRANSCRIPT\\nCharlie.", FakeGeminiApi::speech_reply("CC"), 0ms}};
    auto& fake = gemini(std::move(script));
    auto chunks = speak("Alpha.\n\nBravo.\n\nCharlie.");
    ASSERT_TRUE(chunks) << chunks.error().to_string();
    std::vector<std::uint8_t> expected = bytes("AA");
    // Silence goes between two parts, so three parts have two gaps and none at the start or the
    // end.
    expected.insert(expected.end(), kSilenceBytes, 0);
    expected.insert(expected.end(), {'B', 'B'});
    expected.insert(expected.end(), kSilenceBytes, 0);
    expected.insert(expected.end(), {'C', 'C'});
    EXPECT_EQ(stitch_chunk_audio(*chunks), expected);
    const auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 3u);
    // With more than one part, each request must tell the model which part it is.
    for (const auto& request : sent)
        EXPECT_NE(request.body.find("### CONTINUITY\\nThis is part "), std::string::npos) << request.body;
}

TEST_F(Synthesis, AtMostThreePartsAreInFlight) {
    FakeGeminiApi::Script script;
    // The word TRANSCRIPT is in each prompt, so this one entry answers all seven requests. Holding
    // each reply for 300 ms makes the requests overlap long enough to be counted.
    script.generate_by_body = {{"TRANSCRIPT", FakeGeminiApi::speech_reply("pp"), 300ms}};
    auto& fake = gemini(std::move(script));
    auto chunks = speak("A.\n\nB.\n\nC.\n\nD.\n\nE.\n\nF.\n\nG.");
    ASSERT_TRUE(chunks) << chunks.error().to_string();
    EXPECT_EQ(chunks->size(), 7u);
    EXPECT_EQ(fake.requests().size(), 7u);
    // An exact check: more than three would break the limit, and fewer would mean the parts were
    // not sent side by side.
    EXPECT_EQ(fake.max_generate_in_flight(), 3);
}

TEST_F(Synthesis, AFailedAttemptIsRetriedAfter350Milliseconds) {
    FakeGeminiApi::Script script;
    // These replies are used up in order: the first attempt gets the 503, the second gets the
    // audio.
    script.generate_content = {Reply::status(503, "busy"), FakeGeminiApi::speech_reply("ok")};
    gemini(std::move(script));
    const auto start = std::chrono::steady_clock::now();
    auto chunks = speak("Once.");
    ASSERT_TRUE(chunks) << chunks.error().to_string();
    EXPECT_EQ((*chunks)[0].pcm, bytes("ok"));
    // Only a lower bound is checked, as a busy machine may take longer. The steady clock is not
    // moved by changes of the system time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
}

TEST_F(Synthesis, APartThatFailsThreeTimesFailsTheCallAfterEveryPartEnded) {
    FakeGeminiApi::Script script;
    // Bravo's pauses come to 350 + 700 = 1050 ms, less than Charlie's 1200 ms. The bound of 1200
    // ms below thus holds only if the call waits for Charlie after Bravo has failed for good.
    script.generate_by_body = {{"TRANSCRIPT\\nAlpha.", FakeGeminiApi::speech_reply("AA"), 0ms},
                               {"TRANSCRIPT\\nBravo.", Reply::status(503, "busy"), 0ms},
                               {"TRANSCRIPT\\nCharlie.", FakeGeminiApi::speech_reply("CC"), 1200ms}};
    auto& fake = gemini(std::move(script));
    const auto start = std::chrono::steady_clock::now();
    auto chunks = speak("Alpha.\n\nBravo.\n\nCharlie.");
    ASSERT_FALSE(chunks);
    EXPECT_EQ(chunks.error().to_string(),
              "External service error: Gemini generateContent failed with status 503 Service Unavailable: busy");
    // Three attempts with pauses of 350 and 700 ms; the slow part finished too.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1200ms);
    // One request for Alpha, three for Bravo and one for Charlie.
    EXPECT_EQ(fake.requests().size(), 5u);
    // No request may outlive the call that started it.
    EXPECT_EQ(fake.generate_in_flight(), 0);
}

TEST_F(Synthesis, TheFirstFailureInCompletionOrderIsReported) {
    FakeGeminiApi::Script script;
    // A text answer is retried like a 503, so Alpha fails after about 3 × 300 + 1050 = 1950 ms and
    // Bravo after about 1050 ms. Bravo's error is the one reported, although Alpha comes first in
    // the text.
    script.generate_by_body = {{"TRANSCRIPT\\nAlpha.", FakeGeminiApi::text_reply("slow refusal"), 300ms},
                               {"TRANSCRIPT\\nBravo.", Reply::status(503, "fast"), 0ms}};
    gemini(std::move(script));
    auto chunks = speak("Alpha.\n\nBravo.");
    ASSERT_FALSE(chunks);
    EXPECT_EQ(chunks.error().to_string(),
              "External service error: Gemini generateContent failed with status 503 Service Unavailable: fast");
}

TEST_F(Synthesis, EveryFaultOfAnAnswerIsReportedAfterItsThirdAttempt) {
    struct Case {
        Reply reply;
        std::string text;
    };
    // The second and third cases differ in where they fail: "%%%" cannot be decoded at all, while
    // an empty string decodes to no audio.
    const std::vector<Case> cases = {
        {FakeGeminiApi::text_reply("I cannot"), "Invalid response: Gemini returned text instead of speech audio: I cannot"},
        {FakeGeminiApi::inline_data_reply("%%%"), "Invalid response: Gemini speech response contained invalid base64 audio"},
        {FakeGeminiApi::inline_data_reply(""), "Invalid response: Gemini returned empty speech audio"},
        {FakeGeminiApi::no_candidates_reply(), "Invalid response: Gemini returned an empty speech synthesis response"},
    };
    for (const auto& c : cases) {
        FakeGeminiApi::Script script;
        script.generate_by_body = {{"TRANSCRIPT", c.reply, 0ms}};
        // A new server for each case, so its request count starts at zero.
        auto& fake = gemini(std::move(script));
        auto chunks = speak("Only.");
        ASSERT_FALSE(chunks) << c.text;
        // Only the start is compared, which leaves room for details after the fixed text.
        EXPECT_TRUE(chunks.error().to_string().starts_with(c.text)) << chunks.error().to_string();
        EXPECT_EQ(fake.requests().size(), 3u) << c.text;
    }
}

TEST_F(Synthesis, AWrongKeyIsRefusedByTheService) {
    FakeGeminiApi::Script script;
    // speak sends "key-1", so the fake turns down each attempt.
    script.api_key = "the-right-key";
    gemini(std::move(script));
    auto chunks = speak("Only.");
    ASSERT_FALSE(chunks);
    EXPECT_EQ(chunks.error().to_string(),
              "External service error: Gemini generateContent failed with status 403 Forbidden: wrong api key");
}

TEST(SpeechWav, TheHeaderDescribesMono24kHzSixteenBitPcm) {
    const auto file = wav::wav_from_pcm(bytes("\x01\x02"));
    ASSERT_TRUE(file);
    // A header of 44 bytes and 2 bytes of audio.
    ASSERT_EQ(file->size(), 46u);
    EXPECT_EQ(std::string(file->begin(), file->begin() + 4), "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 46 - 8 = 38.
    EXPECT_EQ((*file)[4], 38);
    EXPECT_EQ(std::string(file->begin() + 8, file->begin() + 16), "WAVEfmt ");
    // WAV numbers are little-endian. The field has four bytes, but 24000 fits in the lower two.
    EXPECT_EQ((*file)[24] | ((*file)[25] << 8), 24000);
    // The byte rate is 24000 samples × 1 channel × 2 bytes = 48000, which also fits in 16 bits, so
    // the mask leaves it unchanged.
    EXPECT_EQ((*file)[28] | ((*file)[29] << 8), 48000 & 0xffff);
    EXPECT_EQ(std::string(file->begin() + 36, file->begin() + 40), "data");
    // The data size counts the audio alone; the audio starts right after it, at byte 44.
    EXPECT_EQ((*file)[40], 2);
    EXPECT_EQ((*file)[44], 1);
    EXPECT_EQ(wav::wav_from_pcm({}).error().to_string(), "Invalid response: Gemini returned empty speech audio");
    // Three bytes cannot be whole samples of two bytes each, so an odd length is refused.
    EXPECT_EQ(wav::wav_from_pcm(bytes("abc")).error().to_string(),
              "Invalid response: Gemini returned malformed PCM speech audio");
}

TEST(SpeechPrompt, OnlyNonBlankNotesAndSeveralPartsAddSections) {
    EXPECT_EQ(build_prompt(" Hi. ", std::nullopt, 1, 1),
              "Synthesize speech from the transcript below. Do not read this instruction aloud. Read only the text "
              "under TRANSCRIPT.\n\n### TRANSCRIPT\nHi.");
    // Blank notes must give the very same prompt as no notes, without an empty section.
    EXPECT_EQ(build_prompt("Hi.", std::string("   "), 1, 1), build_prompt("Hi.", std::nullopt, 1, 1));
    EXPECT_NE(build_prompt("Hi.", std::nullopt, 2, 3).find(
                  "### CONTINUITY\nThis is part 2 of 3. Keep the same voice, pacing, emotion, accent, and recording "
                  "tone across all parts. Do not say the part number aloud.\n\n### TRANSCRIPT\nHi."),
              std::string::npos);
}

TEST(SpeechNames, TitlesAndFileNames) {
    // The title is taken from the text: the opening quote is stripped, the first eight words are
    // kept and "today." is dropped. The quote after "Hello," lies inside the title and stays.
    SpeechToolRequest request{"\"Hello,\" she said. Then more words follow here today.", "Kore", std::nullopt,
                              std::nullopt};
    EXPECT_EQ(speech_title(request), "Hello,\" she said. Then more words follow here");
    // Nothing is left once the punctuation is stripped, so the fixed word is used.
    request.text = "!!! ???";
    EXPECT_EQ(speech_title(request), "Speech");
    // A given title wins over the text and is only trimmed.
    request.title = " Named ";
    EXPECT_EQ(speech_title(request), "Named");

    // The name is a slug, a dash, eight hex digits and the extension. The whole name has to match,
    // so dashes inside the slug stay in the first group.
    const std::regex shape(R"((.*)-[0-9a-f]{8}\.wav)");
    auto slug = [&](std::string_view title) {
        // The name is kept in a variable because the match points into it; the library rejects a
        // temporary string here.
        const std::string name = speech_output_file_name(title);
        std::smatch match;
        EXPECT_TRUE(std::regex_match(name, match, shape)) << name;
        // When the pattern does not match, the result has no groups, so an empty string is
        // returned instead of reading a missing one.
        return match.size() > 1 ? match[1].str() : std::string();
    };
    EXPECT_EQ(slug("Release Notes: Version 2.0!"), "release-notes-version-2-0");
    EXPECT_EQ(slug("!!!"), "speech");
    // A long slug is cut at 72 characters, before the suffix is added.
    EXPECT_EQ(slug(std::string(100, 'x')), std::string(72, 'x'));
    EXPECT_EQ(slug("Ünïcode Straße"), "ünïcode-straße");
    // The lower case of this letter is an i followed by a combining dot, so one character becomes
    // two.
    EXPECT_EQ(utils::text::char_count(slug("İ")), 2u);
    // Runs of dashes, blanks and underscores become a single dash, and none is left at either end.
    EXPECT_EQ(slug("  -a--b_ "), "a-b");
    // The suffix differs from call to call, so equal titles do not overwrite each other's files.
    EXPECT_NE(speech_output_file_name("same"), speech_output_file_name("same"));
}

} // namespace
} // namespace tovalo::services::agent_tools::text_to_speech::synthesis
