/*
 * Decides what a preview is made of: the source's own bytes, an animation kept as it is, a bounded
 * PNG or JPEG, or the unsupported marker. select_preview_profile branches on the extension, and
 * for GIF and WebP it goes on to classify_animation, which decodes the snapshot on a pool thread
 * because the extension cannot tell an animation from a still. Bounds and names both follow from
 * the purpose, so purpose_word, purpose_bound and the name table in png_profile have to change
 * together. Nothing is kept between calls.
 */
#include "commands/filesystem/content/preview_profiles/profiles.hpp"

#include "commands/filesystem/content/preview_profiles/blocking_worker.hpp"
#include "commands/filesystem/content/preview_profiles/rendering/rendering.hpp"
#include "platform/image/image.hpp"
#include "platform/text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tovalo::commands::filesystem::content::preview_profiles {
namespace {

namespace image = platform::image;

// Frames are added up to this many decoded bytes before an animation counts
// as too heavy to publish as it is.
constexpr std::uint64_t kMaxAnimationBytes = 67'108'864;

// Lower-cased ASCII; none when the name has no extension or it is not UTF-8.
std::optional<std::string> folded_extension(const std::filesystem::path& path) {
    // Works on the last path component, so a dot in a directory name does not count. "a.tar.GZ"
    // gives "gz", ".png" gives none because its only dot comes first, and "a." gives an empty
    // string, which is not the same as none.
    const auto name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string extension = name.substr(dot + 1);
    // The bytes after the dot are what is checked; invalid UTF-8 earlier in the name does not
    // matter.
    if (!platform::text::is_valid_utf8(extension)) return std::nullopt;
    std::ranges::transform(extension, extension.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return extension;
}

// Compares the whole extension with entries that must be written in lower case, since the path's
// side is already folded.
bool extension_in(const std::filesystem::path& path, std::initializer_list<std::string_view> set) {
    const auto extension = folded_extension(path);
    return extension && std::ranges::find(set, *extension) != set.end();
}

std::string_view purpose_word(FilePreviewPurpose purpose) {
    switch (purpose) {
    case FilePreviewPurpose::Full: return "full";
    case FilePreviewPurpose::Inline: return "inline";
    case FilePreviewPurpose::Thumbnail: return "thumbnail";
    }
    // Reached for a value outside the enumerators, which is then treated as Full, as in
    // purpose_bound.
    return "full";
}

// The "-raster" label keeps these names apart from those of PNG sources: Inline gives
// "raster-inline-1280" here and "png-inline-1280" for a .png file.
PngProfile still_profile(FilePreviewPurpose purpose) {
    return png_profile(purpose_bound(purpose), fmt::format("{}-raster", purpose_word(purpose)));
}

} // namespace

// For the profiles that carry a name the view points into `profile`, so it must not outlive that
// object; the other two return literals.
std::string_view profile_name(const PreviewProfile& profile) {
    struct Visitor {
        std::string_view operator()(const OriginalProfile&) const { return "original"; }
        std::string_view operator()(const UnsupportedRasterProfile&) const { return "unsupported-raster"; }
        std::string_view operator()(const AnimatedOriginalProfile& p) const { return p.name; }
        std::string_view operator()(const JpegProfile& p) const { return p.name; }
        std::string_view operator()(const PngProfile& p) const { return p.name; }
    };
    return std::visit(Visitor{}, profile);
}

std::optional<std::string> profile_mime_type(const PreviewProfile& profile) {
    if (const auto* animated = std::get_if<AnimatedOriginalProfile>(&profile)) return animated->mime_type;
    if (std::holds_alternative<JpegProfile>(profile)) return std::string("image/jpeg");
    if (std::holds_alternative<PngProfile>(profile)) return std::string("image/png");
    return std::nullopt;
}

std::uint16_t purpose_bound(FilePreviewPurpose purpose) {
    switch (purpose) {
    case FilePreviewPurpose::Full: return 2560;
    case FilePreviewPurpose::Inline: return 1280;
    case FilePreviewPurpose::Thumbnail: return 480;
    }
    return 2560;
}

// The number in the name comes from the table and not from `bound`, so the two agree only if the
// caller passes the bound of the same purpose, such as 1280 with "inline". An unknown label ends
// the process.
PngProfile png_profile(std::uint16_t bound, std::string_view label) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> names{{
        {"full", "png-full-2560"},
        {"inline", "png-inline-1280"},
        {"thumbnail", "png-thumbnail-480"},
        {"full-raster", "raster-full-2560"},
        {"inline-raster", "raster-inline-1280"},
        {"thumbnail-raster", "raster-thumbnail-480"},
    }};
    for (const auto& [known, name] : names)
        if (known == label) return PngProfile{bound, std::string(name)};
    // Every caller passes one of the six labels.
    std::abort();
}

bool is_jpeg(const std::filesystem::path& path) { return extension_in(path, {"jpg", "jpeg"}); }
bool is_png(const std::filesystem::path& path) { return extension_in(path, {"png"}); }
bool is_static_raster(const std::filesystem::path& path) { return extension_in(path, {"gif", "bmp", "webp"}); }
bool is_unsupported_raster(const std::filesystem::path& path) { return extension_in(path, {"svg", "heic", "heif"}); }

// The unsupported types count too, although select_preview_profile makes no rendition for them.
// GIF and WebP are covered by is_static_raster.
bool requires_image_rendition_permit(const std::filesystem::path& path) {
    return is_jpeg(path) || is_png(path) || is_static_raster(path) || is_unsupported_raster(path);
}

std::optional<std::string> sanitized_preview_extension(const std::filesystem::path& path) {
    const auto extension = folded_extension(path);
    if (!extension) return std::nullopt;
    std::string kept;
    // Other characters are dropped, not replaced, and do not use up the 16 places: "J-P_G" becomes
    // "jpg". An extension with nothing left, such as "---", gives none.
    for (char c : *extension) {
        if (kept.size() == 16) break;
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) kept.push_back(c);
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

// Scales the longer edge down to `bound` and the other in proportion, rounding down; an image that
// already fits is never enlarged. 4000x3000 with bound 1280 gives 1280x960, and 3000x4000 gives
// 960x1280. The 64-bit copies keep the product from overflowing 32 bits.
std::pair<std::uint32_t, std::uint32_t> bounded_dimensions(std::uint32_t width, std::uint32_t height,
                                                           std::uint16_t bound) {
    const std::uint64_t w = width, h = height, e = bound;
    if (w <= e && h <= e) return {width, height};
    if (w < h) return {static_cast<std::uint32_t>(std::max<std::uint64_t>(1, e * w / h)), bound};
    // The floor of 1 keeps a very thin image from losing an edge: 10000x2 with bound 480 would
    // come to 480 * 2 / 10000 = 0.
    return {bound, static_cast<std::uint32_t>(std::max<std::uint64_t>(1, e * h / w))};
}

// Keeps the animated original only if it has at least two frames, fits the purpose's bound and
// stays within kMaxAnimationBytes; otherwise a still PNG profile is chosen. Unreadable or
// undecodable data is an error, not a reason to fall back to the still. `webp` picks the decoder,
// so it must match the snapshot's real format.
Result<PreviewProfile> classify_animation(const std::filesystem::path& snapshot, FilePreviewPurpose purpose,
                                          bool webp) {
    auto bytes = rendering::read_source_bytes(snapshot);
    if (!bytes)
        return Err(AppError::file_system_error(
            fmt::format("Failed to open animation snapshot {}: {}", snapshot.string(), bytes.error())));
    auto reader = image::open_animation(webp ? image::ImageFormat::WebP : image::ImageFormat::Gif, *bytes);
    if (!reader)
        return Err(AppError::processing(
            fmt::format("Failed to read {}: {}", webp ? "WebP" : "GIF", reader.error().detail())));
    const std::uint32_t bound = purpose_bound(purpose);
    auto& frames = **reader;
    // Tested before the first frame is requested, so an oversized canvas costs no frame decoding.
    if (frames.canvas_width() > bound || frames.canvas_height() > bound) return PreviewProfile{still_profile(purpose)};
    std::uint64_t total = 0;
    std::size_t counted = 0;
    for (;;) {
        auto frame = frames.next_frame();
        if (!frame)
            return Err(AppError::processing(fmt::format("Failed to decode animation frame: {}", frame.error().detail())));
        if (!*frame) break;
        const auto& pixels = **frame;
        if (pixels.width > bound || pixels.height > bound) return PreviewProfile{still_profile(purpose)};
        // Counts four bytes a pixel and stops at the first frame that passes the limit. At
        // 2560x2560 a frame is 26,214,400 bytes: two make 52,428,800 and fit, the third brings
        // 78,643,200 and selects the still.
        total += std::uint64_t{pixels.width} * pixels.height * 4;
        if (total > kMaxAnimationBytes) return PreviewProfile{still_profile(purpose)};
        ++counted;
    }
    // A GIF or WebP with a single frame is an ordinary picture and gets the still profile like a
    // BMP.
    if (counted > 1) {
        if (webp) return PreviewProfile{AnimatedOriginalProfile{"webp-animated-original", "image/webp"}};
        return PreviewProfile{AnimatedOriginalProfile{"gif-animated-original", "image/gif"}};
    }
    return PreviewProfile{still_profile(purpose)};
}

namespace {
// Plain function: a lambda written inside a coroutine body frees its captures twice under g++ 12.
platform::async::Task<std::expected<Result<PreviewProfile>, std::string>> classify_on_pool(
    std::filesystem::path snapshot, FilePreviewPurpose purpose, bool webp) {
    // The lambda owns its copy of the path, so the work does not depend on the caller's frame.
    return run_blocking_worker(
        [snapshot = std::move(snapshot), purpose, webp] { return classify_animation(snapshot, purpose, webp); });
}
} // namespace

platform::async::Task<Result<PreviewProfile>> select_animated_profile(std::filesystem::path snapshot,
                                                                      FilePreviewPurpose purpose, bool webp) {
    auto outcome = co_await classify_on_pool(std::move(snapshot), purpose, webp);
    // Two layers of failure: the outer one is an exception out of the worker, the inner Result is
    // classify_animation's own answer and is passed on as it is.
    if (!outcome)
        co_return Err(AppError::processing(fmt::format("Animation preview worker failed: {}", outcome.error())));
    co_return std::move(*outcome);
}

platform::async::Task<Result<PreviewProfile>> select_preview_profile(std::filesystem::path source,
                                                                     std::filesystem::path snapshot,
                                                                     FilePreviewPurpose purpose) {
    if (is_unsupported_raster(source)) co_return PreviewProfile{UnsupportedRasterProfile{}};
    const auto extension = folded_extension(source);
    // Has to come before the is_static_raster test below, which matches both extensions as well
    // and would turn animations into stills; after this branch that test is left with BMP. A
    // missing extension compares unequal to both.
    if (extension == "gif" || extension == "webp") {
        auto profile = co_await select_animated_profile(std::move(snapshot), purpose, extension == "webp");
        co_return profile;
    }
    const std::uint16_t bound = purpose_bound(purpose);
    if (is_jpeg(source))
        co_return PreviewProfile{JpegProfile{bound, fmt::format("jpeg-{}-{}", purpose_word(purpose), bound)}};
    if (is_png(source)) co_return PreviewProfile{png_profile(bound, purpose_word(purpose))};
    if (is_static_raster(source)) co_return PreviewProfile{still_profile(purpose)};
    co_return PreviewProfile{OriginalProfile{}};
}

} // namespace tovalo::commands::filesystem::content::preview_profiles
