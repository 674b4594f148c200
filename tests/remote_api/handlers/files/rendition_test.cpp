// Phone renditions through the remote API: made once per content by the
// system's ffmpeg or by drawing an SVG, read back in chunks, the exact ffmpeg
// argument lists, and failing or stuck ffmpeg runs (the fake).
#include "media_fixture.hpp"

#include "remote_api/handlers/files/content/preview_metadata.hpp"
#include "remote_api/handlers/files/media/svg_rendition.hpp"
#include "svg_renderer/drawing.hpp"
#include "utils/content/hashing.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>
#include <sstream>
#include <utility>

namespace tovalo::remote_api::handlers::files::testing {
namespace {

using MediaRenditions = MediaFilesTest;
using content::FingerprintStage;
using content::ScopedFingerprintHookForTests;

TEST_F(MediaRenditions, AnImageBecomesAJpegOnceAndIsReadBackInChunks) {
    // The thumbnail bound is 480 pixels on the longer side: 1000x500 shrinks by 0.48 to 480x240.
    make_image(project_ / "wide.png", "1000x500");
    make_image(project_ / "small.png", "64x32");
    const std::string source_bytes = read_file(project_ / "wide.png");

    // Giving a purpose is what makes the rendition. In the answer contentVersion is the hash of
    // the source, while sha256 and byteCount describe the rendition made from it.
    const json prepared = metadata("wide.png", {{"purpose", "thumbnail"}});
    ASSERT_TRUE(prepared.contains("sha256")) << prepared;
    EXPECT_EQ(prepared["contentVersion"], utils::content::sha256_hash(source_bytes));
    EXPECT_EQ(prepared["mimeType"], "image/jpeg");
    const auto names = names_in(renditions());
    ASSERT_EQ(names.size(), 1u);
    // The name hashes the path, the source's version, the purpose and the extension together. An
    // edited source therefore gets a new file and cannot be served the old rendition.
    const std::string expected_name = fmt::format(
        "thumbnail-{}.jpg",
        utils::content::hash_string(fmt::format("{}:{}:thumbnail:jpg", (project_ / "wide.png").string(),
                                                prepared["contentVersion"].get<std::string>())));
    EXPECT_EQ(names[0], expected_name);

    // Reads by the version that the metadata gave, which ties the two calls together.
    const std::string rendition = read_rendition("wide.png", "thumbnail", prepared["contentVersion"]);
    EXPECT_EQ(prepared["sha256"], utils::content::sha256_hash(rendition));
    EXPECT_EQ(prepared["byteCount"], rendition.size());
    const auto info = image_info(rendition);
    EXPECT_EQ(info.width, 480u);
    EXPECT_EQ(info.height, 240u);

    const json chunk = rendition_chunk("wide.png", "thumbnail", prepared["contentVersion"]);
    // Here both sizes are told apart: originalByteCount is the source's and byteCount the
    // rendition's.
    EXPECT_EQ(chunk["originalByteCount"], source_bytes.size());
    EXPECT_EQ(chunk["byteCount"], rendition.size());
    EXPECT_EQ(chunk["contentVersion"], prepared["contentVersion"]);
    // Metadata asked without a purpose describes the source, so modifiedAt is the source's time
    // and not that of the rendition.
    EXPECT_EQ(chunk["modifiedAt"], metadata("wide.png")["modifiedAt"]);
    EXPECT_EQ(chunk["mimeType"], "image/jpeg");

    // Unchanged bytes: nothing is made again (a run of ffmpeg would fail now).
    {
        // The fake stands in for ffmpeg until the end of this block. The small image below needs
        // the real one again.
        auto failing = fake_ffmpeg("--fake-exit 1");
        EXPECT_EQ(metadata("wide.png", {{"purpose", "thumbnail"}}), prepared);
    }
    EXPECT_EQ(names_in(renditions()).size(), 1u);

    // Never enlarged.
    const json small = metadata("small.png", {{"purpose", "display"}});
    // The display bound is 4096, and 64x32 lies far below it, so the size stays as it is.
    const auto small_info = image_info(read_rendition("small.png", "display", small["contentVersion"]));
    EXPECT_EQ(small_info.width, 64u);
    EXPECT_EQ(small_info.height, 32u);
}

TEST_F(MediaRenditions, AVideoGivesAPosterAndAudioAnM4aForEachPurpose) {
    make_video(project_ / "clip.mp4");
    make_audio(project_ / "tone.wav");
    const json poster = metadata("clip.mp4", {{"purpose", "inline"}});
    // Asserted before the version is used, because a refusal carries none. The failed answer is
    // printed with it.
    ASSERT_EQ(poster["mimeType"], "image/jpeg") << poster;
    const auto info = image_info(read_rendition("clip.mp4", "inline", poster["contentVersion"]));
    EXPECT_EQ(info.width, 320u);
    EXPECT_EQ(info.height, 240u);

    // Audio has no picture to scale, so each purpose yields sound. The purpose is still part of
    // the file name, which is why three files are counted below.
    for (const char* purpose : {"thumbnail", "inline", "display"}) {
        const json audio = metadata("tone.wav", {{"purpose", purpose}});
        ASSERT_EQ(audio["mimeType"], "audio/mp4") << audio;
        const std::string m4a = read_rendition("tone.wav", purpose, audio["contentVersion"]);
        // An MP4 file starts with a box: four bytes of size, then its four-letter type. The type
        // of the first box is therefore at offset 4.
        EXPECT_EQ(m4a.substr(4, 4), "ftyp");
    }
    const auto names = names_in(renditions());
    EXPECT_EQ(std::ranges::count_if(names, [](const std::string& n) { return n.ends_with(".m4a"); }), 3);
}

TEST_F(MediaRenditions, FfmpegGetsExactlyTheseArguments) {
    write_file(project_ / "photo.jpg", jpeg_like("jpeg bytes"));
    write_file(project_ / "movie.webm", webm_like("video bytes"));
    write_file(project_ / "song.ogg", ogg_like("audio bytes"));
    const fs::path args = root_ / "args.txt";
    const fs::path count = root_ / "count.txt";
    // The fake writes its arguments to one file, one on each line, and the number of input bytes
    // it read to the other. It also leaves some output, without which the conversion would count
    // as failed.
    auto fake = fake_ffmpeg("--fake-output --fake-args " + args.string() + " --fake-count " + count.string());
    // The output path is the last argument. The check for emptiness keeps back() from being called
    // on an empty vector when the fake did not run.
    const auto temp_of = [&](const std::vector<std::string>& lines) {
        EXPECT_FALSE(lines.empty());
        return lines.empty() ? std::string() : lines.back();
    };
    // The backslash reaches ffmpeg, where a bare comma would end the filter. Taking min() with the
    // input size rules out enlarging, and the even sides suit yuvj420p, which halves the colour
    // planes in both directions.
    const std::string filter =
        "scale=w=min({0}\\,iw):h=min({0}\\,ih):force_original_aspect_ratio=decrease:force_divisible_by=2:flags=lanczos";
    // Puts the input arguments between the options that must precede them and those for the
    // output, since ffmpeg applies options to the file that follows. They depend on the file's
    // size, so the sources have to be written before the table is built.
    const auto with_input = [&](std::vector<std::string> before, const std::string& name,
                                std::vector<std::string> after) {
        for (auto& arg : admitted_input(fs::file_size(project_ / name))) before.push_back(std::move(arg));
        before.insert(before.end(), after.begin(), after.end());
        return before;
    };
    // What differs by kind and purpose: the video alone seeks to 0.1 s, before its input. The
    // thumbnail takes 480 pixels at quality 5 and display 4096 at quality 2, where lower means
    // better. Audio drops any picture and puts its index first with +faststart.
    const struct {
        std::string path;
        std::string purpose;
        std::vector<std::string> expected;  // without the output path
    } cases[] = {
        {"photo.jpg", "thumbnail",
         with_input({"-hide_banner", "-loglevel", "error", "-y", "-abort_on", "empty_output"}, "photo.jpg",
                    {"-map", "0:v:0", "-frames:v", "1", "-vf", fmt::format(fmt::runtime(filter), 480), "-f", "image2",
                     "-c:v", "mjpeg", "-q:v", "5", "-pix_fmt", "yuvj420p"})},
        {"movie.webm", "display",
         with_input({"-hide_banner", "-loglevel", "error", "-y", "-abort_on", "empty_output", "-ss", "0.1"}, "movie.webm",
                    {"-map", "0:v:0", "-frames:v", "1", "-vf", fmt::format(fmt::runtime(filter), 4096), "-f", "image2",
                     "-c:v", "mjpeg", "-q:v", "2", "-pix_fmt", "yuvj420p"})},
        {"song.ogg", "inline",
         with_input({"-hide_banner", "-loglevel", "error", "-y", "-abort_on", "empty_output"}, "song.ogg",
                    {"-vn", "-map", "0:a:0", "-ac", "2", "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", "-f",
                     "ipod"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // This call runs the fake, so both of its files have to be read after it and before the
        // next case.
        const json answer = metadata(c.path, {{"purpose", c.purpose}});
        EXPECT_TRUE(answer.contains("sha256")) << answer;
        auto lines = lines_of(args);
        const std::string temp = temp_of(lines);
        // The conversion writes to a hidden temporary in the renditions' own folder, not to the
        // final name, so an unfinished file cannot be taken for a rendition.
        EXPECT_EQ(fs::path(temp).parent_path(), renditions());
        EXPECT_TRUE(fs::path(temp).filename().string().starts_with(".preview-")) << temp;
        EXPECT_TRUE(temp.ends_with(".tmp")) << temp;
        // The temporary's name is not known beforehand. It was checked above and is left out of
        // the exact comparison.
        lines.pop_back();
        EXPECT_EQ(lines, c.expected);
        // Every byte of the admitted file was read through the passed descriptor.
        EXPECT_EQ(lines_of(count), std::vector<std::string>{std::to_string(fs::file_size(project_ / c.path))});
    }
    // The three renditions are in place under their final names by now.
    EXPECT_FALSE(holds_temporary(renditions()));
}

TEST_F(MediaRenditions, AFailingStuckOrMissingFfmpegLeavesNothingBehind) {
    write_file(project_ / "photo.jpg", jpeg_like("jpeg bytes"));
    {
        // What ffmpeg says is not passed on.
        auto fake = fake_ffmpeg("--fake-stderr 3 --fake-exit 2");
        // Neither the exit code 2 nor the text on stderr appears in the answer.
        EXPECT_EQ(metadata("photo.jpg", {{"purpose", "thumbnail"}}),
                  refusal(-32603, "Failed to create media rendition: ffmpeg could not convert the file"));
    }
    {
        const fs::path pid = root_ / "ffmpeg.pid";
        // The fake writes output first and then hangs, so there is a partial file to clean up as
        // well as a process to end. The limit of 500 ms appears in the message as 0.5 seconds.
        auto fake = fake_ffmpeg("--fake-output --fake-hang --fake-pid " + pid.string(), std::chrono::milliseconds(500));
        EXPECT_EQ(metadata("photo.jpg", {{"purpose", "thumbnail"}}),
                  refusal(-32603, "Timed out creating media rendition after 0.5 seconds"));
        // A refusal alone would not show that the process was ended. The pid file lets the test
        // look for it.
        EXPECT_TRUE(process_gone(pid));
    }
    {
        // No binary at all: the call has to fail before anything is started.
        media::ScopedMediaToolsForTests none(std::nullopt, std::chrono::seconds(40));
        const json answer = metadata("photo.jpg", {{"purpose", "thumbnail"}});
        EXPECT_EQ(answer["code"], -32603);
        EXPECT_TRUE(answer["message"].get<std::string>().starts_with("Bundled ffmpeg binary is not available.")) << answer;
    }
    // One check for all three failures: the folder holds neither a rendition nor a temporary.
    EXPECT_EQ(names_in(renditions()), std::vector<std::string>{});
}

// The folder is bounded in bytes: a new rendition past the bound removes the
// least recently used (made, found again or read), never one being read and
// never itself; a phone that asks for a removed one is told to open it again.
TEST_F(MediaRenditions, TheFolderKeepsTheMostRecentlyUsedWithinItsBound) {
    // Renditions of 1000 bytes each, at most two and a half of them.
    auto index = std::make_shared<media::RenditionCacheIndex>(2500);
    // The small index has to be in place before the first rendition is made. Otherwise everything
    // below would be measured against another bound.
    ASSERT_TRUE(app_->manage(index));
    auto fake = fake_ffmpeg("--fake-output-bytes 1000");
    std::map<std::string, std::string> versions;
    // Makes the rendition or finds it again. The source is written once only, so a second call
    // meets the same version, and the name within the bytes gives each source a version of its
    // own.
    const auto prepare = [&](const std::string& name) {
        if (!fs::exists(project_ / name)) write_file(project_ / name, jpeg_like("jpeg bytes of " + name));
        const json prepared = metadata(name, {{"purpose", "thumbnail"}});
        EXPECT_EQ(prepared["byteCount"], 1000) << prepared;
        // A refusal has no version. The empty default keeps the test going after the expectation
        // above has reported it.
        versions[name] = prepared.value("contentVersion", "");
    };
    // Works out the path from the source, version, purpose and format. The name must have been
    // prepared before, since at() throws for an unknown one.
    const auto rendition_of = [&](const std::string& name) {
        return media::mobile_media_rendition_path(*app_, project_ / name, versions.at(name),
                                                  media::FileMediaRenditionPurpose::Thumbnail,
                                                  media::MediaRenditionOutputFormat::Jpeg)
            .value();
    };
    // Looks at the disk, not at the index. The map is sorted by name, so the lists come out in
    // alphabetical order and say nothing of which was used last.
    const auto kept = [&] {
        std::vector<std::string> names;
        for (const auto& [name, version] : versions)
            if (fs::exists(rendition_of(name))) names.push_back(name);
        return names;
    };

    prepare("a.jpg");
    prepare("b.jpg");
    // Read by the phone: a.jpg is now the more recently used.
    EXPECT_EQ(read_rendition("a.jpg", "thumbnail", versions["a.jpg"]).size(), 1000u);
    // Now 3000 bytes exceed 2500. The order of use is b, a, c, so b.jpg goes and 2000 bytes
    // remain.
    prepare("c.jpg");
    EXPECT_EQ(kept(), (std::vector<std::string>{"a.jpg", "c.jpg"}));
    EXPECT_EQ(rendition_chunk("b.jpg", "thumbnail", versions["b.jpg"]),
              refusal(-32003, "Prepared preview expired. Open it again."));
    // Found again by the metadata: a.jpg is the more recently used again.
    prepare("a.jpg");
    // b.jpg was removed and is made anew. Since a.jpg was just found again, the order is c, a, b
    // and c.jpg goes.
    prepare("b.jpg");
    EXPECT_EQ(kept(), (std::vector<std::string>{"a.jpg", "b.jpg"}));

    // Being read, a rendition stays even once it is the least recently used;
    // the next one goes instead.
    {
        // The hold lasts until the end of the block, like a read that is still going on.
        const auto reading = index->hold(rendition_of("a.jpg"));
        // a.jpg is the oldest but held, so b.jpg goes in its place. With e.jpg next, a.jpg is
        // passed over again and d.jpg goes.
        prepare("d.jpg");
        EXPECT_EQ(kept(), (std::vector<std::string>{"a.jpg", "d.jpg"}));
        prepare("e.jpg");
        EXPECT_EQ(kept(), (std::vector<std::string>{"a.jpg", "e.jpg"}));
    }
    // The hold is gone, and letting go of it did not count as a new use: a.jpg is still the oldest
    // and goes now.
    prepare("f.jpg");
    EXPECT_EQ(kept(), (std::vector<std::string>{"e.jpg", "f.jpg"}));
    // The index's own sum has to agree with the two files of 1000 bytes on the disk.
    EXPECT_EQ(index->total_bytes(), 2000u);
    EXPECT_EQ(names_in(renditions()).size(), 2u);

    // One rendition larger than the whole bound is still made and read.
    auto large = fake_ffmpeg("--fake-output-bytes 3000");
    // From here on the fake writes 3000 bytes, which is more than the bound of 2500 by itself.
    write_file(project_ / "g.jpg", jpeg_like("large"));
    const json prepared = metadata("g.jpg", {{"purpose", "thumbnail"}});
    versions["g.jpg"] = prepared["contentVersion"];
    EXPECT_EQ(read_rendition("g.jpg", "thumbnail", versions["g.jpg"]).size(), 3000u);
    // Making room removed both of the others. The new one stays although the folder is still over
    // its bound, since otherwise it could not be read at all.
    EXPECT_EQ(kept(), std::vector<std::string>{"g.jpg"});
}

TEST_F(MediaRenditions, ASourceEditedWhileItsRenditionIsMadeIsNotPublished) {
    const fs::path photo = project_ / "photo.jpg";
    write_file(photo, jpeg_like("jpeg bytes"));
    auto fake = fake_ffmpeg("--fake-output");
    // Atomic because the hook may run on a thread other than the test's.
    std::atomic<int> opened = 0;
    // The first fingerprint names the rendition; the publication's finds other bytes.
    ScopedFingerprintHookForTests edit([&](const fs::path& path, FingerprintStage stage) {
        // The order of the conditions matters: the counter grows only when this photo is being
        // opened. Its second opening is the check before publishing, so the edit falls between
        // making the rendition and giving it its name.
        if (path == photo && stage == FingerprintStage::Opening && ++opened == 2) write_file(photo, "edited bytes");
    });
    // The conversion itself succeeded. Its result is thrown away because the bytes no longer match
    // the version it was made for.
    EXPECT_EQ(metadata("photo.jpg", {{"purpose", "thumbnail"}}),
              refusal(-32003, "File changed while preparing the preview. Open it again."));
    EXPECT_EQ(names_in(renditions()), std::vector<std::string>{});
}

// The source's folder turns into a link to ~/.ssh right before the source is
// hashed: the rendition is neither named after nor made from what the link
// leads to.
TEST_F(MediaRenditions, ARenditionIsHashedFromTheAdmittedFileOnly) {
    const fs::path dir = project_ / "dir";
    const fs::path photo = dir / "photo.jpg";
    write_file(photo, jpeg_like("jpeg bytes"));
    // If the link were followed, this file would be found under the very same path, so a missing
    // file cannot be the reason for the refusal.
    write_file(home_ / ".ssh" / "photo.jpg", "SECRET");
    auto fake = fake_ffmpeg("--fake-output");
    bool swapped = false;
    ScopedFingerprintHookForTests swap_at_open([&](const fs::path& path, FingerprintStage stage) {
        // std::exchange comes last, so it marks the swap as done only for the right path and
        // stage. Any later opening returns here and does not try to rename again.
        if (path != photo || stage != FingerprintStage::Opening || std::exchange(swapped, true)) return;
        // The real folder moves away first to free its name for the link. The path as text is the
        // same before and after.
        fs::rename(dir, project_ / "dir.real");
        fs::create_directory_symlink(home_ / ".ssh", dir);
    });
    EXPECT_EQ(metadata("dir/photo.jpg", {{"purpose", "thumbnail"}}), refusal(-32602, kOutside));
    // Shows that the refusal came after the swap. Without it the test could pass although the hook
    // was never called.
    EXPECT_TRUE(swapped);
    EXPECT_EQ(names_in(renditions()), std::vector<std::string>{});
}

TEST_F(MediaRenditions, ReadingNeverConvertsAndChecksTheContentVersionFirst) {
    make_image(project_ / "photo.png", "100x100");
    write_file(outside_ / "elsewhere.png", "x");
    const std::string sha = utils::content::sha256_hash(read_file(project_ / "photo.png"));
    const std::string version_message = "contentVersion must be a SHA-256 from files.getPreviewMetadata";
    // A correct hash in the wrong case. Only lower-case digits are accepted, so that one content
    // has one spelling of its version.
    std::string upper = sha;
    std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    // Checked before the path, which here does not even exist.
    EXPECT_EQ(rendition_chunk("missing.png", "thumbnail", upper), refusal(-32602, version_message));
    // One digit short: 63 instead of 64.
    EXPECT_EQ(rendition_chunk("missing.png", "thumbnail", sha.substr(1)), refusal(-32602, version_message));
    // With a well-formed version the path is looked at next, and one outside the project is
    // refused there.
    EXPECT_EQ(rendition_chunk((outside_ / "elsewhere.png").string(), "thumbnail", sha), refusal(-32602, kOutside));

    const std::string expired = "Prepared preview expired. Open it again.";
    // The source exists and the version is right, but nothing was prepared. Reading says so
    // instead of starting a conversion, which the empty folder confirms.
    EXPECT_EQ(rendition_chunk("photo.png", "thumbnail", sha), refusal(-32003, expired));
    EXPECT_EQ(names_in(renditions()), std::vector<std::string>{});
    ASSERT_EQ(metadata("photo.png", {{"purpose", "thumbnail"}})["contentVersion"], sha);
    // The thumbnail is there by now, but each purpose has its own rendition and the inline one was
    // not made.
    EXPECT_EQ(rendition_chunk("photo.png", "inline", sha), refusal(-32003, expired));
    EXPECT_TRUE(rendition_chunk("photo.png", "thumbnail", sha).contains("dataBase64"));
    // The positional form puts the path before the project, the other way round from
    // files.readContent. The version and the offset come last, after two nulls.
    EXPECT_EQ(ask("files.readMediaRendition",
                  json::array({"photo.png", project_.string(), "thumbnail", nullptr, nullptr, sha, 0}))["contentVersion"],
              sha);
}

TEST_F(MediaRenditions, TheSourceTypeDecidesTheRenditionFormat) {
    using media::FileMediaRenditionPurpose;
    using media::MediaRenditionOutputFormat;
    // Audio gives M4A whatever the purpose. An SVG gives a JPEG only as a thumbnail and otherwise
    // a PNG, which can keep its transparency. The rest give a JPEG, and so does a source without a
    // known type.
    const struct {
        FileMediaRenditionPurpose purpose;
        std::optional<std::string> mime;
        MediaRenditionOutputFormat format;
    } cases[] = {
        {FileMediaRenditionPurpose::Thumbnail, "audio/mpeg", MediaRenditionOutputFormat::M4a},
        {FileMediaRenditionPurpose::Display, "audio/x", MediaRenditionOutputFormat::M4a},
        {FileMediaRenditionPurpose::Thumbnail, "image/svg+xml", MediaRenditionOutputFormat::Jpeg},
        {FileMediaRenditionPurpose::Inline, "image/svg+xml", MediaRenditionOutputFormat::Png},
        {FileMediaRenditionPurpose::Display, "image/svg+xml", MediaRenditionOutputFormat::Png},
        {FileMediaRenditionPurpose::Inline, "image/png", MediaRenditionOutputFormat::Jpeg},
        {FileMediaRenditionPurpose::Inline, "video/webm", MediaRenditionOutputFormat::Jpeg},
        {FileMediaRenditionPurpose::Inline, std::nullopt, MediaRenditionOutputFormat::Jpeg},
    };
    for (const auto& c : cases)
        EXPECT_EQ(media::media_rendition_output_format(c.purpose, c.mime), c.format) << c.mime.value_or("none");
    // The prefix alone, compared exactly and case-sensitively.
    for (std::string accepted : {"image/", "video/mp4", "audio/ogg"})
        EXPECT_TRUE(media::ensure_supported_media_rendition_source(accepted)) << accepted;
    // "image" lacks the slash and "Image/png" has a capital letter, so both miss the prefix
    // although they look close.
    for (std::string refused : {"image", "Image/png", "text/plain", "application/pdf"}) {
        const auto checked = media::ensure_supported_media_rendition_source(refused);
        // The error may be read only when there is no value, so a source that was accepted has to
        // end the test here.
        ASSERT_FALSE(checked) << refused;
        EXPECT_EQ(checked.error().message, "Media rendition source must be an image, audio, or video") << refused;
    }
}

// ---- SVG images: drawn, not converted ----

// No extension names the SVG type: the phone sends it.

constexpr std::string_view kHalfRedSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="50"><rect x="50" width="50" height="50" fill="#ff0000"/></svg>)";

// Pixels lie row by row without padding: in an image 480 wide with 3 channels, x = 10 and y = 1 is
// byte (480 + 10) * 3 = 1470. The caller keeps x and y within the image, and the pointer is valid
// only as long as the image lives.
const std::uint8_t* svg_pixel(const platform::image::Image& image, std::uint32_t x, std::uint32_t y) {
    return image.pixels.data() + (std::size_t{y} * image.width + x) * image.channels;
}

TEST_F(MediaRenditions, AnSvgIsDrawnToItsBoundOnWhiteOrTransparent) {
    write_file(project_ / "half.svg", kHalfRedSvg);
    // The type has to be sent with the metadata and with each read, since it also decides the
    // format and with it the rendition's name.
    const json thumb = metadata("half.svg", {{"purpose", "thumbnail"}, {"mimeType", "image/svg+xml"}});
    ASSERT_EQ(thumb["mimeType"], "image/jpeg") << thumb;
    // 100x50 is drawn at 480x240: unlike a photo, an SVG is scaled up to its bound. The red half
    // starts at x = 240, so x = 10 is background and x = 400 is red.
    const auto jpeg = decoded(read_rendition("half.svg", "thumbnail", thumb["contentVersion"], "image/svg+xml"));
    EXPECT_EQ(jpeg.width, 480u);
    EXPECT_EQ(jpeg.height, 240u);
    const auto* left = svg_pixel(jpeg, 10, 120);
    // JPEG has no transparency, so the empty half has to come out white. It is lossy too, hence
    // limits instead of exact values.
    EXPECT_GT(left[0], 240);
    EXPECT_GT(left[1], 240);
    EXPECT_GT(left[2], 240);
    const auto* right = svg_pixel(jpeg, 400, 120);
    EXPECT_GT(right[0], 200);
    EXPECT_LT(right[1], 60);

    const json inline_png = metadata("half.svg", {{"purpose", "inline"}, {"mimeType", "image/svg+xml"}});
    ASSERT_EQ(inline_png["mimeType"], "image/png") << inline_png;
    // The inline bound is 1280, which gives 1280x640 with the red half starting at x = 640.
    const auto png = decoded(read_rendition("half.svg", "inline", inline_png["contentVersion"], "image/svg+xml"));
    EXPECT_EQ(png.width, 1280u);
    EXPECT_EQ(png.height, 640u);
    ASSERT_EQ(png.channels, 4);
    // The empty half stays fully transparent here. PNG is lossless, so the values are compared
    // exactly.
    EXPECT_EQ(svg_pixel(png, 10, 10)[3], 0);
    EXPECT_EQ(svg_pixel(png, 1200, 10)[3], 255);
    EXPECT_EQ(svg_pixel(png, 1200, 10)[0], 255);
}

TEST_F(MediaRenditions, AnSvgUsesOnlyEmbeddedImagesAndSystemFonts) {
    // A red pixel embedded, and the same picture as a file beside the SVG.
    make_media(project_ / "red.png", {"-f", "lavfi", "-i", "color=c=red:size=4x4", "-frames:v", "1"});
    const std::string red_png = read_file(project_ / "red.png");
    // The picture within the SVG's own text, which needs no file to be opened.
    const std::string data_url = "data:image/png;base64," + platform::encoding::base64_encode(std::string_view(red_png));
    // The left half shows the embedded picture. The right half asks for the same picture twice in
    // one place, by a file URL and by a relative path, so it would turn red if either were
    // followed.
    write_file(project_ / "images.svg",
               fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )"
                           R"(width="200" height="100"><image x="0" width="100" height="100" xlink:href="{}"/>)"
                           R"(<image x="100" width="100" height="100" xlink:href="{}"/>)"
                           R"(<image x="100" width="100" height="100" xlink:href="red.png"/>)"
                           R"(<text x="10" y="90" font-family="DejaVu Sans" font-size="20">Tovalo</text></svg>)",
                           data_url, "file://" + (project_ / "red.png").string()));
    const json thumb = metadata("images.svg", {{"purpose", "thumbnail"}, {"mimeType", "image/svg+xml"}});
    ASSERT_EQ(thumb["mimeType"], "image/jpeg") << thumb;
    const auto jpeg = decoded(read_rendition("images.svg", "thumbnail", thumb["contentVersion"], "image/svg+xml"));
    ASSERT_EQ(jpeg.width, 480u);
    // The drawing is scaled by 2.4, so pixel (120, 60) is the point (50, 25) in the middle of the
    // left picture, and x = 360 is 150 in the middle of the right one.
    EXPECT_GT(svg_pixel(jpeg, 120, 60)[0], 200);
    EXPECT_LT(svg_pixel(jpeg, 120, 60)[1], 60);  // the embedded image
    EXPECT_GT(svg_pixel(jpeg, 360, 60)[1], 240); // no file was read: still white
    // Text was drawn with a system font: some dark pixels along the baseline.
    int dark = 0;
    for (std::uint32_t x = 0; x < 480; ++x)
        for (std::uint32_t y = 170; y < 216; ++y) dark += svg_pixel(jpeg, x, y)[1] < 80 ? 1 : 0;
    EXPECT_GT(dark, 50);
}

TEST_F(MediaRenditions, SvgCanvasesKeepTheLongerSideAtTheBound) {
    // The longer side takes the bound and the other follows in proportion, but does not fall below
    // 1: 3x1 at 4096 gives 1365, and 10000x1 at 480 gives 0.048, raised to 1. A size of zero or
    // not a number ends up as 1 too, so a canvas is never empty.
    const struct {
        float w, h;
        std::uint32_t bound, width, height;
    } cases[] = {
        {100, 50, 480, 480, 240}, {50, 100, 1280, 640, 1280}, {3, 1, 4096, 4096, 1365},
        {10000, 1, 480, 480, 1},  {0, 0, 480, 1, 1},          {std::nanf(""), 20, 480, 1, 480},
    };
    for (const auto& c : cases) {
        const auto size = svg_renderer::svg_canvas_size(c.w, c.h, c.bound);
        EXPECT_EQ(size.width, c.width) << c.w << "x" << c.h;
        EXPECT_EQ(size.height, c.height) << c.w << "x" << c.h;
    }
}

// Processes this test process started that are still there (not yet reaped
// included) and run `program`.
std::size_t own_children_running(std::string_view program) {
    std::size_t found = 0;
    std::error_code ec;
    // With the error code, a /proc that cannot be opened gives an empty loop instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        // /proc also holds entries that are not processes, and a process may end between the
        // listing and the read. Neither is an error here.
        if (!std::getline(in, stat)) continue;
        // "pid (comm) state ppid ...": comm is cut to 15 bytes and may hold spaces.
        const auto open = stat.find('('), close = stat.rfind(')');
        // The last closing bracket ends the name, since the name may contain brackets itself.
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = stat.substr(open + 1, close - open - 1);
        // Skips the bracket and the space after it, so the stream starts at the state and the
        // parent's pid comes second.
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        long parent = 0;
        rest >> state >> parent;
        // The name may be cut short, so it is compared as the start of `program` and not for
        // equality. The parent's pid leaves out renderers that other processes started.
        if (parent == ::getpid() && std::string_view(program).starts_with(comm)) ++found;
    }
    return found;
}

// User and system time of the children already waited for. One still running adds nothing, so
// growth here means that a child was both run and reaped.
double reaped_children_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

TEST_F(MediaRenditions, AnUnreadableOrSlowSvgIsRefused) {
    // A file that cannot be parsed is the request's fault, hence -32602, while a drawing that runs
    // out of time below is -32603.
    write_file(project_ / "broken.svg", "<svg");
    const json broken = metadata("broken.svg", {{"purpose", "thumbnail"}, {"mimeType", "image/svg+xml"}});
    EXPECT_EQ(broken["code"], -32602);
    EXPECT_TRUE(broken["message"].get<std::string>().starts_with("The SVG image cannot be read: ")) << broken;

    // Stacked wide blurs over the whole 4096-pixel canvas take far longer than
    // the bound; each drawing past it is killed, so that asking again and
    // again leaves no drawing running.
    std::string filters;
    // Each blur works on the result of the one before it, so the filters add up. Their widths are
    // 40 to 43.
    for (int i = 0; i < 4; ++i) filters += fmt::format(R"(<feGaussianBlur stdDeviation="{}"/>)", 40 + i);
    media::ScopedMediaToolsForTests short_wait(utils::binaries::resolve_bundled_binary_path("ffmpeg"),
                                               std::chrono::milliseconds(50));
    // The sum covers every child reaped so far, those of earlier steps included, so only the
    // difference counts.
    const double cpu_before = reaped_children_cpu_seconds();
    for (int i = 0; i < 3; ++i) {
        // Each round has its own name and a height of its own, so each asks for a drawing that was
        // not asked for before.
        const std::string name = fmt::format("slow-{}.svg", i);
        write_file(project_ / name,
                   fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="{}"><filter id="f">{})"
                               R"svg(</filter><rect width="100" height="100" fill="red" filter="url(#f)"/></svg>)svg",
                               100 + i, filters));
        EXPECT_EQ(metadata(name, {{"purpose", "display"}, {"mimeType", "image/svg+xml"}}),
                  refusal(-32603, "Timed out drawing the SVG image after 0.05 seconds"));
        // Checked right after the answer, with no wait: the renderer has to be killed and reaped
        // before the refusal is sent. A killed child not yet waited for would still be counted.
        EXPECT_EQ(own_children_running(media::kSvgRendererProgram), 0u) << "a drawing outlived its refusal";
    }
    // The drawings ran in processes of their own, reaped when they were killed.
    EXPECT_GT(reaped_children_cpu_seconds(), cpu_before);
    EXPECT_FALSE(holds_temporary(renditions()));
    EXPECT_EQ(names_in(renditions()), std::vector<std::string>{});
}

