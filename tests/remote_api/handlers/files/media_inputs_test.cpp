// What ffmpeg reads for a phone: only the bytes of the file that was
// admitted, through the descriptor the program opened, with ffmpeg choosing
// among demuxers that open nothing else. A chat attachment under a media name
// that holds a playlist or a concat list names other files of the desktop;
// none of them is opened, and the answer says the format is not accepted
// without naming a path or the program's process. Ordinary media of every
// common container is read again.
#include "media_fixture.hpp"

#include "utils/media/ffmpeg/input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace tovalo::remote_api::handlers::files::testing {
namespace {

using MediaInputs = MediaFilesTest;

// Six lists are attached and asked for as previews, and the audio ones as streams too, while an
// inotify watch on the outside folder records opens. The real transport stream at the end is the
// counterpart: an attachment that does hold media gets its thumbnail, so the refusals come from
// what the lists contain and not from being attached.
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
    // Owns the descriptor until the test ends. It has to stay open through the whole loop, because
    // one of the lists names it by number and a closed number would lead nowhere.
    const platform::process::UniqueFd held_image(held);

    // Saves the content through the same method a phone uses and returns the path it was given. A
    // refused save gives an empty string here, which the loop stops on before asking anything
    // about it.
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
    // The number is written bare: with descriptor 7 the second line reads "file 7", a relative
    // name with no folder in it. The entry named.png below gives the same picture by its absolute
    // path, so both ways of naming a file are tried.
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
        {"named.png", "image/png", "ffconcat version 1.0\nfile " + image.string() + "\n"},
        {"list.flac", "audio/flac", "file '" + sound.string() + "'\n"},
    };
    // A path such as /proc/<pid>/fd/7 would carry this number, so it is looked for in the
    // refusals.
    const std::string pid = std::to_string(::getpid());
    // The first check ties the answer to the shared constant. The others look at the wording
    // itself, since a constant changed to include a path or a process id would still equal itself.
    const auto refused_plainly = [&](const json& answer) {
        EXPECT_EQ(answer, refusal(-32602, std::string(utils::media::ffmpeg::kMediaFormatNotAccepted)));
        const std::string message = answer.value("message", std::string());
        EXPECT_NE(message.find("not accepted"), std::string::npos) << message;
        EXPECT_EQ(message.find('/'), std::string::npos) << message;
        EXPECT_EQ(message.find(pid), std::string::npos) << message;
    };

    // Every open of a file of the outside folder, by any process, from here on.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    const platform::process::UniqueFd watch_fd(watch);
    // The watch covers files directly in the folder, where the three media files lie. It is added
    // after they were made and after the picture was opened above, so those opens leave no event
    // and whatever is queued later comes from the requests.
    ASSERT_GE(::inotify_add_watch(watch, outside_.c_str(), IN_OPEN | IN_ACCESS), 0);

    for (const auto& list : lists) {
        SCOPED_TRACE(list.name);
        const std::string path = attach(list.name, list.mime, list.content);
        ASSERT_FALSE(path.empty());
        const json options = {{"mimeType", list.mime}, {"allowExternalMedia", true}};
        // Without a purpose nothing has to be decoded, so even a list gets its metadata. The hash
        // from this answer is used below as the content version of the rendition reads.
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
            // The refused preparation left nothing in the cache, so the read finds no rendition
            // for this content. It must not fall back to making one or to serving the attachment's
            // own bytes.
            EXPECT_EQ(chunk, refusal(-32003, "Prepared preview expired. Open it again."));
        }
        // Only memo.ogg and list.flac get here. Both are converted for iOS, so the stream path
        // hands them to ffmpeg as well and has to refuse with the same message as the previews.
        if (list.mime.starts_with("audio/")) {
            refused_plainly(ask("files.prepareMediaStream", {{"projectDirectory", project_.string()},
                                                             {"path", path},
                                                             {"mimeType", list.mime},
                                                             {"allowExternalMedia", true},
                                                             {"targetPlatform", "ios"}}));
        }
    }
    char events[4096];
    // The watch is non-blocking, so an empty queue gives -1 with EAGAIN, while a single open or
    // read in the folder gives a positive count. This must come before the test reads secret.ts
    // itself further down, which would queue events of its own.
    const ssize_t seen = ::read(watch, events, sizeof events);
    EXPECT_TRUE(seen < 0 && errno == EAGAIN) << "a file the lists name was opened";
    // names_in gives an empty list both for an empty folder and for one that was not created, so
    // either state passes.
    EXPECT_EQ(names_in(renditions()), std::vector<std::string>{});
    EXPECT_EQ(names_in(streams()), std::vector<std::string>{});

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
    // A null nextOffset means this chunk was the last. The picture can therefore be decoded from
    // this one answer, without the loop of read_rendition.
    EXPECT_TRUE(chunk["nextOffset"].is_null()) << chunk;
    const auto jpeg = platform::encoding::base64_decode(chunk["dataBase64"].get<std::string>()).value();
    // The source is 320x240, so the thumbnail keeps its width, neither shrunk nor enlarged.
    EXPECT_EQ(image_info(std::string(jpeg.begin(), jpeg.end())).width, 320u);
}

// MP3 frames behind two ID3 tags in a row, or behind one tag and zero padding:
// both kinds that taggers write.
std::string retagged_mp3(const std::string& mp3, bool second_tag) {
    // Length of an ID3v2 tag with its 10-byte header. Bytes 6 to 9 hold the size without the
    // header, 7 bits in each: 00 00 02 01 gives (2 << 7) | 1 = 257, so the tag takes 267 bytes.
    // The text must have at least 10 bytes.
    const auto tag_size = [](std::string_view bytes) {
        std::size_t size = 0;
        for (std::size_t i = 6; i < 10; ++i) size = (size << 7) | (static_cast<unsigned char>(bytes[i]) & 0x7F);
        return 10 + size;
    };
    // EXPECT and not ASSERT, because a fatal check can only be used in a function that returns
    // void.
    EXPECT_TRUE(mp3.starts_with("ID3")) << "ffmpeg wrote no ID3 tag";
    const std::size_t tagged = tag_size(mp3);
    // One title frame: the name, four size bytes, two flag bytes, one encoding byte and the text.
    // The size of 6 counts the encoding byte and the five letters. The explicit length 7 is needed
    // because the literal starts with a zero byte and would otherwise give an empty string.
    const std::string title = std::string("TIT2") + std::string("\0\0\0\x06\0\0\0", 7) + "Hello";
    const std::size_t n = title.size();
    // A version 2.3 tag header with no flags, then the frame's length split into four groups of 7
    // bits. Here n is 4 + 7 + 5 = 16, so the size bytes are 0, 0, 0, 16 and the whole tag takes 26
    // bytes.
    const std::string extra = std::string("ID3\x03\0\0", 6) + static_cast<char>((n >> 21) & 0x7F) +
                              static_cast<char>((n >> 14) & 0x7F) + static_cast<char>((n >> 7) & 0x7F) +
                              static_cast<char>(n & 0x7F) + title;
    if (second_tag) return extra + mp3;
    // The zeros go between the end of the tag and the first MP3 frame, and the size in the tag's
    // header is left as it was. A reader that skips exactly the tag therefore lands on 3000 zero
    // bytes and has to look further for the sound.
    return mp3.substr(0, tagged) + std::string(3000, '\0') + mp3.substr(tagged);
}

