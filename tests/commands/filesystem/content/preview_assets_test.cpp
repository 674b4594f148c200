// The preview asset cache on real files: profiles, renditions, animations,
// content identity, publication, leases and the clean-up.
#include "commands/filesystem/content/preview_assets/assets.hpp"

#include "commands/filesystem/content/preview_assets/asset_identity.hpp"
#include "commands/filesystem/content/preview_assets/cache_maintenance.hpp"
#include "commands/filesystem/content/preview_assets/test_hooks.hpp"
#include "commands/filesystem/content/preview_profiles/profiles.hpp"
#include "commands/filesystem/content/preview_profiles/rendering/rendering.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "platform/image/image.hpp"
#include "support/async_runtime.hpp"
#include "support/hang_guard.hpp"
#include "support/image_fixtures.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_dir.hpp"
#include "utils/content/hashing.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

namespace tovalo::commands::filesystem::content::preview_assets {
namespace {

namespace fs = std::filesystem;
namespace images = testing::images;
namespace async = platform::async;
using namespace std::chrono_literals;
using namespace preview_profiles;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates first, so a shorter text leaves no tail of the old content. The hooks below rely on
// this to swap a source's content in place.
void write_text(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Sets a file's modification time `age` seconds before now (links not followed).
void age_file(const fs::path& p, std::int64_t age) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // Access and modification time are both set, in whole seconds, because the clean-up cases sit
    // one second either side of their limit.
    timespec times[2] = {{now.count() - age, 0}, {now.count() - age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::int64_t mtime_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mtim.tv_sec;
}

// What can be read back from an asset's bytes, and equally what a case expects of them.
struct Rendition {
    platform::image::ImageFormat format;
    std::uint32_t width;
    std::uint32_t height;
    bool icc;
};

// Takes the format from the content and not from the file name, so an asset whose extension and
// bytes disagree is noticed.
Rendition inspect(const fs::path& asset) {
    const auto text = read_all(asset);
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    const auto format = platform::image::detect_format(bytes).value();
    const auto info = platform::image::read_info(format, bytes).value();
    return {format, info.width, info.height, !platform::image::read_icc_profile(format, bytes).value().empty()};
}

// Names are sorted because directory iteration has no set order. A cache folder that does not
// exist yet counts as empty.
std::vector<std::string> cache_files(const fs::path& root) {
    std::vector<std::string> names;
    if (!fs::exists(root)) return names;
    for (const auto& entry : fs::directory_iterator(root)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Gives each test its own source folder, application handle and cache folder, and runs the
// asynchronous preview functions to completion on the global runtime. The hooks, the clock source
// and the time of the last clean-up are shared by the whole process, so they are set or cleared
// around each test.
class PreviewCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Canonical from the start, since tests compare full paths and error texts, which would
        // differ if the temporary folder lay behind a link.
        dir = fs::canonical(tmp.path());
        app = std::make_shared<testing::RecordingAppHandle>(dir / "app");
        root = app->directories().cache / "media-previews";
        // No clean-up unless a test asks for one.
        last_cleanup_seconds() = cache_clock::unix_seconds();
    }
    // A hook or clock left in place would act on the next test, and hooks that capture a test's
    // locals would then refer to dead variables.
    void TearDown() override {
        set_preview_asset_test_hooks({});
        cache_clock::set_unix_seconds_source({});
    }

    // An empty result from block_on means the hang guard ran out. It becomes an ordinary error
    // here, so a stuck preview fails its test with a message.
    Result<PreviewAsset> make(const fs::path& source, FilePreviewPurpose purpose) {
        auto done = async::block_on(async::Runtime::global(), create_file_preview_asset(app, source, purpose), tovalo::testing::kHangGuard);
        if (!done) return Err(AppError::internal_error("preview did not finish"));
        return std::move(*done);
    }
    // The source gives the name, and so the extension, while the snapshot gives the bytes to look
    // at. With no snapshot the source stands for both. Many callers pass the name of a file that
    // does not exist, which works where the extension alone settles the profile.
    Result<PreviewProfile> profile(const fs::path& source, FilePreviewPurpose purpose, const fs::path& snapshot = {}) {
        return async::block_on(async::Runtime::global(), select_preview_profile(source, snapshot.empty() ? source : snapshot, purpose), tovalo::testing::kHangGuard)
            .value();
    }
    fs::path put(std::string_view name, const images::Bytes& bytes) {
        images::write_file(dir / name, bytes);
        return dir / name;
    }

    // Declared before app, so it is destroyed after it.
    testing::TempDir tmp;
    fs::path dir;
    fs::path root;
    std::shared_ptr<testing::RecordingAppHandle> app;
};

TEST(PreviewProfiles, ChosenByExtension) {
    // Letters are lowered and the hyphen is dropped, which turns TaR-Gz into targz.
    EXPECT_EQ(sanitized_preview_extension("a.TaR-Gz"), "targz");
    // The two bytes form one valid non-ASCII letter, which is left out, and b9 remains. The
    // literal is split because B9 would otherwise be read as part of the hex escape.
    EXPECT_EQ(sanitized_preview_extension("x.\xC3\x84" "B9"), "b9");
    // Once the punctuation is dropped no character is left, and that counts as having no
    // extension.
    EXPECT_EQ(sanitized_preview_extension("y.-_-"), std::nullopt);
    EXPECT_EQ(sanitized_preview_extension("noext"), std::nullopt);
    EXPECT_EQ(sanitized_preview_extension(".bashrc"), std::nullopt);
    // Twenty letters are cut to the first sixteen, a to p.
    EXPECT_EQ(sanitized_preview_extension("z.abcdefghijklmnopqrst"), "abcdefghijklmnop");
    // Invalid UTF-8 rejects the whole extension; the png after the bad byte is not salvaged.
    EXPECT_EQ(sanitized_preview_extension("bad.\xff" "png"), std::nullopt);

    // Each row is width, height, longest edge allowed and the expected size. The short side rounds
    // down: 2000 * 2560 / 3000 is 1706.67 and becomes 1706. It never reaches zero: 1 * 480 / 10000
    // would be 0, so 1 is kept. A picture already within the edge, such as 100 by 80, is not
    // enlarged.
    const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint16_t, std::pair<std::uint32_t, std::uint32_t>>> sizes = {
        {3000, 2000, 2560, {2560, 1706}}, {1, 10000, 480, {1, 480}}, {100, 80, 480, {100, 80}},
        {3000, 4000, 2560, {1920, 2560}}, {10000, 1, 480, {480, 1}},  {480, 480, 480, {480, 480}},
    };
    for (const auto& [w, h, e, expected] : sizes) EXPECT_EQ(bounded_dimensions(w, h, e), expected) << w << "x" << h;

    // The permit is decided by the name alone, in any letter case, and covers SVG too although
    // that format is refused later.
    for (auto name : {"a.jpg", "b.JPEG", "c.png", "d.gif", "e.bmp", "f.webp", "g.svg", "h.HEIC", "i.heif"})
        EXPECT_TRUE(requires_image_rendition_permit(name)) << name;
    // A tiff needs no permit, and neither does a name without an extension.
    for (auto name : {"a.pdf", "b", "c.mov", "d.tiff"}) EXPECT_FALSE(requires_image_rendition_permit(name)) << name;
}

TEST_F(PreviewCacheTest, ProfilesOfStillSources) {
    // No photo.JPG exists; the extension is enough to choose the profile.
    auto jpeg = profile("photo.JPG", FilePreviewPurpose::Thumbnail);
    ASSERT_TRUE(jpeg);
    ASSERT_TRUE(std::holds_alternative<JpegProfile>(*jpeg));
    EXPECT_EQ(std::get<JpegProfile>(*jpeg).max_edge, 480);
    EXPECT_EQ(profile_name(*jpeg), "jpeg-thumbnail-480");
    // A BMP is rendered as PNG, yet its profile name starts with raster and not png. The name
    // therefore tells a BMP source from a real PNG with the same edge.
    auto bmp = profile("scan.BMP", FilePreviewPurpose::Inline);
    ASSERT_TRUE(std::holds_alternative<PngProfile>(*bmp));
    EXPECT_EQ(std::get<PngProfile>(*bmp).max_edge, 1280);
    EXPECT_EQ(profile_name(*bmp), "raster-inline-1280");
    EXPECT_EQ(profile_name(profile("a.png", FilePreviewPurpose::Full).value()), "png-full-2560");
    // Files that are not images, and names without an extension, are kept as they are instead of
    // being rendered.
    EXPECT_TRUE(std::holds_alternative<OriginalProfile>(profile("notes.pdf", FilePreviewPurpose::Full).value()));
    EXPECT_TRUE(std::holds_alternative<OriginalProfile>(profile("README", FilePreviewPurpose::Full).value()));
    // SVG gets a profile of its own, so the refusal comes when the asset is made and not when the
    // profile is chosen.
    EXPECT_TRUE(std::holds_alternative<UnsupportedRasterProfile>(profile("logo.Svg", FilePreviewPurpose::Full).value()));

    // A refused format leaves only the lease of the extension-less asset name.
    const auto svg = put("logo.Svg", images::Bytes{'<', 's', 'v', 'g', '/', '>'});
    auto refused = make(svg, FilePreviewPurpose::Full);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail(), "This image format cannot be safely rendered in the app. Open the source externally.");
    const auto left = cache_files(root);
    ASSERT_EQ(left.size(), 1u);
    // The lease is named after an asset that never came to be: 64 hex digits and no extension
    // before .lease.
    EXPECT_TRUE(std::regex_match(left[0], std::regex("[0-9a-f]{64}\\.lease"))) << left[0];
}

// Each case runs a source through the whole pipeline and reads the published file back, so the
// reported MIME type and the real bytes are checked separately.
TEST_F(PreviewCacheTest, RenditionsAreBoundedAndUpright) {
    struct Case {
        std::string name;
        images::Bytes bytes;
        FilePreviewPurpose purpose;
        std::string mime;
        Rendition expected;
    };
    // This RGB profile is expected to survive in both a JPEG and a PNG.
    const auto rgb_icc = images::icc_profile("RGB ");
    // turned.jpeg is stored as 4000 by 3000 with orientation 6, a quarter turn, so upright it is
    // 3000 by 4000 and shrinks to 1920 by 2560. image.png holds JPEG bytes: the source is decoded
    // by its content, while the PNG output follows the name. The GRAY profile and the one in
    // short-profile.jpg are dropped and the picture is still rendered.
    const std::vector<Case> cases = {
        {"wide.jpg", images::jpeg({.width = 3000, .height = 2000}), FilePreviewPurpose::Full, "image/jpeg",
         {platform::image::ImageFormat::Jpeg, 2560, 1706, false}},
        {"tall.png", images::png({.width = 1, .height = 10000}), FilePreviewPurpose::Thumbnail, "image/png",
         {platform::image::ImageFormat::Png, 1, 480, false}},
        {"small.png", images::png({.width = 100, .height = 80, .channels = 4}), FilePreviewPurpose::Thumbnail, "image/png",
         {platform::image::ImageFormat::Png, 100, 80, false}},
        {"turned.jpeg", images::jpeg({.width = 4000, .height = 3000, .orientation = 6}), FilePreviewPurpose::Full,
         "image/jpeg", {platform::image::ImageFormat::Jpeg, 1920, 2560, false}},
        {"image.png", images::jpeg({.width = 600, .height = 300}), FilePreviewPurpose::Thumbnail, "image/png",
         {platform::image::ImageFormat::Png, 480, 240, false}},
        {"scan.BMP", images::bmp(300, 200), FilePreviewPurpose::Thumbnail, "image/png",
         {platform::image::ImageFormat::Png, 300, 200, false}},
        {"still.webp", images::webp_still(900, 300, false), FilePreviewPurpose::Thumbnail, "image/png",
         {platform::image::ImageFormat::Png, 480, 160, false}},
        {"profiled.jpg", images::jpeg({.width = 50, .height = 40, .icc = rgb_icc}), FilePreviewPurpose::Inline, "image/jpeg",
         {platform::image::ImageFormat::Jpeg, 50, 40, true}},
        {"grey-profile.jpg", images::jpeg({.width = 50, .height = 40, .icc = images::icc_profile("GRAY")}),
         FilePreviewPurpose::Inline, "image/jpeg", {platform::image::ImageFormat::Jpeg, 50, 40, false}},
        {"short-profile.jpg", images::jpeg({.width = 50, .height = 40, .icc = images::icc_profile("RGB ", 19)}),
         FilePreviewPurpose::Inline, "image/jpeg", {platform::image::ImageFormat::Jpeg, 50, 40, false}},
        {"profiled.png", images::png({.width = 50, .height = 40, .icc = rgb_icc}), FilePreviewPurpose::Inline, "image/png",
         {platform::image::ImageFormat::Png, 50, 40, true}},
    };
    for (const auto& c : cases) {
        // Adds the file name to any failure below, since all cases share the same checks.
        SCOPED_TRACE(c.name);
        auto asset = make(put(c.name, c.bytes), c.purpose);
        ASSERT_TRUE(asset) << asset.error().detail();
        EXPECT_EQ(asset->mime_type, c.mime);
        EXPECT_EQ(asset->path.parent_path(), root);
        const auto got = inspect(asset->path);
        EXPECT_EQ(got.format, c.expected.format);
        EXPECT_EQ(got.width, c.expected.width);
        EXPECT_EQ(got.height, c.expected.height);
        EXPECT_EQ(got.icc, c.expected.icc);
    }
    // Nothing but assets and their leases is left behind.
    for (const auto& name : cache_files(root)) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

// The limit counts the source's decoded pixels, not the smaller result, and includes its upper
// end. 8192 * 8192 * 3 bytes is exactly 192 MiB and passes; a fourth channel makes it 256 MiB and
// is refused.
TEST_F(PreviewCacheTest, DecodedSizeLimit) {
    auto rgb = make(put("rgb.png", images::png({.width = 8192, .height = 8192, .channels = 3})), FilePreviewPurpose::Full);
    ASSERT_TRUE(rgb) << rgb.error().detail();
    EXPECT_EQ(inspect(rgb->path).width, 2560u);
    auto rgba = make(put("rgba.png", images::png({.width = 8192, .height = 8192, .channels = 4})), FilePreviewPurpose::Full);
    ASSERT_FALSE(rgba);
    EXPECT_EQ(rgba.error().code(), "PROCESSING_ERROR");
    EXPECT_EQ(rgba.error().detail(), "Preview image needs 256 MiB of decoded pixels, above the 192 MiB limit");
    // The refused picture must not leave a half-made file either.
    for (const auto& name : cache_files(root)) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

// A source is read no further than the byte limit: what a decoder does
// grows with the bytes (frames, scans), as the link images' limit says too.
TEST_F(PreviewCacheTest, SourceSizeLimit) {
    const auto huge = dir / "huge.png";
    {
        std::ofstream out(huge, std::ios::binary);
        // A PNG signature at the front, so that the size and not an unknown format is what gets
        // the file refused.
        out.write("\x89PNG\r\n\x1a\n", 8);
        // Seeking to the limit and writing one byte makes the file exactly one byte too long. The
        // skipped range reads as zeros without being written here.
        out.seekp(static_cast<std::streamoff>(rendering::kMaxSourceBytes));
        out.put('\0');
    }
    ASSERT_EQ(fs::file_size(huge), rendering::kMaxSourceBytes + 1);
    const auto read = rendering::read_source_bytes(huge);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "the file is larger than the 64 MiB preview limit");
    // The renderer passes on the reader's reason behind its own prefix. Its error type is a
    // variant, hence the std::get.
    const auto rendered = rendering::render_png(huge, 256);
    ASSERT_FALSE(rendered);
    EXPECT_EQ(std::get<AppError>(rendered.error()).detail(),
              "Failed to identify raster image: the file is larger than the 64 MiB preview limit");

    // Cutting the extra byte off puts the file exactly on the limit, which is still accepted.
    fs::resize_file(huge, rendering::kMaxSourceBytes);
    const auto whole = rendering::read_source_bytes(huge);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->size(), rendering::kMaxSourceBytes);
}

TEST_F(PreviewCacheTest, Animations) {
    // This file and the next differ only in frame count. Four frames of 2560 by 1440 make
    // 14,745,600 pixels in all and stay an animation; five make 18,432,000 and are over the bound,
    // though each single frame fits the edge of 2560.
    const auto frames4 = put("four.webp", images::webp_animation(2560, 1440, 4));
    auto four = make(frames4, FilePreviewPurpose::Full);
    ASSERT_TRUE(four) << four.error().detail();
    EXPECT_EQ(four->mime_type, "image/webp");
    EXPECT_TRUE(four->path.string().ends_with(".webp"));
    // A kept animation is a byte-for-byte copy, not a new encoding.
    EXPECT_EQ(read_all(four->path), read_all(frames4));
    // x.webp does not exist, so the frames must have been read from the snapshot.
    EXPECT_EQ(profile_name(profile("x.webp", FilePreviewPurpose::Full, frames4).value()), "webp-animated-original");

    const auto frames5 = put("five.webp", images::webp_animation(2560, 1440, 5));
    // Too much animation is not an error: the source falls back to the still profile and comes out
    // as a PNG.
    EXPECT_EQ(profile_name(profile("x.webp", FilePreviewPurpose::Full, frames5).value()), "raster-full-2560");
    auto five = make(frames5, FilePreviewPurpose::Full);
    ASSERT_TRUE(five) << five.error().detail();
    EXPECT_EQ(five->mime_type, "image/png");
    EXPECT_EQ(inspect(five->path).width, 2560u);

    // Frames of 60 by 40 lie well inside each bound, so these tests turn on the number and health
    // of the frames.
    const std::vector<images::GifFrame> three = {{.width = 60, .height = 40, .colour = 1},
                                                 {.width = 60, .height = 40, .colour = 2},
                                                 {.width = 60, .height = 40, .colour = 3}};
    const auto animated = put("anim.gif", images::gif(60, 40, three));
    auto gif = make(animated, FilePreviewPurpose::Thumbnail);
    ASSERT_TRUE(gif) << gif.error().detail();
    EXPECT_EQ(gif->mime_type, "image/gif");
    EXPECT_TRUE(gif->path.string().ends_with(".gif"));

    // A screen beyond the bound decides without decoding a frame: these are all broken.
    auto wide = images::gif(600, 400, three);
    // With the frames spoilt, decoding any of them would give an error as it does for corrupt.gif
    // below. At 600 wide the screen is over the thumbnail edge of 480, and the raster profile
    // comes back instead.
    for (int i = 0; i < 3; ++i) wide = images::corrupt_gif_frame(std::move(wide), i);
    const auto broken_wide = put("wide.gif", wide);
    EXPECT_EQ(profile_name(profile("wide.gif", FilePreviewPurpose::Thumbnail, broken_wide).value()), "raster-thumbnail-480");

    // One frame is no animation, so this GIF is rendered to PNG like any still picture.
    const auto single = put("single.gif", images::gif(60, 40, {three[0]}));
    EXPECT_EQ(profile_name(profile("single.gif", FilePreviewPurpose::Inline, single).value()), "raster-inline-1280");
    auto still = make(single, FilePreviewPurpose::Inline);
    ASSERT_TRUE(still) << still.error().detail();
    EXPECT_EQ(still->mime_type, "image/png");

    // One spoilt frame among good ones fails the preview; there is no fallback to a still.
    const auto corrupt = put("corrupt.gif", images::corrupt_gif_frame(images::gif(60, 40, three), 1));
    auto failed = make(corrupt, FilePreviewPurpose::Full);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().detail().starts_with("Failed to decode animation frame: ")) << failed.error().detail();

    // A name ending in .gif commits the file to the GIF reader, so PNG bytes fail here. This
    // differs from image.png above, whose JPEG content is accepted.
    const auto png_named_gif = put("png.gif", images::png({.width = 4, .height = 4}));
    auto misnamed = make(png_named_gif, FilePreviewPurpose::Full);
    ASSERT_FALSE(misnamed);
    EXPECT_TRUE(misnamed.error().detail().starts_with("Failed to read GIF: ")) << misnamed.error().detail();
    for (const auto& name : cache_files(root)) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

TEST_F(PreviewCacheTest, IdentityOfSources) {
    const auto source = put("a.png", images::png({.width = 30, .height = 20}));
    auto thumb = make(source, FilePreviewPurpose::Thumbnail);
    auto full = make(source, FilePreviewPurpose::Full);
    ASSERT_TRUE(thumb && full);
    // The purpose is part of the asset's identity: the same source has one asset per size.
    EXPECT_NE(thumb->path, full->path);
    EXPECT_TRUE(thumb->path.string().ends_with(".png"));
    EXPECT_TRUE(full->path.string().ends_with(".png"));

    // One file through a link and its real path: one asset; a twin elsewhere: another.
    fs::create_symlink(source, dir / "link.png");
    // The link is resolved before the name is derived, so both ways to the file share an asset.
    EXPECT_EQ(make(dir / "link.png", FilePreviewPurpose::Thumbnail).value().path, thumb->path);
    fs::copy_file(source, dir / "twin.png");
    // The twin has the same bytes under another path, which shows that the real path goes into the
    // name along with the content.
    EXPECT_NE(make(dir / "twin.png", FilePreviewPurpose::Thumbnail).value().path, thumb->path);

    // An empty source is valid. Its digest is the SHA-256 of no bytes, and having no extension it
    // gets a bare 64-digit name and no MIME type.
    const auto empty = put("empty", {});
    auto version = source_version_from_file(empty);
    ASSERT_TRUE(version);
    EXPECT_EQ(asset_identity::hex_digest(version->digest), utils::content::sha256_hash(std::string_view{}));
    auto plain = make(empty, FilePreviewPurpose::Full);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(std::regex_match(plain->path.filename().string(), std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(plain->mime_type, std::nullopt);

    fs::create_directories(dir / "folder");
    // A folder has no content identity; like the missing file below, it fails at inspection with
    // its path in the message.
    auto folder = source_version_from_file(dir / "folder");
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().detail().starts_with("Failed to inspect preview source " + (dir / "folder").string()));
    auto missing = make(dir / "missing.png", FilePreviewPurpose::Full);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().detail().starts_with("Failed to inspect preview source " + (dir / "missing.png").string()));

    // The hook runs between hashing and the final check, so the file grows just after its digest
    // was taken.
    set_preview_asset_test_hooks({.after_hashing = [](const fs::path& p) {
        std::ofstream grow(p, std::ios::binary | std::ios::app);
        grow << "more";
    }});
    // The digest no longer describes the file, so an error is returned in place of a stale
    // version.
    auto grown = source_version_from_file(dir / "empty");
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error().code(), "FILE_SYSTEM_ERROR");
    EXPECT_EQ(grown.error().detail(), "Preview source changed while its content identity was read: " + (dir / "empty").string());
}

TEST_F(PreviewCacheTest, SourcesChangingMidway) {
    const auto source = put("doc.pdf", images::Bytes{'v', '0'});
    int writes = 0;
    // Each time the version has been read the source gets new content, v1, then v2, then v3, so no
    // attempt can finish with what it started from.
    set_preview_asset_test_hooks({.after_source_version = [&](const fs::path& p) { write_text(p, "v" + std::to_string(++writes)); }});
    auto restless = make(source, FilePreviewPurpose::Full);
    ASSERT_FALSE(restless);
    EXPECT_EQ(restless.error().detail(), "Preview source changed continuously while its asset was created");
    // Three writes mean three attempts before the preview gives up.
    EXPECT_EQ(writes, 3);
    // Abandoned attempts must clear away the private copies they made of the source.
    for (const auto& name : cache_files(root)) EXPECT_FALSE(name.starts_with(".source-snapshot.")) << name;

    // Changed once after its asset was published: that asset and its lease go,
    // the next attempt publishes the new content under a new name.
    write_text(source, "first");
    fs::path first_asset;
    bool changed = false;
    set_preview_asset_test_hooks({.after_publication = [&](const fs::path& p) {
        // The flag lets the change happen after the first publication only; otherwise each retry
        // would be upset again, as in the case above.
        if (changed) return;
        changed = true;
        // Finds the published asset by its content, since its hashed name is not known to the
        // test. Leases are skipped because they hold text of their own.
        for (const auto& name : cache_files(root))
            if (!name.ends_with(".lease") && read_all(root / name) == "first") first_asset = root / name;
        write_text(p, "second");
    }});
    auto settled = make(source, FilePreviewPurpose::Full);
    ASSERT_TRUE(settled) << settled.error().detail();
    ASSERT_FALSE(first_asset.empty());
    // The content is part of the name, so "second" cannot land on the path that held "first".
    EXPECT_NE(settled->path, first_asset);
    EXPECT_FALSE(fs::exists(first_asset));
    EXPECT_FALSE(fs::exists(lease_path(first_asset)));
    EXPECT_EQ(read_all(settled->path), "second");
}

TEST_F(PreviewCacheTest, ReuseLeasesAndPublication) {
    // The source stays the same throughout, so each call below works on one and the same asset
    // path.
    const auto source = put("doc.pdf", images::Bytes{'p', 'd', 'f'});
    auto first = make(source, FilePreviewPurpose::Full);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->path.string().ends_with(".pdf"));
    const auto lease = lease_path(first->path);
    // The lease's content is a plain decimal number.
    EXPECT_TRUE(std::regex_match(read_all(lease), std::regex("[0-9]+")));
    // Both files are set back by the same 5000 seconds so that a renewal shows as a gap between
    // them. Reuse touches the lease and leaves the asset alone: the lease is then about 5000
    // seconds newer, and 4000 allows for a slow run.
    age_file(lease, 5000);
    age_file(first->path, 5000);
    auto second = make(source, FilePreviewPurpose::Full);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->path, first->path);
    EXPECT_GT(mtime_of(lease), mtime_of(first->path) + 4000);
    // One asset and its lease: the second call added no files.
    EXPECT_EQ(cache_files(root).size(), 2u);

    // An existing file is never replaced: what is in place is the asset.
    write_text(first->path, "kept");
    // Reuse goes by the path and does not compare content, so the altered text is served as it is.
    EXPECT_EQ(make(source, FilePreviewPurpose::Full).value().path, first->path);
    EXPECT_EQ(read_all(first->path), "kept");

    // A link at the asset's path is removed and the asset made anew.
    fs::remove(first->path);
    // The link leads to the source itself, so reading through it would give the right bytes. The
    // checks on the file type are what prove that it was replaced.
    fs::create_symlink(source, first->path);
    auto relinked = make(source, FilePreviewPurpose::Full);
    ASSERT_TRUE(relinked);
    EXPECT_FALSE(fs::is_symlink(first->path));
    EXPECT_TRUE(fs::is_regular_file(first->path));
    EXPECT_EQ(read_all(first->path), "pdf");

    // A folder there cannot be removed as a file; publication fails.
    fs::remove(first->path);
    // The inner folder keeps the outer one from being empty, so a plain remove cannot clear it.
    fs::create_directories(first->path / "inside");
    auto blocked = make(source, FilePreviewPurpose::Full);
    ASSERT_FALSE(blocked);
    // The text is the system's own for a name already in use.
    EXPECT_EQ(blocked.error().detail(), "Failed to publish preview asset " + first->path.string() + ": File exists");
    for (const auto& name : cache_files(root)) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

TEST_F(PreviewCacheTest, OneImageAtATime) {
    const auto image = put("one.png", images::png({.width = 40, .height = 40}));
    const auto document = put("doc.pdf", images::Bytes{'d'});
    // Takes the single image permit, so any picture now has to queue.
    auto held = image_rendition_permits().try_acquire();
    ASSERT_TRUE(held);
    // Runs on its own thread because make blocks until the preview is done.
    auto waiting = std::async(std::launch::async, [&] { return make(image, FilePreviewPurpose::Thumbnail); });
    // Still unfinished after 300 ms, which is taken as waiting for the permit.
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
    // Sources that need no permit go on meanwhile.
    EXPECT_TRUE(make(document, FilePreviewPurpose::Full));
    EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
    // Handing the permit back is what lets the queued picture go on.
    held->release();
    ASSERT_EQ(waiting.wait_for(tovalo::testing::kHangGuard), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    // The finished rendition has returned its permit.
    EXPECT_EQ(image_rendition_permits().available(), 1u);
}

// The wait for the permit has a bound on the runtime's clock: a preview
// queued behind a slow image is refused, and takes no permit with it.
TEST_F(PreviewCacheTest, TheWaitForThePermitIsBounded) {
    const auto image = put("late.png", images::png({.width = 40, .height = 40}));
    // A clock moved by hand lets the sixty-second wait pass without sleeping.
    auto clock = std::make_shared<async::ManualClock>();
    // A runtime of its own is needed, since make uses the global one, where this clock would have
    // no effect.
    auto runtime = testing::make_runtime(clock);
    // Released before the runtime ends, whatever happens.
    auto held = image_rendition_permits().try_acquire();
    ASSERT_TRUE(held);
    // Starts without blocking, so the test can hold the permit and move the clock meanwhile.
    auto waiting = testing::start(*runtime, create_file_preview_asset(app, image, FilePreviewPurpose::Thumbnail));
    // The clock moves on until the preview gives up: its wait may start after any one move.
    ASSERT_TRUE(testing::eventually([&] {
        clock->advance(kImageRenditionPermitWait);
        return waiting.done();
    }));
    auto refused = waiting.take();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "Processing error: Image previews are busy: waited 60 seconds for other images to be previewed.");
    held->release();
    // Exactly one permit is free: the refused preview neither kept it nor returned one it never
    // had.
    EXPECT_EQ(image_rendition_permits().available(), 1u);
    // The refusal leaves no trace: the same picture succeeds once the permit is free.
    EXPECT_TRUE(make(image, FilePreviewPurpose::Thumbnail));
}

TEST_F(PreviewCacheTest, CleanUp) {
    fs::create_directories(root);
    // The age is in seconds before now; stays tells whether the clean-up must keep the file.
    struct Entry {
        std::string name;
        std::int64_t age;
        bool stays;
    };
    // The limit is six hours, 21,600 seconds. Where an asset has a lease, the lease's age decides
    // for both: old-asset is brand new but goes with its lease of 21,601 seconds, and young-asset
    // is 30,000 seconds old but stays. An asset without a lease is judged by its own age, as are
    // temporary files and a lease whose asset is gone.
    const std::vector<Entry> entries = {
        {"old-asset", 0, false},          {"old-asset.lease", 21'601, false},
        {"young-asset", 30'000, true},    {"young-asset.lease", 21'599, true},
        {"bare-old", 21'601, false},      {"bare-young", 21'599, true},
        {".x.tmp", 21'601, false},        {".young.tmp", 100, true},
        {"x.tmp", 21'601, false},         {"orphan.lease", 21'601, false},
    };
    for (const auto& e : entries) {
        write_text(root / e.name, "x");
        age_file(root / e.name, e.age);
    }
    const auto source = put("doc.pdf", images::Bytes{'d'});
    // A last pass at time zero is long overdue, so the next preview runs the clean-up.
    last_cleanup_seconds() = 0;
    ASSERT_TRUE(make(source, FilePreviewPurpose::Full));
    for (const auto& e : entries) EXPECT_EQ(fs::exists(root / e.name), e.stays) << e.name;

    // Within the hour no second pass runs.
    write_text(root / ".later.tmp", "x");
    // Old enough to be removed by any pass, so its presence shows whether one ran.
    age_file(root / ".later.tmp", 30'000);
    ASSERT_TRUE(make(source, FilePreviewPurpose::Full));
    EXPECT_TRUE(fs::exists(root / ".later.tmp"));

    // A clock set back a day runs no pass until it passes the recorded time by an hour.
    const auto now = cache_clock::unix_seconds();
    last_cleanup_seconds() = now;
    // The time since the last pass is now negative and must not count as overdue.
    cache_clock::set_unix_seconds_source([now] { return now - 86'400; });
    ASSERT_TRUE(make(source, FilePreviewPurpose::Full));
    EXPECT_TRUE(fs::exists(root / ".later.tmp"));
    cache_clock::set_unix_seconds_source([now] { return now + 3'599; });
    ASSERT_TRUE(make(source, FilePreviewPurpose::Full));
    EXPECT_TRUE(fs::exists(root / ".later.tmp"));
    // A full 3,600 seconds is enough; one second less, just above, was not.
    cache_clock::set_unix_seconds_source([now] { return now + 3'600; });
    ASSERT_TRUE(make(source, FilePreviewPurpose::Full));
    EXPECT_FALSE(fs::exists(root / ".later.tmp"));
}

// The table of locks does not keep them alive; its callers do. Two tasks working on one asset at
// the same time therefore get the same lock, and the table does not grow with every asset ever
// made.
TEST(PreviewAssetLocks, SharedWhileHeldAndPrunedAfter) {
    auto first = asset_lock("key-a");
    auto again = asset_lock("key-a");
    EXPECT_EQ(first, again);
    // This lock for key-b is a temporary and dies at the end of the statement, leaving a dead
    // entry behind.
    EXPECT_NE(asset_lock("key-b"), first);
    first.reset();
    again.reset();
    // The next lookup of any key drops the dead entries.
    auto fresh = asset_lock("key-c");
    // Looking up key-c dropped the entries of key-a and key-b, so just its own is left.
    EXPECT_EQ(asset_lock_count(), 1u);
    // A pruned key simply gets a new lock, which is shared again while held.
    auto renewed = asset_lock("key-a");
    EXPECT_EQ(asset_lock("key-a"), renewed);
    // Invalid UTF-8 in a key is repaired, so two such keys can share a lock.
    EXPECT_EQ(asset_lock("bad-\xff"), asset_lock("bad-\xfe"));
}

} // namespace
} // namespace tovalo::commands::filesystem::content::preview_assets
