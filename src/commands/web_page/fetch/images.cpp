/*
 * Turns an image response into a data URL. image_response checks the response and reads the body,
 * image_from_bytes checks the bytes and obtains the shared decode permit, and
 * prepare_web_page_image then runs on the blocking pool, choosing by format and size between the
 * original bytes and a still rendition. The permit travels into the blocking job and is released
 * there, so waiting images queue on it. Sizes are judged from the image header before any pixels
 * are decoded.
 */
#include "commands/web_page/fetch/images.hpp"

#include "commands/web_page/security/validation.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/net/http_client.hpp"

#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <limits>
#include <span>

namespace tovalo::commands::web_page::fetch {

namespace image = platform::image;
using platform::async::Task;

namespace {

// A view, not a copy: the string must stay alive and unmoved while anything reads through the
// span.
std::span<const std::uint8_t> as_span(const std::string& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

AppError decode_failure(const AppError& error) {
    return AppError::invalid_response(fmt::format("Failed to decode web preview image: {}", error.detail()));
}

// The match is exact, so a type carrying parameters or capitals finds no format. Callers pass the
// normalized type.
std::optional<image::ImageFormat> format_for(std::string_view content_type) {
    if (content_type == "image/png") return image::ImageFormat::Png;
    if (content_type == "image/jpeg") return image::ImageFormat::Jpeg;
    if (content_type == "image/gif") return image::ImageFormat::Gif;
    if (content_type == "image/webp") return image::ImageFormat::WebP;
    return std::nullopt;
}

// An extended WebP header (VP8X) announcing an animation.
bool webp_announces_animation(const std::string& bytes) {
    // The chunk name sits at bytes 12 to 15 and its size at 16 to 19, which puts the flags at byte
    // 20. Hence the minimum of 21 bytes, tested first so that neither read runs past the end.
    return bytes.size() >= 21 && bytes.compare(12, 4, "VP8X") == 0 && (static_cast<unsigned char>(bytes[20]) & 0x02) != 0;
}

// Rounds to the nearest pixel but never to zero, which a very thin image would otherwise reach: a
// 5000 by 1 image has scale 3.90625, and its short side of 0.256 becomes 1. The upper clamp keeps
// the cast back to 32 bits defined.
std::uint32_t scaled_side(std::uint32_t side, double scale) {
    const double v = std::round(static_cast<double>(side) / scale);
    if (v < 1.0) return 1;
    if (v > static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

// Converts between channel layouts, where 1 is grey, 2 grey with alpha, 3 RGB and 4 RGBA. The
// target must be 3 or 4, since three colour bytes are written for each pixel. A grey and alpha
// pixel (120, 200) becomes (120, 120, 120, 200) with four channels.
image::Image with_channels(const image::Image& source, std::uint8_t channels) {
    if (source.channels == channels) return source;
    image::Image out{source.width, source.height, channels, {}};
    const std::size_t pixels = std::size_t{source.width} * source.height;
    out.pixels.resize(pixels * channels);
    for (std::size_t i = 0; i < pixels; ++i) {
        const auto* s = &source.pixels[i * source.channels];
        auto* d = &out.pixels[i * channels];
        const bool grey = source.channels <= 2;
        const std::uint8_t r = s[0], g = grey ? s[0] : s[1], b = grey ? s[0] : s[2];
        // Alpha is the last byte of a two or four channel pixel; the other layouts have none and
        // count as opaque.
        const std::uint8_t a = source.channels == 2 ? s[1] : source.channels == 4 ? s[3] : 255;
        d[0] = r;
        d[1] = g;
        d[2] = b;
        if (channels == 4) d[3] = a;
    }
    return out;
}

PreparedWebPageImage pass_through(std::string bytes, std::string_view content_type) {
    return PreparedWebPageImage{std::move(bytes), std::string(content_type)};
}

// Decodes the first frame, then walks the later ones to learn whether the animation fits the
// budget. Within budget and box, the original bytes are returned and the animation survives;
// otherwise the first frame alone becomes a still rendition.
Result<PreparedWebPageImage> first_frame_or_pass_through(std::string bytes, std::string_view content_type,
                                                         image::ImageFormat format, std::uint64_t frame_size,
                                                         bool rendition_needed) {
    auto reader = image::open_animation(format, as_span(bytes));
    if (!reader) return Err(decode_failure(reader.error()));
    auto first = (*reader)->next_frame();
    if (!first) return Err(decode_failure(first.error()));
    // A reader answers in three ways: an error, an empty value at the end of the frames, or a
    // frame. Reaching the end at once means there is nothing to show.
    if (!*first) return Err(AppError::invalid_response("Image has no decodable frame."));
    // The first frame has to be taken before this call, because the budget counts it through
    // frame_size and reads on from the second. A later frame that fails to decode within the
    // budget refuses the whole image.
    const bool exceeds = TRY(animation_exceeds_web_page_image_budget(**reader, frame_size));
    if (exceeds || rendition_needed) return render_web_page_image(std::move(**first));
    // The reader was opened over a view of these bytes, so it is destroyed before the string is
    // moved away.
    reader->reset();
    return pass_through(std::move(bytes), content_type);
}

// The preparation on the blocking pool, holding the permit until it returns.
// A plain function builds the job so that its captures are owned once.
Task<Result<PreparedWebPageImage>> prepare_under_permit(platform::async::Permit permit, std::string bytes,
                                                       std::string content_type) {
    return platform::async::spawn_blocking(
        [permit = std::move(permit), bytes = std::move(bytes),
         content_type = std::move(content_type)]() mutable -> Result<PreparedWebPageImage> {
            // The result needs some value before the try block; both the normal path and the
            // handler replace it. The handler turns a decoder exception into an ordinary error for
            // the caller.
            Result<PreparedWebPageImage> prepared = Err(AppError::processing("Web image decoder failed: not run"));
            try {
                prepared = prepare_web_page_image(std::move(bytes), content_type);
            } catch (const std::exception& e) {
                prepared = Err(AppError::processing(fmt::format("Web image decoder failed: {}", e.what())));
            }
            // Released as soon as the decoding work is over, so the next image need not wait for
            // this one's base64 step.
            permit.release();
            return prepared;
        });
}

} // namespace

std::shared_ptr<platform::async::Semaphore> web_page_image_decode_permit() {
    // The static local is built once, even with concurrent first calls, and every caller shares
    // the same semaphore.
    static const auto semaphore = std::make_shared<platform::async::Semaphore>(1);
    return semaphore;
}

Task<Result<models::ChatWebPageImage>> image_response(WebPageResponse response, std::string url) {
    const long status = response.status();
    if (status < 200 || status > 299) {
        co_return Err(AppError::invalid_response(
            fmt::format("Image returned HTTP status {}", platform::net::status_text(status))));
    }
    // Looks at the declared length only. A missing or understated length is caught by the limited
    // read below.
    if (auto length = response.content_length(); length && *length > kImageBodyCap) {
        co_return Err(AppError::invalid_response(fmt::format("Image is too large to preview: {} bytes", *length)));
    }
    // The final address and the content type are read now because the response is moved into the
    // body read.
    std::string final_url = response.final_url();
    std::optional<std::string> content_type;
    if (auto header = response.visible_header("Content-Type")) {
        content_type = security::validation::normalized_web_page_image_content_type(*header);
    }
    if (!content_type) {
        co_return Err(AppError::invalid_response("Unsupported or missing web preview image content type."));
    }
    auto body = co_await response_body::read_response_bytes_limited(std::move(response), kImageBodyCap);
    if (!body) co_return Err(body.error());
    auto image = co_await image_from_bytes(std::move(url), std::move(final_url), std::move(*content_type),
                                           std::move(*body));
    co_return image;
}

Task<Result<models::ChatWebPageImage>> image_from_bytes(std::string url, std::string final_url,
                                                        std::string content_type, std::string bytes) {
    // Checked here too, since this function can be called directly with bytes that did not pass
    // through the limited read.
    if (bytes.size() > kImageBodyCap) co_return Err(AppError::invalid_response("Image is too large to preview."));
    auto matches = security::validation::validate_image_bytes_match_content_type(as_span(bytes), content_type);
    if (!matches) co_return Err(matches.error());
    const auto semaphore = web_page_image_decode_permit();
    // A free permit is taken without starting a timer; the timed wait is only for when another
    // image holds it.
    auto permit = semaphore->try_acquire();
    if (!permit) {
        auto waited = co_await platform::async::timeout(kDecodePermitWait, semaphore->acquire());
        if (!waited) {
            co_return Err(AppError::processing(fmt::format(
                "Web image decoder is busy: waited {} seconds for other images to be prepared.", kDecodePermitWait.count())));
        }
        permit = std::move(*waited);
    }
    // Covers a wait that ended in time but brought no permit, so the dereference below has a
    // value.
    if (!permit) co_return Err(AppError::processing("Web image decoder is unavailable."));
    auto prepared = co_await prepare_under_permit(std::move(*permit), std::move(bytes), std::move(content_type));
    if (!prepared) co_return Err(prepared.error());
    models::ChatWebPageImage answer;
    answer.url = std::move(url);
    answer.final_url = std::move(final_url);
    answer.content_type = prepared->media_type;
    answer.data_url = fmt::format("data:{};base64,{}", prepared->media_type, platform::encoding::base64_encode(prepared->bytes));
    co_return answer;
}

// Reads the header, refuses frames that would decode too large, then picks a path by format. A
// small PNG or JPEG passes through without its pixels being decoded, while a GIF or WebP may need
// its frames examined first.
Result<PreparedWebPageImage> prepare_web_page_image(std::string bytes, std::string_view content_type) {
    const auto format = format_for(content_type);
    if (!format) return Err(AppError::invalid_response("Unsupported web preview image format."));
    auto info = image::read_info(*format, as_span(bytes));
    if (!info) return Err(decode_failure(info.error()));
    // GIF frames are counted at four bytes per pixel. The width is widened first so that the
    // product is computed in 64 bits: 65535 by 65535 gives 17,179,344,900, which would not fit in
    // 32.
    const std::uint64_t frame_size = *format == image::ImageFormat::Gif
                                         ? std::uint64_t{info->width} * info->height * 4
                                         : info->decoded_bytes();
    // The cap itself is allowed: 4096 by 4096 at four bytes is exactly 67,108,864 and passes.
    if (frame_size > kDecodedFrameCap) {
        return Err(AppError::invalid_response(
            fmt::format("Image frame is too large to preview after decoding: {} bytes", frame_size)));
    }
    const bool rendition_needed = info->width > kRenditionBox || info->height > kRenditionBox;
    switch (*format) {
    case image::ImageFormat::Gif:
        return prepare_animated_web_page_image(std::move(bytes), content_type, frame_size, rendition_needed);
    case image::ImageFormat::WebP:
        return prepare_webp_image(std::move(bytes), content_type, frame_size, rendition_needed);
    default:
        if (rendition_needed) return decode_and_render_web_page_image(std::move(bytes), *format);
        return pass_through(std::move(bytes), content_type);
    }
}

// The rendition is encoded from pixels alone, so the orientation stored in the file is read
// separately and applied to them. Without that, a photo stored sideways would come out sideways.
// It happens before scaling, so the box is measured on the upright image.
Result<PreparedWebPageImage> decode_and_render_web_page_image(std::string bytes, image::ImageFormat format) {
    auto orientation = image::read_orientation(format, as_span(bytes));
    if (!orientation) return Err(decode_failure(orientation.error()));
    auto decoded = image::decode(format, as_span(bytes), kDecodedFrameCap);
    if (!decoded) return Err(decode_failure(decoded.error()));
    return render_web_page_image(image::apply_orientation(std::move(*decoded), *orientation));
}

Result<PreparedWebPageImage> prepare_animated_web_page_image(std::string bytes, std::string_view content_type,
                                                             std::uint64_t frame_size, bool rendition_needed) {
    return first_frame_or_pass_through(std::move(bytes), content_type, image::ImageFormat::Gif, frame_size,
                                       rendition_needed);
}

Result<PreparedWebPageImage> prepare_webp_image(std::string bytes, std::string_view content_type,
                                                std::uint64_t frame_size, bool rendition_needed) {
    // Only a small still image takes this short path. A still image larger than the box goes on to
    // the frame path, where its first frame becomes the rendition.
    if (!webp_announces_animation(bytes) && !rendition_needed) {
        // Opening proves the header is readable before the bytes are embedded.
        auto reader = image::open_animation(image::ImageFormat::WebP, as_span(bytes));
        if (!reader) return Err(decode_failure(reader.error()));
        reader->reset();
        return pass_through(std::move(bytes), content_type);
    }
    return first_frame_or_pass_through(std::move(bytes), content_type, image::ImageFormat::WebP, frame_size,
                                       rendition_needed);
}

// Scales an image down to fit the box, never up, and encodes it as PNG when it has an alpha
// channel, which JPEG cannot hold, or as JPEG otherwise.
Result<PreparedWebPageImage> render_web_page_image(image::Image decoded) {
    std::uint32_t width = decoded.width, height = decoded.height;
    if (width > kRenditionBox || height > kRenditionBox) {
        // The larger ratio is used for both sides, which keeps the proportions and makes both fit.
        // For 4000 by 3000 the ratios are 3.125 and 2.34, so the result is 1280 by 960.
        const double scale = std::max(static_cast<double>(width) / kRenditionBox, static_cast<double>(height) / kRenditionBox);
        width = scaled_side(decoded.width, scale);
        height = scaled_side(decoded.height, scale);
    }
    const bool has_alpha = decoded.channels == 2 || decoded.channels == 4;
    const auto resized = image::resize(decoded, width, height, image::Filter::Triangle);
    decoded.pixels = {};
    Result<std::vector<std::uint8_t>> encoded = has_alpha ? image::encode_png(with_channels(resized, 4))
                                                          : image::encode_jpeg(with_channels(resized, 3), kJpegQuality);
    if (!encoded) return Err(decode_failure(encoded.error()));
    // This limits the encoded bytes; base64 later adds about a third, so a rendition at the cap
    // becomes 11,184,812 characters.
    if (encoded->size() > kRenditionOutputCap) return Err(AppError::invalid_response("Image rendition is too large to preview."));
    return PreparedWebPageImage{std::string(encoded->begin(), encoded->end()), has_alpha ? "image/png" : "image/jpeg"};
}

// Returns true as soon as either limit is passed, so a long animation is not decoded to its end.
// With frames of 2,000,000 bytes the total starts at 2,000,000 and first exceeds 67,108,864 at the
// 34th frame, with 68,000,000.
Result<bool> animation_exceeds_web_page_image_budget(image::AnimationReader& frames, std::uint64_t frame_size) {
    std::uint64_t total = frame_size;
    int remaining = kAnimationFrameBudget;
    while (true) {
        auto frame = frames.next_frame();
        if (!frame) return Err(decode_failure(frame.error()));
        if (!*frame) return false;
        frame->reset();
        // Saturates instead of wrapping, since a wrapped total would look small and slip under the
        // cap.
        total = total > std::numeric_limits<std::uint64_t>::max() - frame_size ? std::numeric_limits<std::uint64_t>::max()
                                                                               : total + frame_size;
        if (total > kDecodedFrameCap) return true;
        // Counts the frames after the first, so an animation of 255 frames still fits and the
        // 256th exceeds the budget.
        if (--remaining == 0) return true;
    }
}

} // namespace tovalo::commands::web_page::fetch
