/*
 * Takes measured page widths and the stored screenshot's path out of a browser reply, and turns
 * the stored file into a JPEG data URL the worker can be shown. The reply readers treat a missing
 * or mistyped member as "no value" instead of an error. The image path runs in one direction:
 * check the location, open and read the file, detect the format, decode, shrink if needed, convert
 * to RGB and encode. A failure at a step ends the chain with a message for the caller.
 */
#include "services/agent_tools/html_document/worker/screenshot.hpp"

#include "platform/encoding/base64.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/image/image.hpp"
#include "services/agent_tools/user_browser/cache_files.hpp"

#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

namespace tovalo::services::agent_tools::html_document::worker {

namespace {

namespace image = platform::image;

constexpr std::uint32_t kLongestSide = 1600;
constexpr int kJpegQuality = 85;
// A full-page capture of a long document is tall; anything past this is not a screenshot.
constexpr std::uint64_t kMaxScreenshotDecodedBytes = std::uint64_t{512} * 1024 * 1024;
// The extension's reply that carried the image was at most 64 MiB of base64.
constexpr std::uint64_t kMaxScreenshotFileBytes = std::uint64_t{64} * 1024 * 1024;

// Null for a non-object as well as for an absent key, so lookups can be chained level by level.
// The pointer refers into `value` and is valid only while that lives unchanged.
const nlohmann::json* reply_member(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

std::optional<std::uint64_t> unsigned_width(const nlohmann::json* holder) {
    const nlohmann::json* width = holder ? reply_member(*holder, "width") : nullptr;
    // A fractional number such as 800.0 is refused here, since JSON floats are not integers to
    // nlohmann.
    if (!width || !width->is_number_integer()) return std::nullopt;
    if (width->is_number_unsigned()) return width->get<std::uint64_t>();
    const auto value = width->get<std::int64_t>();
    // Has to come before the cast, which would turn -1 into 18446744073709551615.
    if (value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

// Fallback for bytes that do not identify their format. The extension is lowercased first, so
// ".PNG" matches too.
std::optional<image::ImageFormat> format_by_extension(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == ".png") return image::ImageFormat::Png;
    if (extension == ".jpg" || extension == ".jpeg") return image::ImageFormat::Jpeg;
    if (extension == ".webp") return image::ImageFormat::WebP;
    if (extension == ".gif") return image::ImageFormat::Gif;
    if (extension == ".bmp") return image::ImageFormat::Bmp;
    return std::nullopt;
}

// 8-bit RGB: grey is spread to three samples, alpha dropped.
image::Image to_rgb(image::Image source) {
    if (source.channels == 3) return source;
    image::Image rgb{source.width, source.height, 3, {}};
    // One factor is widened first so that the product is not computed in 32 bits.
    const std::size_t pixels = std::size_t{source.width} * source.height;
    rgb.pixels.resize(pixels * 3);
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* from = source.pixels.data() + i * source.channels;
        std::uint8_t* to = rgb.pixels.data() + i * 3;
        // With three or more channels the first three are taken as the colour; with one or two the
        // first sample is the grey value.
        if (source.channels >= 3) {
            std::copy_n(from, 3, to);
        } else {
            std::fill_n(to, 3, from[0]);
        }
    }
    return rgb;
}

} // namespace

std::optional<std::string> PageWidths::overflow_message() const {
    // This test also guards the subtraction below, because it holds only when `content` is at
    // least `window`. A 760 px page in a 720 px window reports 40 px; a 721 px page reports
    // nothing.
    if (!scrolls_sideways()) return std::nullopt;
    return fmt::format(
        "Host layout check: the page is {} px wide in a {} px window, so it scrolls sideways by {} px. Fix the layout, "
        "save, and review again. Typical causes are a grid with 1fr tracks, a fixed width, or a wide table or code "
        "block outside a scroll area.",
        content, window, content - window);
}

std::optional<PageWidths> PageWidths::from_browser_result(const nlohmann::json& reply) {
    const nlohmann::json* result = reply_member(reply, "result");
    const nlohmann::json* metrics = result ? reply_member(*result, "pageMetrics") : nullptr;
    if (!metrics) return std::nullopt;
    const auto window = unsigned_width(reply_member(*metrics, "layoutViewport"));
    const auto content = unsigned_width(reply_member(*metrics, "contentSize"));
    // Both widths or none: half a measurement could not be compared. Refusing a zero window keeps
    // the rule stated at `PageWidths::window`.
    if (!window || *window == 0 || !content) return std::nullopt;
    return PageWidths{*window, *content};
}

std::optional<std::string> successful_screenshot_path(const nlohmann::json& reply) {
    const nlohmann::json* result = reply_member(reply, "result");
    if (!result) return std::nullopt;
    const nlohmann::json* success = reply_member(*result, "success");
    // Compared as JSON, so only the boolean true passes, not 1 or "true".
    if (!success || *success != true) return std::nullopt;
    const nlohmann::json* captured = reply_member(*result, "capturedBrowserScreenshot");
    const nlohmann::json* path = captured ? reply_member(*captured, "path") : nullptr;
    if (!path || !path->is_string() || path->get_ref<const std::string&>().empty()) return std::nullopt;
    return path->get<std::string>();
}

namespace {

std::expected<std::vector<std::uint8_t>, std::string> stored_screenshot_bytes(const std::filesystem::path& path) {
    const auto refused = [&](std::string_view why) {
        return std::unexpected(fmt::format("could not open {}: {}", path.string(), why));
    };
    // Only a screenshot this program stored: a regular file right in the
    // screenshots folder, opened without following links, of a bounded size.
    auto folder = user_browser::browser_cache_dir(user_browser::kScreenshotsFolder);
    if (!folder) return refused(folder.error().to_string());
    // A purely textual test that the file sits directly in the folder, so a subfolder is refused.
    // A path ending in a slash has the right parent but no file name, hence the second condition.
    if (path.lexically_normal().parent_path() != folder->lexically_normal() || !path.has_filename())
        return refused("not a screenshot Tovalo stored");
    std::error_code ec;
    // Resolves links in the way to the folder itself; after that only the bare file name is
    // appended for the open.
    const auto canonical_folder = std::filesystem::canonical(*folder, ec);
    if (ec) return refused(ec.message());
    // Without O_NONBLOCK, opening a named pipe would wait for a writer before the file type could
    // be checked.
    auto opened = platform::fs::open_beneath(canonical_folder, canonical_folder / path.filename(), O_RDONLY | O_NONBLOCK);
    if (!opened) return refused(opened.error().message());
    struct stat st {};
    // Asks the open descriptor, not the path, so type and size belong to the very file that is
    // read, even if the name is replaced meanwhile.
    if (::fstat(opened->get(), &st) != 0) return refused(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return refused("not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > kMaxScreenshotFileBytes) return refused("the file is too large");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t filled = 0;
    // A read may return fewer bytes than asked for, so reading goes on until the buffer is full or
    // the file ends.
    while (filled < bytes.size()) {
        const ssize_t n = ::read(opened->get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refused(std::strerror(errno));
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    // Cuts off the unfilled tail if the file became shorter after its size was taken.
    bytes.resize(filled);
    return bytes;
}

} // namespace

std::expected<std::string, std::string> screenshot_image_url(const std::filesystem::path& path) {
    auto stored = stored_screenshot_bytes(path);
    if (!stored) return std::unexpected(std::move(stored).error());
    const std::vector<std::uint8_t> bytes = std::move(*stored);
    // The content decides before the extension does, so a JPEG named ".png" is still decoded as a
    // JPEG.
    auto format = image::detect_format(bytes);
    if (!format) format = format_by_extension(path);
    if (!format) return std::unexpected(fmt::format("could not open {}: the image format is not recognised", path.string()));

    auto decoded = image::decode(*format, bytes, kMaxScreenshotDecodedBytes);
    if (!decoded) return std::unexpected(fmt::format("could not decode {}: {}", path.string(), decoded.error().detail()));
    image::Image picture = std::move(*decoded);
    const std::uint32_t longest = std::max(picture.width, picture.height);
    // Pictures are only ever shrunk. For 1280 × 8000 the scale is 0.2, which gives 256 × 1600.
    if (longest > kLongestSide) {
        const double scale = static_cast<double>(kLongestSide) / longest;
        const auto fit = [scale](std::uint32_t side) {
            // Keeps a very thin picture from losing a side: 4 × 20000 scales to 0.32 px, which
            // would round to 0.
            return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(side * scale)));
        };
        picture = image::resize(picture, std::min(kLongestSide, fit(picture.width)),
                                std::min(kLongestSide, fit(picture.height)), image::Filter::Triangle);
    }
    // Converting after the resize means fewer pixels to walk through.
    auto jpeg = image::encode_jpeg(to_rgb(std::move(picture)), kJpegQuality);
    if (!jpeg) return std::unexpected(fmt::format("could not encode the image: {}", jpeg.error().detail()));
    return "data:image/jpeg;base64," + platform::encoding::base64_encode(std::span<const std::uint8_t>(*jpeg));
}

} // namespace tovalo::services::agent_tools::html_document::worker
