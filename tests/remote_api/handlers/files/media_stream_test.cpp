// Media streams through the remote API: passthrough and converted files, the
// registry's limit and idle expiry on a hand-moved clock, the stream cache's
// clean-up, and range reads by stream id.
#include "media_fixture.hpp"

#include "platform/async/clock.hpp"
#include "remote_api/handlers/files/media/media_stream_cache.hpp"
#include "support/joined_thread.hpp"
#include "utils/content/hashing.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/time.h>

#include <thread>

namespace tovalo::remote_api::handlers::files::testing {
namespace {

// Gives the app a stream registry whose clock the tests move by hand, so that 48 hours of idleness
// pass at once. The requests still go through the remote API; the registry is kept here so that
// its entries can be counted.
class MediaStreams : public MediaFilesTest {
protected:
    void SetUp() override {
        MediaFilesTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function. Without this check
        // the lines below would go on with a fixture that is only partly set up.
        if (HasFatalFailure()) return;
        // Starts at the real time because the ages of cache files are judged by this clock too,
        // while the files get their times from the system. Advancing it makes both streams and
        // files older.
        clock_ = std::make_shared<platform::async::ManualClock>(std::chrono::system_clock::now());
        registry_ = std::make_shared<media::MediaStreamRegistry>(clock_);
        ASSERT_TRUE(app_->manage(registry_));
    }
    // Keys in extra replace those set here. With no targetPlatform the request is treated like one
    // for iOS, so a file such as clip.mkv is converted.
    json prepare(std::string path, json extra = json::object()) {
        json params = {{"projectDirectory", project_.string()}, {"path", std::move(path)}};
        params.update(extra);
        return ask("files.prepareMediaStream", std::move(params));
    }
    json range(const json& id, std::uint64_t offset, std::uint64_t length) {
        return ask("files.readMediaRange", {{"streamId", id}, {"offset", offset}, {"length", length}});
    }
    // A refusal has no dataBase64, so at() throws and the test fails there instead of comparing
    // empty bytes.
    static std::string data_of(const json& range) {
        const auto bytes = platform::encoding::base64_decode(range.at("dataBase64").get<std::string>()).value();
        return std::string(bytes.begin(), bytes.end());
    }
    std::size_t registered() {
        return registry_->entries().size();  // read while no request runs
    }
    // Sets both the access and the modification time to whole seconds before the real time, not
    // the hand-moved one. Call it after the file's last write, which would make the file new
    // again.
    static void age(const fs::path& file, std::chrono::hours by) {
        const auto when = std::chrono::system_clock::now() - by;
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
        const timeval times[2] = {{secs, 0}, {secs, 0}};
        ASSERT_EQ(::utimes(file.c_str(), times), 0);
    }

    std::shared_ptr<platform::async::ManualClock> clock_;
    std::shared_ptr<media::MediaStreamRegistry> registry_;
};

TEST_F(MediaStreams, AndroidGetsTheFileAsItIsAndReadsItByRanges) {
    std::string bytes(5000, '\0');
    // Neighbouring bytes differ and the pattern repeats only after 256 of them, so a read that
    // starts slightly off is noticed: byte 4990 is 64870 % 256 = 102 and byte 4991 is 115.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 % 256);
    write_file(project_ / "song.mp3", bytes);
    // The platform is matched without regard to surrounding spaces or case. The MIME type
    // contradicts the extension on purpose.
    const json stream = prepare("song.mp3", {{"targetPlatform", " Android "}, {"mimeType", "video/mp4"}});
    ASSERT_TRUE(stream.contains("streamId")) << stream;
    EXPECT_EQ(stream["streamId"].get<std::string>().size(), 36u);
    EXPECT_EQ(stream["mimeType"], "audio/mpeg");  // the extension's type wins
    EXPECT_EQ(stream["byteCount"], 5000);
    EXPECT_EQ(stream["contentVersion"], utils::content::sha256_hash(bytes));
    EXPECT_EQ(stream["modifiedAt"], metadata("song.mp3")["modifiedAt"]);
    EXPECT_EQ(stream["supportsByteRanges"], true);
    // A file passed through is served from where it lies; no copy is put into the stream cache.
    EXPECT_EQ(names_in(streams()), std::vector<std::string>{});

    const json id = stream["streamId"];
    // The id is sent with spaces around it and comes back without them.
    const json first = range(" " + id.get<std::string>() + " ", 0, 1000);
    EXPECT_EQ(first, (json{{"streamId", id}, {"offset", 0}, {"dataBase64", platform::encoding::base64_encode(std::string_view(bytes).substr(0, 1000))},
                           {"byteCount", 1000}, {"totalByteCount", 5000}, {"mimeType", "audio/mpeg"}}));
    // Only 10 of the 1000 bytes asked for are left after offset 4990, so the answer is shortened
    // and not refused. A read that starts exactly at the end, as two lines below, gives zero
    // bytes.
    EXPECT_EQ(data_of(range(id, 4990, 1000)), bytes.substr(4990));
    EXPECT_EQ(range(id, 0, 1'048'576)["byteCount"], 5000);
    EXPECT_EQ(range(id, 5000, 10)["byteCount"], 0);

    // The first two rows use an id that was not prepared and still get the message about the
    // length, so the length is checked before the id is looked up. 1048576 is the largest length
    // accepted, as the read above shows.
    const struct {
        json id;
        std::uint64_t length;
        json expected;
    } refusals[] = {
        {"never-prepared", 0, refusal(-32602, "length must be greater than zero")},
        {"never-prepared", 1'048'577, refusal(-32602, "length must be at most 1048576 bytes")},
        {"never-prepared", 1, refusal(-32602, "Unknown media stream. Prepare it again.")},
        {"  ", 1, refusal(-32602, "Missing param: streamId")},
    };
    for (const auto& r : refusals) EXPECT_EQ(range(r.id, 0, r.length), r.expected) << r.id;

    fs::remove(project_ / "song.mp3");
    // The stream is still registered, but its file is gone. The next read starts beyond the 5000
    // bytes noted at preparation and is answered with no data, so the end is judged by the noted
    // size before the file is needed.
    EXPECT_EQ(range(id, 10, 10), refusal(-32602, "Media stream expired. Prepare it again."));
    EXPECT_EQ(range(id, 6000, 10)["dataBase64"], "");
}

TEST_F(MediaStreams, ThePlatformDecidesWhatIsConverted) {
    write_file(project_ / "song.mp3", "mp3 bytes");
    write_file(project_ / "notes.txt", "text");
    write_file(project_ / "blob", "x");
    write_file(outside_ / "x.mp3", "x");
    EXPECT_EQ(prepare("song.mp3", {{"targetPlatform", "web"}}), refusal(-32602, "Unsupported targetPlatform 'web'"));
    // The refusal repeats the platform as it was sent, spaces included, although matching ignores
    // them.
    EXPECT_EQ(prepare("song.mp3", {{"targetPlatform", " Web "}}), refusal(-32602, "Unsupported targetPlatform ' Web '"));
    EXPECT_EQ(prepare("song.mp3", {{"targetPlatform", " iOS "}})["mimeType"], "audio/mpeg");
    EXPECT_EQ(prepare("song.mp3")["mimeType"], "audio/mpeg");
    EXPECT_EQ(prepare("notes.txt", {{"mimeType", "text/plain"}}), refusal(-32602, "Media stream source must be audio or video"));
    EXPECT_EQ(prepare("blob"), refusal(-32602, "Media stream source must have a MIME type"));
    EXPECT_EQ(prepare(" "), refusal(-32602, "Missing param: path"));
    // Its extension gives the folder a video type, so the request is refused for being a folder
    // and not for its type.
    fs::create_directories(project_ / "folder.mp4");
    EXPECT_EQ(prepare("folder.mp4"), refusal(-32602, "Media stream target must be a file"));
    EXPECT_EQ(prepare((outside_ / "x.mp3").string()), refusal(-32602, kOutside));

    // These paths are not created: the choice is made from the name, the type and the platform
    // alone. The second row shows the extension winning over a type that would need conversion,
    // and the last that a type which is not media is passed through here, its refusal being left
    // to the request.
    const struct {
        const char* path;
        const char* mime;
        const char* platform;
        media::MediaStreamOutputFormat format;
    } formats[] = {
        {"/m/a.webm", "video/webm", "ios", media::MediaStreamOutputFormat::Mp4},
        {"/m/a.mp4", "video/webm", "ios", media::MediaStreamOutputFormat::Passthrough},
        {"/m/a.ogg", "audio/ogg", "IOS", media::MediaStreamOutputFormat::M4a},
        {"/m/a.ogg", "audio/ogg", "android", media::MediaStreamOutputFormat::Passthrough},
        {"/m/a.mkv", "video/x-matroska", "android", media::MediaStreamOutputFormat::Passthrough},
        {"/m/a.bin", "image/png", "ios", media::MediaStreamOutputFormat::Passthrough},
    };
    for (const auto& f : formats) EXPECT_EQ(media::media_stream_output_format(f.path, f.mime, f.platform).value(), f.format) << f.path;
    // The extension comes back in lower case. A name that ends in a dot counts as having none and
    // gets "bin".
    EXPECT_EQ(media::stream_format_extension(media::MediaStreamOutputFormat::Passthrough, "/m/A.MOV"), "mov");
    EXPECT_EQ(media::stream_format_extension(media::MediaStreamOutputFormat::Passthrough, "/m/a."), "bin");
    EXPECT_EQ(media::stream_format_extension(media::MediaStreamOutputFormat::Passthrough, "/m/a"), "bin");
}

TEST_F(MediaStreams, IosGetsAConvertedCopyMadeOncePerContent) {
    make_video(project_ / "clip.mkv");
    const json first = prepare("clip.mkv");
    ASSERT_EQ(first["mimeType"], "video/mp4") << first;
    const auto cached = names_in(streams());
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_TRUE(cached[0].ends_with(".mp4"));
    const std::string converted = read_file(streams() / cached[0]);
    // The version is the hash of the converted copy, whose bytes the phone receives, and not of
    // clip.mkv.
    EXPECT_EQ(first["contentVersion"], utils::content::sha256_hash(converted));
    EXPECT_EQ(first["byteCount"], converted.size());
    // One read gives at most 1048576 bytes, so the comparison is cut to the same length in case
    // the copy is longer.
    EXPECT_EQ(data_of(range(first["streamId"], 0, 1'048'576)), converted.substr(0, 1'048'576));
    {
        // With an ffmpeg that fails, this preparation can succeed only by using the cached copy.
        // The stream id is new all the same, as one is given for each preparation. The scope ends
        // before the next conversion, which needs the real ffmpeg back.
        auto failing = fake_ffmpeg("--fake-exit 1");
        const json again = prepare("clip.mkv");
        EXPECT_NE(again["streamId"], first["streamId"]);
        EXPECT_EQ(again["contentVersion"], first["contentVersion"]);
    }
    // Changed bytes: another name, another conversion; the old file stays.
    make_audio(project_ / "clip.mkv");
    const json changed = prepare("clip.mkv");
    EXPECT_EQ(changed["mimeType"], "video/mp4") << changed;
    // The cached copy is found by the content of the source and not by its path, so the same name
    // with other bytes gives a second file.
    EXPECT_EQ(names_in(streams()).size(), 2u);
}

TEST_F(MediaStreams, AudioIsConvertedToM4aAndFailuresLeaveNoTemporaryFile) {
    make_media(project_ / "tone.flac", {"-f", "lavfi", "-i", "sine=frequency=440:duration=1"});
    const json m4a = prepare("tone.flac", {{"mimeType", "audio/flac"}});
    ASSERT_EQ(m4a["mimeType"], "audio/mp4") << m4a;

    write_file(project_ / "movie.webm", webm_like("video bytes"));
    const fs::path args = root_ / "args.txt";
    {
        auto fake = fake_ffmpeg("--fake-stderr 4 --fake-exit 1 --fake-args " + args.string());
        EXPECT_EQ(prepare("movie.webm"), refusal(-32603, "Failed to create media stream: ffmpeg could not convert the file"));
        auto lines = lines_of(args);
        // pop_back on an empty vector is undefined, so the test stops here if the fake wrote no
        // arguments.
        ASSERT_FALSE(lines.empty());
        // The last argument is the output file, whose temporary name is not known to the test; the
        // rest is compared in full.
        lines.pop_back();
        std::vector<std::string> expected{"-hide_banner", "-loglevel", "error", "-y", "-abort_on", "empty_output"};
        // The size bounds what ffmpeg may read: movie.webm has 4 + 11 = 15 bytes, so the input
        // ends with "end,15,,:file:/proc/self/fd/3".
        for (auto& arg : admitted_input(fs::file_size(project_ / "movie.webm"))) expected.push_back(std::move(arg));
        expected.insert(expected.end(), {"-map", "0:v:0?", "-map", "0:a:0?", "-c:v", "libx264", "-preset", "veryfast",
                                         "-crf", "23", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k",
                                         "-movflags", "+faststart", "-f", "mp4"});
        EXPECT_EQ(lines, expected);
    }
    {
        const fs::path pid = root_ / "ffmpeg.pid";
        // The fake writes some output and then hangs, so the limit of 500 milliseconds has to end
        // it. The message gives that limit as 0.5 seconds.
        auto fake = fake_ffmpeg("--fake-output --fake-hang --fake-pid " + pid.string(), std::chrono::milliseconds(500));
        EXPECT_EQ(prepare("movie.webm"), refusal(-32603, "Timed out creating media stream after 0.5 seconds"));
        // A killed process that has not been waited for still answers to its id. This passes only
        // if the process was also reaped before the refusal was sent.
        EXPECT_TRUE(process_gone(pid));
    }
    EXPECT_FALSE(holds_temporary(streams()));
    // Only the stream of tone.flac is registered; the failed and the timed-out conversion added
    // none.
    EXPECT_EQ(registered(), 1u);
}

TEST_F(MediaStreams, OnlyConversionsAreBoundedBySize) {
    const fs::path big = project_ / "big.mkv";
    write_file(big, webm_like(""));
    // Grows the file with zeros to one byte over 256 MB (256 * 1024 * 1024 = 268435456) without
    // the test writing them. At exactly the limit, further down, the conversion is accepted.
    fs::resize_file(big, 268'435'457);
    EXPECT_EQ(prepare("big.mkv"),
              refusal(-32602, "This media file needs conversion before mobile streaming and is too large to transcode "
                              "on demand. Limit: 256 MB."));
    EXPECT_EQ(prepare("big.mkv", {{"targetPlatform", "android"}})["byteCount"], 268'435'457);
    fs::resize_file(big, 268'435'456);
    // Takes the place of the real ffmpeg, which would find no video in the zeros. Ten bytes of
    // output are enough, since only an empty result counts as a failure.
    auto fake = fake_ffmpeg("--fake-output-bytes 10");
    EXPECT_EQ(prepare("big.mkv")["mimeType"], "video/mp4");
}

TEST_F(MediaStreams, The257thStreamWaitsUntilOneHasBeenIdleFor48Hours) {
    write_file(project_ / "song.mp3", "mp3");
    const json kept = prepare("song.mp3");
    ASSERT_TRUE(kept.contains("streamId")) << kept;
    // Puts an hour between the first stream and the other 255, so that the two ages can be told
    // apart later.
    clock_->advance(std::chrono::hours(1));
    for (int i = 1; i < 256; ++i) ASSERT_TRUE(prepare("song.mp3").contains("streamId")) << i;
    // Uses call and not ask because the error's data is checked as well: it tells the phone that a
    // later attempt may succeed.
    const auto full = call("files.prepareMediaStream", {{"projectDirectory", project_.string()}, {"path", "song.mp3"}});
    ASSERT_TRUE(full.error);
    EXPECT_EQ(full.error->code, -32006);
    EXPECT_EQ(full.error->message, "Too many active media streams. Retry after an existing stream expires.");
    EXPECT_EQ(full.error->data, (json{{"retryable", true}}));

    // 48 hours since the first was made, 47 since the others: none is stale yet.
    clock_->advance(std::chrono::hours(47));
    // Exactly 48 hours is not yet too old; a stream has to be idle for longer. The request is
    // refused again and removes nothing.
    EXPECT_EQ(prepare("song.mp3")["code"], -32006);
    // A read keeps the first one; the others go once 48 hours pass for them.
    EXPECT_EQ(range(kept["streamId"], 0, 3)["byteCount"], 3);
    // The others have now been idle for 48 hours and one second, the first only for one hour and
    // one second since its read. The next preparation drops the 255 and adds its own, which leaves
    // two.
    clock_->advance(std::chrono::hours(1) + std::chrono::seconds(1));
    EXPECT_TRUE(prepare("song.mp3").contains("streamId"));
    EXPECT_EQ(registered(), 2u);
    EXPECT_EQ(range(kept["streamId"], 0, 3)["byteCount"], 3);
}

TEST_F(MediaStreams, StaleCacheFilesGoUnlessAStreamStillServesThem) {
    make_audio(project_ / "tone.ogg");
    const json served = prepare("tone.ogg");
    ASSERT_EQ(served["mimeType"], "audio/mp4") << served;
    const auto names = names_in(streams());
    ASSERT_EQ(names.size(), 1u);
    const fs::path serving = streams() / names[0];
    write_file(streams() / "abandoned.mp4", "old");
    write_file(streams() / "recent.mp4", "new");
    fs::create_directories(streams() / "folder");
    // At 100 hours this file is far older than the abandoned one and would go by age alone. It
    // stays because a registered stream still points to it.
    age(serving, std::chrono::hours(100));
    age(streams() / "abandoned.mp4", std::chrono::hours(49));

    // Any preparation cleans up first.
    write_file(project_ / "song.mp3", "mp3");
    ASSERT_TRUE(prepare("song.mp3").contains("streamId"));
    // The abandoned file is gone. The subfolder stays here and after the later clean-up too, as
    // only files are removed.
    EXPECT_EQ(names_in(streams()), (std::vector<std::string>{names[0], "folder", "recent.mp4"}));
    EXPECT_EQ(range(served["streamId"], 0, 4)["byteCount"], 4);

    // Once its stream has been idle for 48 hours, the file goes with it (and,
    // 49 hours on, the file that was recent).
    clock_->advance(std::chrono::hours(49));
    ASSERT_TRUE(prepare("song.mp3").contains("streamId"));
    // The idle stream has to be dropped before the files are looked at, or its copy would still
    // count as in use. Its id is then unknown, which is a different refusal from that of a stream
    // whose file has vanished.
    EXPECT_EQ(names_in(streams()), std::vector<std::string>{"folder"});
    EXPECT_EQ(range(served["streamId"], 0, 4), refusal(-32602, "Unknown media stream. Prepare it again."));
}

// A conversion killed with the program leaves its temporary behind; the next
// preparation removes it, but never the temporary of a conversion still
// running (which holds its lock, here from another open file of the same
// name, as another process of the program would), nor one just made.
TEST_F(MediaStreams, TemporariesLeftByAKilledConversionGoButNotOneBeingWritten) {
    // No conversion has run yet in this test, so the folder for the planted files has to be made
    // first.
    fs::create_directories(streams());
    write_file(streams() / ".preview-killed.tmp", "half a container");
    write_file(streams() / ".preview-living.tmp", "being written");
    write_file(streams() / ".preview-justnow.tmp", "");
    // Old enough to be removed, while .preview-justnow.tmp keeps its present time. The two aged
    // files differ only in the lock taken below.
    age(streams() / ".preview-killed.tmp", std::chrono::hours(1));
    age(streams() / ".preview-living.tmp", std::chrono::hours(1));
    const int held = ::open((streams() / ".preview-living.tmp").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const platform::process::UniqueFd living(held);
    // A flock lock belongs to the opened file and not to the process, so an attempt through
    // another open of the same name fails even within this program. The lock lasts until living
    // closes the descriptor at the end of the test.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    write_file(project_ / "song.mp3", "mp3");
    ASSERT_TRUE(prepare("song.mp3").contains("streamId"));
    EXPECT_EQ(names_in(streams()), (std::vector<std::string>{".preview-justnow.tmp", ".preview-living.tmp"}));

    // A conversion of this process holds its own temporary as it runs.
    const fs::path pid = root_ / "ffmpeg.pid";
    write_file(project_ / "movie.webm", webm_like("video bytes"));
    {
        // The fake keeps running until the file "go" appears, which holds the conversion open
        // while the clean-up is tried. It is declared before the thread, so the thread is
        // destroyed first and does not outlive the fake tools.
        auto fake = fake_ffmpeg("--fake-output --fake-wait-for " + (root_ / "go").string() + " --fake-pid " + pid.string());
        // The second function writes the file the fake waits for. Without it, joining the thread
        // would wait until the fake reached its limit of 40 seconds.
        tovalo::testing::JoinedThread converting([&] { EXPECT_EQ(prepare("movie.webm")["mimeType"], "video/mp4"); },
                                                 [&] { write_file(root_ / "go", ""); });
        // Until it has started, and made old.
        fs::path temporary;
        // Waits up to about a minute (6000 rounds of 10 milliseconds) for a temporary that is not
        // one of the planted ones. The pid file must exist too, which shows that the fake has
        // started.
        for (int i = 0; i < 6000 && temporary.empty(); ++i) {
            for (const auto& name : names_in(streams()))
                if (name.starts_with(".preview-") && name != ".preview-justnow.tmp" && name != ".preview-living.tmp" &&
                    fs::exists(pid))
                    temporary = streams() / name;
            if (temporary.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_FALSE(temporary.empty()) << "the conversion did not start";
        if (!temporary.empty()) {
            // Without this the file would be spared for being new. Made an hour old, it can only
            // be kept by the lock its conversion holds.
            age(temporary, std::chrono::hours(1));
            EXPECT_TRUE(prepare("song.mp3").contains("streamId"));
            EXPECT_TRUE(fs::exists(temporary));
        }
        write_file(root_ / "go", "");
        // Joined inside the scope, so that the conversion ends with the fake still in place and
        // its result is there to be counted below.
        converting.join();
    }
    // The conversion finished into one MP4 file, although a clean-up ran in the middle of it. Only
    // that extension is counted, since the two planted temporaries are still in the folder.
    EXPECT_EQ(std::ranges::count_if(names_in(streams()), [](const std::string& n) { return n.ends_with(".mp4"); }), 1);
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing
