// The speech tool: its arguments in their order, and calls through the
// program's dispatcher that write a WAV file under the cache directory from
// the scripted Gemini API's audio, or answer why not.
#include "services/agent_tools/text_to_speech/tool.hpp"

#include "fakes/fake_gemini/fake_gemini_api.hpp"
#include "services/agent_tools/runtime/runtime_fixture.hpp"

#include <fstream>
#include <iterator>

namespace tovalo::services::agent_tools::text_to_speech {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::claude_routing;
using testing_support::reply_success;
using testing_support::reply_text;
using tovalo::testing::FakeGeminiApi;
namespace fs = std::filesystem;

TEST(SpeechToolArguments, AreReadInOrderWithTheirOwnTexts) {
    struct Case {
        // The voice is compared only for accepted cases; those that name none expect the default.
        json arguments;
        std::string error;  // empty: accepted
        std::string voice = "Kore";
    };
    // The third case has two faults and must report the text, which shows that the text is checked
    // before the voice. Voice names are case-sensitive, so "kore" is refused, but blanks around
    // "Puck" are trimmed. An empty voice or one that is not a string falls back to the default,
    // and an unknown field such as format is ignored.
    const std::vector<Case> cases = {
        {json::array(), "text is required."},
        {{{"text", 7}}, "text is required."},
        {{{"text", "  "}, {"voice", "nope"}}, "text is required."},
        {{{"text", "Hi"}, {"voice", "kore"}}, "Unsupported Gemini TTS voice: kore."},
        {{{"text", "Hi"}, {"voice", "  Puck "}}, "", "Puck"},
        {{{"text", "Hi"}, {"voice", ""}}, ""},
        {{{"text", "Hi"}, {"voice", 5}}, ""},
        {{{"text", "Hi"}, {"format", "mp3"}}, ""},
    };
    for (const auto& c : cases) {
        auto parsed = parse_speech_tool_arguments(c.arguments);
        if (c.error.empty()) {
            ASSERT_TRUE(parsed) << c.arguments.dump() << parsed.error();
            EXPECT_EQ(parsed->voice, c.voice) << c.arguments.dump();
        } else {
            ASSERT_FALSE(parsed) << c.arguments.dump();
            EXPECT_EQ(parsed.error(), c.error) << c.arguments.dump();
        }
    }
    const auto trimmed =
        parse_speech_tool_arguments({{"text", "  Hello  "}, {"title", "   "}, {"instructions", 42}});
    ASSERT_TRUE(trimmed);
    // A blank title and instructions that are not a string both count as absent; neither is an
    // error.
    EXPECT_EQ(*trimmed, (SpeechToolRequest{"Hello", "Kore", std::nullopt, std::nullopt}));
    const auto named = parse_speech_tool_arguments({{"text", "x"}, {"title", " T "}, {"instructions", " soft "}});
    EXPECT_EQ(*named, (SpeechToolRequest{"x", "Kore", std::string("T"), std::string("soft")}));
}

TEST(SpeechToolDeclaration, OffersTheVoicesAndTheDefault) {
    const auto spec = tool_spec();
    EXPECT_EQ(spec["name"], "synthesize_speech");
    EXPECT_EQ(spec["deferLoading"], true);
    EXPECT_EQ(spec["inputSchema"]["required"], json::array({"text"}));
    const auto& voice = spec["inputSchema"]["properties"]["voice"];
    // The first and last names are checked along with the count, which pins the order of the list
    // as well as its length.
    EXPECT_EQ(voice["enum"].size(), 30u);
    EXPECT_EQ(voice["enum"][0], "Zephyr");
    EXPECT_EQ(voice["enum"][29], "Sulafat");
    EXPECT_EQ(voice["description"], "Gemini prebuilt voice. Default: Kore.");
    EXPECT_NE(spec["description"].get<std::string>().find("default is Kore."), std::string::npos);
    EXPECT_EQ(usable_key(std::nullopt), std::nullopt);
    // The ideographic space counts as white space too, so this key is blank and treated as
    // missing.
    EXPECT_EQ(usable_key(std::string(" \u3000")), std::nullopt);
    EXPECT_EQ(usable_key(std::string(" k ")), "k");
}

// Runs the tool through the dispatcher with both of its outside links replaced: the global
// application handle, which leads to the cache directory, and the Gemini origin, which points at
// the fake server.
class SpeechToolCall : public testing_support::AppToolsTest {
protected:
    void SetUp() override {
        AppToolsTest::SetUp();
        // The base fixture is set up first and taken down last, so the global handle is set only
        // while the base is ready. Resetting before setting clears a handle left by an earlier
        // test.
        platform::shell::reset_global_app_handle_for_tests();
        platform::shell::set_global_app_handle(app);
    }
    void TearDown() override {
        platform::shell::reset_global_app_handle_for_tests();
        AppToolsTest::TearDown();
    }
    FakeGeminiApi& gemini(FakeGeminiApi::Script script) {
        origin.reset();  // the scope is not nested: the old one ends first
        fake = std::make_unique<FakeGeminiApi>(std::move(script));
        // From here on the tool's requests go to the new server. Replacing the server ends any
        // reference returned by an earlier call.
        origin = std::make_unique<synthesis::ScopedSpeechGeminiOriginForTests>(fake->origin());
        return *fake;
    }
    // The tool writes its files below the application's cache directory.
    fs::path speech_folder() const { return app->directories().cache / "agent-speech"; }

    // Members are destroyed in reverse order, so the origin override ends before the server it
    // points at.
    std::unique_ptr<FakeGeminiApi> fake;
    std::unique_ptr<synthesis::ScopedSpeechGeminiOriginForTests> origin;
};

TEST_F(SpeechToolCall, WritesTheWavFileAndReportsIt) {
    // The key is stored with blanks around it, while the fake accepts only the bare "key-9", so
    // the call succeeds only if the key is trimmed.
    put_gemini_key("  key-9 ");
    FakeGeminiApi::Script script;
    script.api_key = "key-9";
    // 4800 bytes of audio and the 44-byte header give the 4844 bytes expected in the reply and on
    // disk.
    script.generate_content = {FakeGeminiApi::speech_reply(std::string(4800, '\x01'))};
    auto& api = gemini(std::move(script));
    const auto reply = call("synthesize_speech", {{"text", "  Hello there, friend. "}}, claude_routing("s-1", "r-1"));
    ASSERT_TRUE(reply_success(reply)) << reply.dump();

    const auto files = std::vector<fs::directory_entry>(fs::directory_iterator(speech_folder()), {});
    // Exactly one file: the result is there and no partial file is left beside it.
    ASSERT_EQ(files.size(), 1u);
    const auto path = files[0].path();
    EXPECT_TRUE(path.filename().string().starts_with("hello-there-friend-")) << path;
    // The path is read from the disk because the file name ends in a suffix that cannot be
    // foreseen. The title has lost the final full stop of the text.
    EXPECT_EQ(reply_text(reply), "Speech synthesized.\nTitle: Hello there, friend\nPath: " + path.string() +
                                     "\nVoice: Kore\nModel: gemini-3.1-flash-tts-preview\nChunks: 1\nSize: 4844 bytes");
    EXPECT_EQ(fs::file_size(path), 4844u);
    std::ifstream in(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    // Past the header, the file must hold the audio unchanged.
    EXPECT_EQ(content.substr(44), std::string(4800, '\x01'));
    ASSERT_EQ(api.requests().size(), 1u);
    EXPECT_EQ(api.requests()[0].header("x-goog-api-key"), "key-9");
}

TEST_F(SpeechToolCall, FailuresAreAnsweredWithTheirDisplayText) {
    // The first three failures come before any request, so this server needs no replies; its
    // request list is checked afterwards.
    auto& api = gemini({});
    const auto routing = claude_routing("s-1");
    const json arguments = {{"text", "Hi."}};
    // No key, a blank key, a store that cannot be read; then odd audio.
    EXPECT_EQ(reply_text(call("synthesize_speech", arguments, routing)),
              "Speech synthesis failed: Configuration error: Add a Gemini API key in Settings > API Keys.");
    // A blank key gets the same answer as a missing one.
    put_gemini_key(" ");
    EXPECT_EQ(reply_text(call("synthesize_speech", arguments, routing)),
              "Speech synthesis failed: Configuration error: Add a Gemini API key in Settings > API Keys.");
    secrets->fail(tovalo::testing::FakeSecretStore::Op::Read, "locked");
    EXPECT_TRUE(reply_text(call("synthesize_speech", arguments, routing))
                    .starts_with("Speech synthesis failed: Keyring error: Failed to read secure storage entry "
                                 "'gemini_api_key': "));
    // The scripted read failure lasts until it is cleared; otherwise the last case would stop at
    // the key and not reach the audio.
    secrets->fail(tovalo::testing::FakeSecretStore::Op::Read, std::nullopt);
    EXPECT_TRUE(api.requests().empty());

    put_gemini_key("k");
    FakeGeminiApi::Script odd_audio;
    odd_audio.generate_content = {FakeGeminiApi::speech_reply("abc")};
    // This replaces the first server, so api must not be used from here on.
    auto& odd = gemini(std::move(odd_audio));
    const auto reply = call("synthesize_speech", arguments, routing);
    EXPECT_FALSE(reply_success(reply));
    EXPECT_EQ(reply_text(reply), "Speech synthesis failed: Invalid response: Gemini returned malformed PCM speech audio");
    // One request only: the answer holds audio, so synthesis accepts it without a retry. The odd
    // length is found later, when the WAV file is built.
    EXPECT_EQ(odd.requests().size(), 1u);
    // The folder may exist after a failed call, but it must hold no file.
    EXPECT_FALSE(fs::exists(speech_folder()) && !fs::is_empty(speech_folder()));

    // A call whose session cannot be resolved sends nothing.
    const route::CodexAppToolRouting no_thread(json::object());
    // A routing failure is answered with its own text, without the "Speech synthesis failed"
    // prefix.
    EXPECT_EQ(reply_text(call("synthesize_speech", arguments, no_thread)), route::kNoCodexThread);
    EXPECT_EQ(odd.requests().size(), 1u);
}

TEST_F(SpeechToolCall, WithoutTheApplicationHandleNothingIsSent) {
    // SetUp has set the handle, so it is removed again here. The key is stored next, so that a
    // missing key cannot be the reason for the failure.
    platform::shell::reset_global_app_handle_for_tests();
    put_gemini_key("k");
    auto& api = gemini({});
    EXPECT_EQ(reply_text(call("synthesize_speech", {{"text", "Hi."}}, claude_routing("s-1"))),
              "Speech synthesis failed: External service error: Tovalo app handle is not available for speech "
              "synthesis");
    // The handle is found missing before anything is sent, so no audio is requested that could not
    // be written.
    EXPECT_TRUE(api.requests().empty());
}

} // namespace
} // namespace tovalo::services::agent_tools::text_to_speech
