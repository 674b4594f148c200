// What ffmpeg reads for a phone: only the bytes of the file that was
// admitted, in a container the program recognised. A chat attachment under a
// media name that holds a playlist or a concat list names other files of the
// desktop; none of them is read, and the answer says the format is not
// accepted without naming a path or the program's process.
#include "media_fixture.hpp"

#include "utils/media/ffmpeg/input.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace tovalo::remote_api::handlers::files::testing {
namespace {

using MediaInputs = MediaFilesTest;

TEST_F(MediaInputs, PlaylistsAndConcatListsAttachedByAPhoneReadNothingTheyName) {
    // What the lists name: media outside every project.
    const fs::path video = outside_ / "secret.ts";
    const fs::path sound = outside_ / "secret.mp3";
    const fs::path image = outside_ / "secret.png";
    make_video(video);
    make_audio(sound);
    make_image(image, "64x48");
    // Relative names of a concat list resolved beside the descriptor ffmpeg
    // was given: among this process's own descriptors.
    const int held = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const platform::process::UniqueFd held_image(held);

    const auto attach = [&](const std::string& name, const std::string& mime, const std::string& content) {
        const json saved = ask("files.saveChatAttachment", {{"sessionId", "s-1"},
                                                            {"projectDirectory", project_.string()},
                                                            {"fileName", name},
                                                            {"mimeType", mime},
                                                            {"dataBase64", platform::encoding::base64_encode(content)}});
        EXPECT_TRUE(saved.contains("path")) << saved;
        return saved.value("path", std::string());
    };
    const std::string hls_video = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" + video.string() + "\n#EXT-X-ENDLIST\n";
    const std::string hls_missing =
        "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" + (outside_ / "missing.ts").string() + "\n#EXT-X-ENDLIST\n";
    const std::string hls_sound = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + sound.string() + "\n#EXT-X-ENDLIST\n";
    const std::string concat = fmt::format("ffconcat version 1.0\nfile {}\n", held);
    const struct {
        std::string name;
        std::string mime;
        std::string content;
    } lists[] = {
        {"clip.mp4", "video/mp4", hls_video},
        {"gone.mp4", "video/mp4", hls_missing},
        {"memo.ogg", "audio/ogg", hls_sound},
        {"photo.png", "image/png", concat},
    };
    const std::string pid = std::to_string(::getpid());
    const auto refused_plainly = [&](const json& answer) {
        EXPECT_EQ(answer, refusal(-32602, std::string(utils::media::ffmpeg::kMediaFormatNotAccepted)));
        const std::string message = answer.value("message", std::string());
        EXPECT_NE(message.find("not accepted"), std::string::npos) << message;
        EXPECT_EQ(message.find('/'), std::string::npos) << message;
        EXPECT_EQ(message.find(pid), std::string::npos) << message;
    };

    // Twice: with the system's ffmpeg, and with the fake one that tells whether it was started.
    for (const bool fake : {false, true}) {
        SCOPED_TRACE(fake ? "fake ffmpeg" : "system ffmpeg");
        const fs::path started = root_ / "ffmpeg.pid";
        std::unique_ptr<FakeFfmpeg> tools;
        if (fake) tools = fake_ffmpeg("--fake-output --fake-pid " + started.string());
        for (const auto& list : lists) {
            SCOPED_TRACE(list.name);
            const std::string path = attach(list.name, list.mime, list.content);
            ASSERT_FALSE(path.empty());
            const json options = {{"mimeType", list.mime}, {"allowExternalMedia", true}};
            const json plain = metadata(path, options);
            ASSERT_TRUE(plain.contains("sha256")) << plain;
            for (const char* purpose : {"thumbnail", "display"}) {
                json with_purpose = options;
                with_purpose["purpose"] = purpose;
                refused_plainly(metadata(path, with_purpose));
                // Never made, so there is nothing to read.
                const json chunk = ask("files.readMediaRendition", {{"projectDirectory", project_.string()},
                                                                    {"path", path},
                                                                    {"purpose", purpose},
                                                                    {"allowExternalMedia", true},
                                                                    {"mimeType", list.mime},
                                                                    {"contentVersion", plain["sha256"]},
                                                                    {"offset", 0}});
                EXPECT_EQ(chunk, refusal(-32003, "Prepared preview expired. Open it again."));
            }
            if (list.mime.starts_with("audio/")) {
                refused_plainly(ask("files.prepareMediaStream", {{"projectDirectory", project_.string()},
                                                                 {"path", path},
                                                                 {"mimeType", list.mime},
                                                                 {"allowExternalMedia", true},
                                                                 {"targetPlatform", "ios"}}));
            }
        }
        EXPECT_FALSE(fs::exists(started)) << "ffmpeg was started";
        EXPECT_EQ(names_in(renditions()), std::vector<std::string>{});
        EXPECT_EQ(names_in(streams()), std::vector<std::string>{});
    }

    // A transport stream attached under an MP4 name is read as what it holds.
    const std::string ts = attach("real.mp4", "video/mp4", read_file(video));
    const json poster = metadata(ts, {{"mimeType", "video/mp4"}, {"allowExternalMedia", true}, {"purpose", "thumbnail"}});
    ASSERT_EQ(poster["mimeType"], "image/jpeg") << poster;
    const json chunk = ask("files.readMediaRendition", {{"projectDirectory", project_.string()},
                                                        {"path", ts},
                                                        {"purpose", "thumbnail"},
                                                        {"allowExternalMedia", true},
                                                        {"mimeType", "video/mp4"},
                                                        {"contentVersion", poster["contentVersion"]},
                                                        {"offset", 0}});
    ASSERT_TRUE(chunk.contains("dataBase64")) << chunk;
    EXPECT_TRUE(chunk["nextOffset"].is_null()) << chunk;
    const auto jpeg = platform::encoding::base64_decode(chunk["dataBase64"].get<std::string>()).value();
    EXPECT_EQ(image_info(std::string(jpeg.begin(), jpeg.end())).width, 320u);
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing
