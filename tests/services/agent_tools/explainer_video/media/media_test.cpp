// Retiming scenes to their narration (durations, the padded track,
// refusals), and the desktop media's narration over the scripted Gemini API.
#include "services/agent_tools/explainer_video/media/media.hpp"

#include "fakes/fake_gemini/fake_gemini_api.hpp"
#include "platform/async/runtime.hpp"
#include "services/agent_tools/explainer_video/encoding/encoding.hpp"
#include "services/agent_tools/text_to_speech/synthesis.hpp"

#include <gtest/gtest.h>

namespace tovalo::services::agent_tools::explainer_video::media {
namespace {

// The fill value is not zero, so speech can be told from the silent padding, and different values
// tell scenes apart.
Audio audio_of(std::size_t bytes, std::uint8_t value = 7) {
    return std::make_shared<const std::vector<std::uint8_t>>(bytes, value);
}

// The 5000 ms start value matches none of the expected durations, so a scene that was not retimed
// would show.
std::vector<scenes::Scene> scenes_of(std::size_t count) {
    std::vector<scenes::Scene> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i].id = "s" + std::to_string(i);
        out[i].duration_ms = 5000;
    }
    return out;
}

TEST(Retime, EachSceneLastsItsSpeechPlusAPauseRoundedUpTo100Ms) {
    struct Case {
        std::size_t bytes;
        std::uint64_t duration_ms;
    };
    // One millisecond is 48 bytes and the pause is 600 ms. 96000 bytes are 2000 ms, giving exactly
    // 2600; 100002 bytes are about 2083.4 ms, so 2683.4 rounds up to 2700. 115200 bytes land on
    // 3000, and a single millisecond more already moves to 3100.
    const std::vector<Case> cases = {
        {96000, 2600}, {100002, 2700}, {2, 700}, {48, 700}, {115200, 3000}, {115248, 3100},
    };
    for (const auto& c : cases) {
        auto scenes = scenes_of(1);
        auto track = retime(scenes, {audio_of(c.bytes)});
        ASSERT_TRUE(track) << c.bytes;
        EXPECT_EQ(scenes[0].duration_ms, c.duration_ms) << c.bytes;
        ASSERT_EQ(track->size(), c.duration_ms * 48) << c.bytes;
        // The last speech byte and the one after it mark the border: speech is copied whole and
        // silence follows at once.
        EXPECT_EQ((*track)[c.bytes - 1], 7) << c.bytes;
        EXPECT_EQ((*track)[c.bytes], 0) << c.bytes;
    }
}

TEST(Retime, TheTrackPutsEverySceneSpeechAtItsStart) {
    auto scenes = scenes_of(2);
    auto track = retime(scenes, {audio_of(96000, 1), audio_of(2, 2)});
    ASSERT_TRUE(track);
    EXPECT_EQ(scenes[0].duration_ms, 2600u);
    EXPECT_EQ(scenes[1].duration_ms, 700u);
    ASSERT_EQ(track->size(), (2600u + 700u) * 48);
    // The first scene takes 2600 × 48 = 124800 bytes, so its padding ends just before that offset
    // and the second speech starts on it.
    EXPECT_EQ((*track)[124800 - 1], 0);
    EXPECT_EQ((*track)[124800], 2);
    EXPECT_EQ((*track)[124801], 2);
}

TEST(Retime, RefusesMissingEmptyAndOddAudio) {
    auto three = scenes_of(3);
    // A wrong number of narrations must be refused before any duration is changed.
    const auto before = three;
    EXPECT_EQ(retime(three, {audio_of(2), audio_of(2)}).error(), "Each scene needs one narration.");
    EXPECT_EQ(three, before);
    auto two = scenes_of(2);
    // Samples are two bytes wide, so an odd length cannot be whole audio. The first narration is
    // good in both calls, so later ones are checked too.
    EXPECT_EQ(retime(two, {audio_of(2), audio_of(3)}).error(),
              "Invalid response: Gemini returned malformed PCM speech audio");
    EXPECT_EQ(retime(two, {audio_of(2), audio_of(0)}).error(), "Invalid response: Gemini returned empty speech audio");
}

} // namespace
} // namespace tovalo::services::agent_tools::explainer_video::media

namespace tovalo::services::agent_tools::explainer_video::media {
namespace {

using namespace std::chrono_literals;
using tovalo::testing::FakeGeminiApi;

TEST(DesktopMediaNarration, SpeaksEveryPartWithTheNarrationVoiceAndJoinsThemInOrder) {
    FakeGeminiApi::Script script;
    script.api_key = "narration-key";
    // The replies are chosen by the text in the request, and the first is held back for 200 ms.
    // The joined sound must follow the order of the text even if the second reply arrives earlier.
    script.generate_by_body = {{"TRANSCRIPT\\nFirst.", FakeGeminiApi::speech_reply("11"), 200ms},
                               {"TRANSCRIPT\\nSecond.", FakeGeminiApi::speech_reply("22"), 0ms}};
    FakeGeminiApi fake(std::move(script));
    // Sends speech requests to the fake for as long as it lives. Being declared after the fake, it
    // is undone before the fake goes away.
    const text_to_speech::synthesis::ScopedSpeechGeminiOriginForTests origin(fake.origin());
    DesktopMedia media("narration-key");
    auto audio = platform::async::block_on(platform::async::Runtime::global(), media.narration("First.\n\nSecond."), 30s);
    ASSERT_TRUE(audio);
    ASSERT_TRUE(*audio) << audio->error();
    // The three steps unwrap the timeout result, then the narration's own result, then the shared
    // buffer.
    const auto& pcm = ***audio;
    // Each reply gives two bytes, and between them lie 8640 bytes of silence, which is 180 ms at
    // 48 bytes each. The silence therefore fills offsets 2 to 8641.
    ASSERT_EQ(pcm.size(), 4u + 8640u);
    EXPECT_EQ(pcm.front(), '1');
    EXPECT_EQ(pcm[8641], 0);
    EXPECT_EQ(pcm.back(), '2');
    for (const auto& request : fake.requests()) {
        EXPECT_NE(request.body.find("\"voiceName\":\"Kore\""), std::string::npos);
        EXPECT_NE(request.body.find("### DIRECTOR'S NOTES\\nClear educational narration. Keep the same calm pace and "
                                    "voice for every scene.\\n\\n"),
                  std::string::npos);
    }
}

TEST(DesktopMediaNarration, AFailedPartFailsWithTheErrorsDisplayTextAndTheEncoderIsFfmpegs) {
    // With an empty script the fake answers requests with status 500.
    FakeGeminiApi refusing({});
    const text_to_speech::synthesis::ScopedSpeechGeminiOriginForTests origin(refusing.origin());
    DesktopMedia media("k");
    auto audio = platform::async::block_on(platform::async::Runtime::global(), media.narration("Words."), 30s);
    ASSERT_TRUE(audio);
    ASSERT_FALSE(*audio);
    EXPECT_EQ(audio->error(),
              "External service error: Gemini generateContent failed with status 500 Internal Server Error: "
              "unscripted request");
    // There is only one part to speak, so three requests mean the failing call was tried three
    // times before the error was returned.
    EXPECT_EQ(refusing.requests().size(), 3u);

    const auto mine = media.encoder("/tmp/n.wav", "/tmp/d.mp4");
    const auto theirs = encoding::ffmpeg("/tmp/n.wav", "/tmp/d.mp4");
    // Both must agree on whether a command can be built at all, so the comparison also holds where
    // ffmpeg is not found.
    ASSERT_EQ(mine.has_value(), theirs.has_value());
    if (mine) EXPECT_EQ(mine->arguments(), theirs->arguments());
}

} // namespace
} // namespace tovalo::services::agent_tools::explainer_video::media