// The answers of `params_each` asked of "files.getPreviewMetadata" all at
// once, from threads of their own.
std::vector<json> ask_together(const std::shared_ptr<tovalo::testing::RecordingAppHandle>& app, const UserContext& user,
                               const std::vector<json>& params_each) {
    // Sized before the threads start and not changed afterwards. Each thread writes only its own
    // element, so no lock is needed.
    std::vector<json> answers(params_each.size());
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < params_each.size(); ++i) {
        // The index is copied because the loop goes on changing it while the threads run. The rest
        // is taken by reference, which holds because they are joined before the function returns.
        callers.emplace_back([&, i] {
            // Each request has an id of its own, so the calls cannot be taken for one another.
            RpcRequest request{"files.getPreviewMetadata", fmt::format("together-{}", i), std::nullopt, params_each[i]};
            // Waits much longer than the drawing limits in use, so a call that hangs ends up as a
            // failed comparison and does not block the test for good.
            auto done = platform::async::block_on(platform::async::Runtime::global(),
                                                  desktop_command_handler::dispatch_remote_command(std::move(request), app, user),
                                                  std::chrono::seconds(120));
            // One of three results: no end in time, a refusal in the same form as refusal() builds
            // it, or the result itself. This lets the caller compare whole answers.
            if (!done) answers[i] = "the call did not end";
            else if (done->error) answers[i] = json{{"code", done->error->code}, {"message", done->error->message}};
            else answers[i] = done->result.value_or(json());
        });
    }
    // Has to come before the return, since the threads still write into `answers`.
    for (auto& caller : callers) caller.join();
    return answers;
}

// A drawing that takes far longer than the bound: stacked wide blurs over the
// whole 4096-pixel canvas. Four of them drew within the 6 seconds on a fast
// machine; each blur adds as much time again, in no more memory.
std::string slow_svg(int variant) {
    std::string filters;
    // 24 blurs, with widths from 40 to 63.
    for (int i = 0; i < 24; ++i) filters += fmt::format(R"(<feGaussianBlur stdDeviation="{}"/>)", 40 + i);
    // The variant changes the height, which keeps the sources apart. The second raw string needs
    // its own delimiter because url(#f) is followed by a quote, which would end a plain one.
    return fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="{}"><filter id="f">{})"
                       R"svg(</filter><rect width="100" height="100" fill="red" filter="url(#f)"/></svg>)svg",
                       100 + variant, filters);
}

TEST_F(MediaRenditions, AtMostTwoSvgDrawingsRunAtOnceAndTheOthersWaitTheirTurnBriefly) {
    // The drawing limit has to be longer than the wait for a turn: with 6 seconds against 3, those
    // waiting give up before the first drawings are stopped and free their turns.
    media::ScopedMediaToolsForTests limits(utils::binaries::resolve_bundled_binary_path("ffmpeg"), std::chrono::seconds(6));
    std::vector<json> requests;
    for (int i = 0; i < 5; ++i) {
        const std::string name = fmt::format("slow-{}.svg", i);
        write_file(project_ / name, slow_svg(i));
        requests.push_back({{"projectDirectory", project_.string()}, {"path", name}, {"purpose", "display"}, {"mimeType", "image/svg+xml"}});
    }
    const auto answers = ask_together(app_, user_, requests);
    const json timed_out = refusal(-32603, "Timed out drawing the SVG image after 6 seconds");
    const json busy = refusal(-32006, "SVG drawings are busy: waited 3 seconds for other drawings to finish.");
    // The order in which the threads get their turns is open, so the answers are counted and not
    // looked up by index. With two drawings at once, two time out and the other three are told to
    // come back.
    EXPECT_EQ(std::ranges::count(answers, timed_out), static_cast<std::ptrdiff_t>(media::kSvgDrawingsAtOnce)) << json(answers);
    EXPECT_EQ(std::ranges::count(answers, busy), static_cast<std::ptrdiff_t>(5 - media::kSvgDrawingsAtOnce)) << json(answers);
    EXPECT_EQ(own_children_running(media::kSvgRendererProgram), 0u);
    // The turns came back: the next drawing is made.
    write_file(project_ / "half.svg", kHalfRedSvg);
    // Had a killed drawing kept its turn, this one would be refused as busy.
    EXPECT_TRUE(metadata("half.svg", {{"purpose", "thumbnail"}, {"mimeType", "image/svg+xml"}}).contains("sha256"));
}

