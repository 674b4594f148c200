// The two paste commands through the program's dispatcher, as the page sends them.
#include "commands/media/images/commands.hpp"

#include "commands/media/media_commands_fixture.hpp"

namespace tovalo::commands::media::images {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::shell::IpcHeaders;
using platform::shell::IpcJsonBody;
using platform::shell::IpcRawBody;

class PasteCommandsTest : public testing::MediaCommandsTest {
protected:
    // Sends the image as a raw body, with everything else about it in headers. The default bytes
    // serve tests that look at the headers alone.
    platform::shell::IpcAnswer raw(IpcHeaders headers, std::vector<std::uint8_t> bytes = {1, 2, 3}) {
        return call_with("save_pasted_image_raw_command", IpcRawBody{std::move(bytes)}, std::move(headers));
    }
    // Nothing creates this folder in advance, so its absence after a refusal proves that the
    // command stopped before writing.
    fs::path pasted() const { return local_data() / "pasted-images"; }
};

TEST_F(PasteCommandsTest, ARawPasteIsStoredFromItsHeaders) {
    // The session header is trimmed, so " s-1 " gives the folder s-1, and the extension is lowered
    // from WEBP to webp. The project directory header does not move the file: it still lands under
    // the local data folder.
    auto answer = raw({{"x-session-id", " s-1 "}, {"x-file-name", "shot.WEBP"}, {"x-project-directory", "/p"}},
                      {9, 8, 7});
    ASSERT_TRUE(answer.ok) << answer.json;
    const fs::path stored(json_of(answer).get<std::string>());
    EXPECT_EQ(stored.parent_path(), pasted() / "s-1");
    EXPECT_EQ(stored.extension(), ".webp");
    EXPECT_EQ(read_file(stored), std::string("\x09\x08\x07"));
}

TEST_F(PasteCommandsTest, AnUnusableSessionHeaderFailsBeforeTheBodyIsLookedAt) {
    // Missing, blank, non-ASCII and containing a line break: all four get the same message, so the
    // caller is not told which of them applied.
    const IpcHeaders cases[] = {
        {}, {{"x-session-id", "  "}}, {{"x-session-id", "s\xc3\xa9"}}, {{"x-session-id", "s\n1"}}};
    for (const auto& headers : cases) {
        // A JSON body would be refused too, later: the header is named first.
        auto answer = call_with("save_pasted_image_raw_command", IpcJsonBody{"{}"}, headers);
        EXPECT_EQ(message_of(answer), "Validation error: Missing x-session-id header");
        EXPECT_EQ(json_of(answer)["code"], "VALIDATION_ERROR");
    }
    EXPECT_FALSE(fs::exists(pasted()));
}

TEST_F(PasteCommandsTest, AJsonBodyIsNotARawImage) {
    // The session header is valid here, so the call gets as far as the body check. The body has a
    // well-formed data array, which shows that its kind is refused, not its content.
    auto answer = call_with("save_pasted_image_raw_command", IpcJsonBody{R"({"data":[1]})"},
                            {{"x-session-id", "s-1"}, {"x-mime-type", "image/png"}});
    EXPECT_EQ(message_of(answer), "Validation error: Expected raw image body");
}

TEST_F(PasteCommandsTest, ANonAsciiFileNameIsIgnoredSoTheTypeDecides) {
    // The name ends in .png, yet the file is stored as .webm: a header value that is not ASCII is
    // dropped whole, including its readable extension. The MIME type then also selects the video
    // prefix of the file name.
    auto answer = raw({{"x-session-id", "s-1"}, {"x-file-name", "caf\xc3\xa9.png"}, {"x-mime-type", "video/webm"}});
    ASSERT_TRUE(answer.ok) << answer.json;
    const fs::path stored(json_of(answer).get<std::string>());
    EXPECT_EQ(stored.extension(), ".webm");
    EXPECT_TRUE(stored.filename().string().starts_with("tovalo-video-"));

    // With the name dropped and no type given, nothing is left to choose an extension from, so the
    // paste is refused.
    auto no_type = raw({{"x-session-id", "s-1"}, {"x-file-name", "caf\xc3\xa9.png"}});
    EXPECT_EQ(message_of(no_type), "Validation error: Attachment MIME type or filename extension is required");
}

TEST_F(PasteCommandsTest, EmptyBytesFailBeforeAnyFolderIsMade) {
    // Both commands refuse empty data with the same message, although the session and type are
    // valid.
    EXPECT_EQ(message_of(raw({{"x-session-id", "s-1"}, {"x-mime-type", "image/png"}}, {})),
              "Validation error: Clipboard image data was empty");
    EXPECT_EQ(message_of(call("save_pasted_image_command",
                              json{{"sessionId", "s-1"}, {"mimeType", "image/png"}, {"data", json::array()}})),
              "Validation error: Clipboard image data was empty");
    EXPECT_FALSE(fs::exists(pasted()));
}

TEST_F(PasteCommandsTest, TheJsonPasteTakesItsArgumentsAsReceived) {
    // Unlike the raw command, this one does not trim the session id: each blank becomes an
    // underscore, giving _s-1_. A null counts as an absent optional argument, and the file name
    // then supplies the extension. The data is an array of byte values; 71, 73, 70 are the ASCII
    // codes of GIF.
    auto answer = call("save_pasted_image_command", json{{"sessionId", " s-1 "},
                                                         {"projectDirectory", nullptr},
                                                         {"fileName", "a.GIF"},
                                                         {"mimeType", nullptr},
                                                         {"data", {71, 73, 70}}});
    ASSERT_TRUE(answer.ok) << answer.json;
    const fs::path stored(json_of(answer).get<std::string>());
    EXPECT_EQ(stored.parent_path(), pasted() / "_s-1_"); // the blanks are part of the id here
    EXPECT_EQ(stored.extension(), ".gif");
    EXPECT_EQ(read_file(stored), "GIF");
}

TEST_F(PasteCommandsTest, TheJsonPasteRefusesArgumentsOfTheWrongShape) {
    // In turn: no session id, no data, a number above the byte range (255 is the largest), text
    // instead of an array, and a session id that is a number.
    const json cases[] = {
        json{{"data", {1}}},
        json{{"sessionId", "s"}},
        json{{"sessionId", "s"}, {"data", {256}}},
        json{{"sessionId", "s"}, {"data", "AQID"}},
        json{{"sessionId", 5}, {"data", {1}}},
    };
    for (const auto& args : cases) {
        auto answer = call("save_pasted_image_command", args);
        ASSERT_FALSE(answer.ok) << args.dump();
        // The message names the command, which marks it as a decoding error: the arguments were
        // refused before the storing code ran, and so no folder appears.
        EXPECT_NE(answer.json.find("for command `save_pasted_image_command`"), std::string::npos) << answer.json;
    }
    EXPECT_FALSE(fs::exists(pasted()));
}

} // namespace
} // namespace tovalo::commands::media::images
