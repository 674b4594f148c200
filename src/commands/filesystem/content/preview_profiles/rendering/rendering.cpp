/*
 * Turns an image file into a PNG or JPEG whose edges fit a bound. The coroutine entry points go
 * through render_preview and render_on_pool to a pool thread, where render reads, checks, decodes,
 * turns, resizes and encodes, and write_rendition then stores the result; render_png and
 * render_jpeg run the same render in the caller's thread and return the bytes. A Codec chosen at
 * the entry point steers both ends of render. Errors travel up as a variant, and render_preview
 * turns them into one AppError.
 */
#include "commands/filesystem/content/preview_profiles/rendering/rendering.hpp"

#include "commands/filesystem/content/preview_profiles/blocking_worker.hpp"
#include "commands/filesystem/content/preview_profiles/profiles.hpp"
#include "platform/image/image.hpp"
#include "platform/process/child.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace tovalo::commands::filesystem::content::preview_profiles::rendering {
namespace {

namespace image = platform::image;

using FileDescriptor = platform::process::UniqueFd;

// O_CLOEXEC keeps the descriptor out of programs the process starts meanwhile. The returned owner
// is built in place from the raw number.
std::expected<FileDescriptor, std::string> open_for_reading(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    return std::expected<FileDescriptor, std::string>(std::in_place, fd);
}

// Read through an 8 KiB buffer to the end, or until past kMaxSourceBytes.
std::expected<std::vector<std::uint8_t>, std::string> read_to_end(const FileDescriptor& file) {
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[8192];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A signal that interrupts the read before any data arrived is no error; the same read
            // is tried again.
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        if (n == 0) return bytes;
        // Tested before the chunk is added, so the vector never holds more than the limit. A file
        // of exactly kMaxSourceBytes passes; one byte more is an error. Counting what was read,
        // not a size asked for beforehand, also covers a file that grows meanwhile.
        if (bytes.size() + static_cast<std::size_t>(n) > kMaxSourceBytes)
            return std::unexpected(fmt::format("the file is larger than the {} MiB preview limit", kMaxSourceBytes / 1'048'576));
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
}

// `guess_format` also picks the encoder: true writes PNG from whatever format the content shows,
// false takes the source to be JPEG and writes JPEG.
struct Codec {
    std::string_view label;          // "PNG" or "JPEG" in the texts
    bool guess_format;               // by content, or JPEG only
};

// The steps depend on their order: profile, orientation and decoded size are taken from the
// compressed bytes before pixels are decoded, and those bytes are released once the pixels exist.
// Each failure ends the work with its own text.
std::expected<std::vector<std::uint8_t>, PreviewRenditionError> render(const std::filesystem::path& source,
                                                                       std::uint16_t bound, Codec codec) {
    using Failure = std::unexpected<PreviewRenditionError>;
    auto failed = [](AppError error) { return Failure(PreviewRenditionError(std::move(error))); };
    auto file = open_for_reading(source);
    if (!file)
        return failed(AppError::file_system_error(
            fmt::format("Failed to open {} source {}: {}", codec.label, source.string(), file.error())));
    // The result is tested in the branches below, since the error text for a failed read depends
    // on the codec.
    auto bytes = read_to_end(*file);
    image::ImageFormat format = image::ImageFormat::Jpeg;
    if (codec.guess_format) {
        if (!bytes) return failed(AppError::processing(fmt::format("Failed to identify raster image: {}", bytes.error())));
        const auto guessed = image::detect_format(*bytes);
        if (!guessed)
            return failed(AppError::processing("Failed to decode raster image: the image format could not be determined"));
        format = *guessed;
    } else if (!bytes) {
        return failed(AppError::processing(fmt::format("Failed to decode JPEG: {}", bytes.error())));
    }
    const auto info = image::read_info(format, *bytes);
    if (!info) {
        const auto text = codec.guess_format ? "Failed to decode raster image: {}" : "Failed to decode JPEG: {}";
        return failed(AppError::processing(fmt::format(fmt::runtime(text), info.error().detail())));
    }
    auto icc = image::read_icc_profile(format, *bytes);
    if (!icc)
        return failed(AppError::processing(
            fmt::format("Failed to read {} ICC profile: {}", codec.label, icc.error().detail())));
    const auto orientation = image::read_orientation(format, *bytes);
    if (!orientation)
        return failed(AppError::processing(
            fmt::format("Failed to read {} orientation: {}", codec.label, orientation.error().detail())));
    // Kept as its own error type because it carries the size for render_preview's message. The
    // limit itself still passes: at four bytes a pixel, 8192x6144 comes to exactly 201,326,592
    // bytes. The decoder below is handed the same limit.
    if (info->decoded_bytes() > kMaxDecodedPixelBytes) return Failure(DecodedPixelsTooLarge{info->decoded_bytes()});
    auto decoded = image::decode(format, *bytes, kMaxDecodedPixelBytes);
    if (!decoded)
        return failed(AppError::processing(
            fmt::format("Failed to load {} pixels: {}", codec.label, decoded.error().detail())));
    // clear() alone would keep the capacity; with shrink_to_fit the compressed source, up to 64
    // MiB, can be given back before resizing needs its own buffers. Nothing below may read
    // `bytes`.
    bytes->clear();
    bytes->shrink_to_fit();
    auto upright = image::apply_orientation(std::move(*decoded), *orientation);
    // Measured after turning, because a quarter turn swaps the edges: 4000x3000 stored sideways
    // becomes 3000x4000 and, with bound 1280, 960x1280. Sizes taken before the turn would distort
    // it.
    const auto [width, height] = bounded_dimensions(upright.width, upright.height, bound);
    auto resized = image::resize(upright, width, height, image::Filter::Lanczos3);
    std::span<const std::uint8_t> kept;
    // An unsuitable profile is left out and the rendition is encoded without one. `kept` only
    // views `icc`, which therefore has to live until the encoding is done.
    if (image::icc_profile_suits(*icc, resized.channels)) kept = *icc;
    auto encoded = codec.guess_format ? image::encode_png(resized, kept) : image::encode_jpeg(resized, 90, kept);
    if (!encoded)
        return failed(AppError::processing(
            fmt::format("Failed to encode {} rendition: {}", codec.label, encoded.error().detail())));
    return std::move(*encoded);
}

// Creates the destination or empties an existing one, then writes all bytes. After a failure the
// file may hold part of them; it is not removed here.
Result<void> write_rendition(const std::filesystem::path& destination, const std::vector<std::uint8_t>& bytes,
                             std::string_view label) {
    // Takes the error number as an argument, so errno is read before formatting or closing the
    // file can change it.
    auto failed = [&](int err) {
        return Err(AppError::file_system_error(
            fmt::format("Failed to write {} rendition {}: {}", label, destination.string(), std::strerror(err))));
    };
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return failed(errno);
    FileDescriptor file(fd);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(errno);
        }
        // write may accept fewer bytes than offered, so the loop goes on from where it stopped.
        // With no bytes the loop is skipped and the file stays empty.
        written += static_cast<std::size_t>(n);
    }
    return {};
}

// Plain function: a lambda written inside a coroutine body frees its captures twice under g++ 12.
platform::async::Task<std::expected<std::expected<void, PreviewRenditionError>, std::string>> render_on_pool(
    std::filesystem::path source, std::filesystem::path destination, std::uint16_t bound, Codec codec) {
    // The paths are moved into the lambda, which keeps them alive on the pool thread. The
    // destination is not opened until render has succeeded, so a source that cannot be rendered
    // leaves it untouched.
    return run_blocking_worker([source = std::move(source), destination = std::move(destination), bound, codec] {
        auto rendition = render(source, bound, codec);
        if (!rendition) return std::expected<void, PreviewRenditionError>(std::unexpected(std::move(rendition).error()));
        auto written = write_rendition(destination, *rendition, codec.label);
        if (!written) return std::expected<void, PreviewRenditionError>(std::unexpected(std::move(written).error()));
        return std::expected<void, PreviewRenditionError>();
    });
}

platform::async::Task<Result<void>> render_preview(std::filesystem::path source, std::filesystem::path destination,
                                                   std::uint16_t bound, Codec codec) {
    auto outcome = co_await render_on_pool(std::move(source), std::move(destination), bound, codec);
    if (!outcome)
        co_return Err(AppError::processing(fmt::format("{} preview worker failed: {}", codec.label, outcome.error())));
    // `outcome` itself only says that the worker ran to its end; the value inside says whether the
    // rendition was made and written.
    if (*outcome) co_return Result<void>{};
    auto& error = outcome->error();
    // Both sizes are shown in whole MiB, rounded down: 209,715,200 bytes read as 200 MiB against
    // the limit of 192.
    if (auto* too_large = std::get_if<DecodedPixelsTooLarge>(&error))
        co_return Err(AppError::processing(fmt::format("Preview image needs {} MiB of decoded pixels, above the {} MiB limit",
                                                       too_large->bytes / 1'048'576, kMaxDecodedPixelBytes / 1'048'576)));
    // With the size error handled above, AppError is the one alternative left, so std::get finds
    // it.
    co_return Err(std::get<AppError>(std::move(error)));
}

} // namespace

// Shares the size limit with the renditions, so classify_animation gets an error for an oversized
// snapshot too.
std::expected<std::vector<std::uint8_t>, std::string> read_source_bytes(const std::filesystem::path& path) {
    auto file = open_for_reading(path);
    if (!file) return std::unexpected(file.error());
    return read_to_end(*file);
}

std::expected<std::vector<std::uint8_t>, PreviewRenditionError> render_png(const std::filesystem::path& source,
                                                                           std::uint16_t bound) {
    return render(source, bound, Codec{"PNG", true});
}

std::expected<std::vector<std::uint8_t>, PreviewRenditionError> render_jpeg(const std::filesystem::path& source,
                                                                            std::uint16_t bound) {
    return render(source, bound, Codec{"JPEG", false});
}

platform::async::Task<Result<void>> render_png_preview(std::filesystem::path source, std::filesystem::path destination,
                                                       std::uint16_t bound) {
    // `true` lets the content decide the source format, so sources other than PNG can be rendered
    // here as well.
    auto done = co_await render_preview(std::move(source), std::move(destination), bound, Codec{"PNG", true});
    co_return done;
}

platform::async::Task<Result<void>> render_jpeg_preview(std::filesystem::path source, std::filesystem::path destination,
                                                        std::uint16_t bound) {
    auto done = co_await render_preview(std::move(source), std::move(destination), bound, Codec{"JPEG", false});
    co_return done;
}

} // namespace tovalo::commands::filesystem::content::preview_profiles::rendering