// A PNG of a few hundred bytes whose header declares 40,000 by 40,000 pixels
// (6.4 GB decoded), cut short after its first rows.
std::string png_declaring(std::uint32_t width, std::uint32_t height) {
    // CRC-32 as PNG uses it, one bit at a time. A reader that checks the sums would otherwise
    // reject the picture before it came to the declared size.
    const auto crc = [](std::string_view bytes) {
        std::uint32_t c = 0xffffffffu;
        for (const unsigned char b : bytes) {
            c ^= b;
            // 0 - (c & 1) is all ones when the low bit is set and zero when it is not, so the
            // constant is applied only in the first case, without a branch.
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
        }
        return c ^ 0xffffffffu;
    };
    // PNG stores its numbers with the highest byte first: 40,000 becomes 00 00 9c 40.
    const auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    // The length counts the data alone, while the checksum covers the type as well. An empty chunk
    // such as IEND thus has length 0 but still a checksum.
    const auto chunk = [&](std::string_view type, const std::string& data) {
        const std::string typed = std::string(type) + data;
        return be32(static_cast<std::uint32_t>(data.size())) + typed + be32(crc(typed));
    };
    // Eight bits for each of four channels, so 40,000 * 40,000 * 4 = 6.4 billion bytes. The length
    // 5 is given because the zero bytes would otherwise end the string early.
    const std::string ihdr = be32(width) + be32(height) + std::string("\x08\x06\x00\x00\x00", 5);
    // A zlib stream of one stored block of zeros that is not the last.
    std::string idat("\x78\x01\x00\x00\x04\xff\xfb", 7);
    // Has to match the block length in the header above, stored low byte first: 00 04 is 0x0400 =
    // 1024.
    idat.append(1024, '\0');
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

// On Linux in KiB. It is the largest single child reaped in the life of this process, not a sum,
// so it cannot go down between two calls.
long largest_reaped_child_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
}

TEST_F(MediaRenditions, AnSvgImageDeclaringAHugeSizeIsRefusedWithinTheDrawingsMemory) {
    const std::string png = png_declaring(40'000, 40'000);
    write_file(project_ / "huge.svg",
               fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100">)"
                           R"(<image width="100" height="100" href="data:image/png;base64,{}"/></svg>)",
                           platform::encoding::base64_encode(png)));
    // Taken to tell the two kinds of refusal apart: a renderer stuck until its time limit would
    // take far longer than one stopped by its memory.
    const auto started = std::chrono::steady_clock::now();
    // The thumbnail's canvas is small and display's is large, yet both are refused in the same
    // way, since the embedded picture takes the memory and not the canvas.
    for (const char* purpose : {"thumbnail", "display"}) {
        const json answer = metadata("huge.svg", {{"purpose", purpose}, {"mimeType", "image/svg+xml"}});
        // The budget is in bytes, and shifting by 20 gives MiB. Taking it from the constant keeps
        // the expected text right when the budget changes.
        EXPECT_EQ(answer, refusal(-32603, fmt::format("Failed to draw the SVG image: it needs more memory than a "
                                                      "drawing may use ({} MiB)",
                                                      svg_renderer::kDrawingAddressSpaceBudget >> 20)))
            << purpose;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40)) << "refused by the time limit";
    // No renderer ever held more than its budget (and what the program holds at start).
    EXPECT_LT(largest_reaped_child_kib(), static_cast<long>((svg_renderer::kDrawingAddressSpaceBudget >> 10) * 3 / 2));
    EXPECT_FALSE(holds_temporary(renditions()));
}

// Temporaries left in the renditions' folder by a program killed
// mid-conversion are removed when the folder is first used, but not one that
// a living conversion holds (here through another open file of it).
TEST_F(MediaRenditions, TemporariesLeftByAKilledConversionGoWhenTheFolderIsFirstUsed) {
    // Done by hand before any request, so that the call below is the first use of the folder and
    // meets the leftovers.
    fs::create_directories(renditions());
    for (const char* name : {".preview-killed.tmp", ".preview-living.tmp"}) {
        write_file(renditions() / name, "half an image");
        // Both are dated an hour back, so their age cannot tell them apart and the lock is what
        // makes the difference.
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                              (std::chrono::system_clock::now() - std::chrono::hours(1)).time_since_epoch())
                              .count();
        // Access time and modification time, in this order.
        const timespec times[2] = {{secs, 0}, {secs, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (renditions() / name).c_str(), times, 0), 0);
    }
    const int held = ::open((renditions() / ".preview-living.tmp").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // Keeps the file open, and with it the lock, past the checks at the end. Closing it earlier
    // would make this temporary look abandoned too.
    const platform::process::UniqueFd living(held);
    // A flock belongs to the open file and not to the process, so another open of the same file is
    // turned away even from within this process. That is how the test can play the living
    // conversion.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    make_image(project_ / "photo.png", "64x48");
    // The sweep happens in the course of this ordinary request, which still gets its rendition.
    const json answer = metadata("photo.png", {{"purpose", "thumbnail"}});
    ASSERT_EQ(answer["mimeType"], "image/jpeg") << answer;
    const auto names = names_in(renditions());
    EXPECT_EQ(std::ranges::count(names, std::string(".preview-killed.tmp")), 0);
    EXPECT_EQ(std::ranges::count(names, std::string(".preview-living.tmp")), 1);
    // The new rendition and the temporary still held. The request's own temporary is gone as well.
    EXPECT_EQ(names.size(), 2u);
}

} // namespace
} // namespace tovalo::remote_api::handlers::files::testing