TEST_F(MediaInputs, OrdinaryMediaOfEveryCommonContainerIsPreviewedAndStreamed) {
    const std::vector<std::string> clip = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=1", "-f",
                                           "lavfi", "-i", "sine=frequency=440:duration=1", "-shortest"};
    // Appends to a copy of the clip's arguments. The additions come after both inputs, so ffmpeg
    // takes them as options of the output file.
    const auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = clip;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    make_media(project_ / "camera.m2ts", with({"-f", "mpegts", "-mpegts_m2ts_mode", "1"}));
    make_media(project_ / "dvd.mpg", with({"-c:v", "mpeg2video", "-c:a", "mp2", "-f", "vob"}));
    make_media(project_ / "old.flv", with({"-f", "flv"}));
    make_media(project_ / "windows.wmv", with({"-c:v", "wmv2", "-c:a", "wmav2", "-f", "asf"}));
    make_media(project_ / "tone.aiff", {"-f", "lavfi", "-i", "sine=frequency=440:duration=1"});
    // Made outside the project, as raw material for the two files below. Version 3 gives it the
    // same tag version as the one retagged_mp3 writes.
    make_media(root_ / "tagged.mp3", {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-id3v2_version", "3"});
    write_file(project_ / "two-tags.mp3", retagged_mp3(read_file(root_ / "tagged.mp3"), true));
    write_file(project_ / "padded.mp3", retagged_mp3(read_file(root_ / "tagged.mp3"), false));

    const struct {
        std::string name;
        std::string mime;  // the phone's, for names whose extension gives none
        bool video;
        std::string streamed;  // the stream's type for iOS
    } files[] = {
        {"camera.m2ts", "video/mp2t", true, "video/mp4"},  {"dvd.mpg", "video/mpeg", true, "video/mp4"},
        {"old.flv", "video/x-flv", true, "video/mp4"},     {"windows.wmv", "video/x-ms-wmv", true, "video/mp4"},
        {"tone.aiff", "audio/aiff", false, "audio/mp4"},   {"two-tags.mp3", "audio/mpeg", false, "audio/mpeg"},
        {"padded.mp3", "audio/mpeg", false, "audio/mpeg"},
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        // Videos are asked for a thumbnail and sounds for an inline rendition, which is why the
        // expected type is JPEG for the first and MP4 audio for the second.
        const json preview = metadata(file.name, {{"mimeType", file.mime}, {"purpose", file.video ? "thumbnail" : "inline"}});
        ASSERT_TRUE(preview.contains("contentVersion")) << preview;
        EXPECT_EQ(preview["mimeType"], file.video ? "image/jpeg" : "audio/mp4") << preview;
        const std::string rendition = read_rendition(file.name, file.video ? "thumbnail" : "inline",
                                                     preview["contentVersion"], file.mime);
        if (file.video) {
            EXPECT_EQ(image_info(rendition).width, 320u);
        } else {
            // An MP4 file starts with a box of four size bytes followed by its type, so "ftyp"
            // stands at offset 4.
            EXPECT_EQ(rendition.substr(4, 4), "ftyp");
        }
        const json stream = ask("files.prepareMediaStream", {{"projectDirectory", project_.string()},
                                                             {"path", file.name},
                                                             {"mimeType", file.mime},
                                                             {"targetPlatform", "ios"}});
        ASSERT_TRUE(stream.contains("streamId")) << stream;
        // The two MP3 files keep their type on iOS, while the AIFF sound and the videos come out
        // in an MP4 container.
        EXPECT_EQ(stream["mimeType"], file.streamed) << stream;
        EXPECT_GT(stream["byteCount"].get<std::uint64_t>(), 0u) << stream;
    }
    EXPECT_FALSE(holds_temporary(renditions()));
    EXPECT_FALSE(holds_temporary(streams()));
}

// A still image asked for as a video has no frame at 0.1 seconds: ffmpeg ends
// well and writes nothing, which is no rendition.
TEST_F(MediaInputs, ARenditionOfNoBytesIsAFailure) {
    // The pictures are made under their own extensions, from which ffmpeg picks the format, and
    // only then copied under video names. Writing straight to still.mp4 would have made a real
    // video.
    make_image(root_ / "a.png", "64x48");
    make_image(root_ / "a.jpg", "64x48");
    write_file(project_ / "still.mp4", read_file(root_ / "a.png"));
    write_file(project_ / "photo.mov", read_file(root_ / "a.jpg"));
    for (const char* name : {"still.mp4", "photo.mov"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(metadata(name, {{"mimeType", "video/mp4"}, {"purpose", "thumbnail"}}),
                  refusal(-32603, "Failed to create media rendition: ffmpeg made nothing of the file"));
    }
    EXPECT_EQ(names_in(renditions()), std::vector<std::string>{});
}

// A sound file with a header and no sample converts to a container with no
// sample in it, and a file of no bytes has none to pass through: neither is a
// rendition or a stream.
TEST_F(MediaInputs, ARenditionOrStreamWithNoSampleIsAFailure) {
    // 16-bit mono PCM at 44.1 kHz, its data chunk empty.
    const auto le = [](std::uint32_t v, int bytes) {
        // Lowest byte first: 44100 is 0xAC44, so le(44100, 4) gives 44 AC 00 00.
        std::string out;
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return out;
    };
    // The size after RIFF is 36: 4 bytes for WAVE, 8 + 16 for the format chunk and 8 for the
    // header of the empty data chunk. The byte rate of 88200 is 44100 samples of 2 bytes each.
    const std::string wav = "RIFF" + le(36, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(44100, 4) +
                            le(88200, 4) + le(2, 2) + le(16, 2) + "data" + le(0, 4);
    write_file(project_ / "silent.wav", wav);
    make_media(project_ / "silent.flac", {"-i", (project_ / "silent.wav").string(), "-c:a", "flac"});
    write_file(project_ / "zero.mp3", "");
    write_file(project_ / "zero.ogg", "");
    const std::string no_rendition = "Failed to create media rendition: ffmpeg made nothing of the file";
    const std::string no_stream = "Failed to create media stream: ffmpeg made nothing of the file";
    for (const char* name : {"silent.wav", "silent.flac", "zero.mp3", "zero.ogg"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(metadata(name, {{"purpose", "inline"}}), refusal(-32603, no_rendition));
    }
    // Both ways to a stream are covered: silent.flac and zero.ogg are converted for iOS, while
    // zero.mp3 would be passed through unchanged on either platform and is refused all the same.
    const struct {
        const char* name;
        const char* platform;
    } asked_streams[] = {{"silent.flac", "ios"}, {"zero.mp3", "ios"}, {"zero.mp3", "android"}, {"zero.ogg", "ios"}};
    for (const auto& stream : asked_streams) {
        SCOPED_TRACE(std::string(stream.name) + " for " + stream.platform);
        EXPECT_EQ(ask("files.prepareMediaStream",
                      {{"projectDirectory", project_.string()}, {"path", stream.name}, {"targetPlatform", stream.platform}}),
                  refusal(-32603, no_stream));
    }
    EXPECT_EQ(names_in(renditions()), std::vector<std::string>{});
    EXPECT_FALSE(holds_temporary(streams()));
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing
