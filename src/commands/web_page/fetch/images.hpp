// Link images as data URLs: the response is checked (status, declared length,
// type, signature), at most 5 MiB is read, and the bytes are prepared one
// image at a time in the whole program, off the async workers. Small images
// and small animations pass through unchanged; larger ones become a still
// rendition that fits 1280 by 1280.
#pragma once

#include "commands/web_page/fetch/fetch.hpp"
#include "commands/web_page/models.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "platform/image/image.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tovalo::platform::async {
class Semaphore;
}

namespace tovalo::commands::web_page::fetch {

inline constexpr std::uint64_t kImageBodyCap = 5'242'880;
inline constexpr std::uint64_t kDecodedFrameCap = 67'108'864;
inline constexpr int kAnimationFrameBudget = 255;
inline constexpr std::uint32_t kRenditionBox = 1280;
inline constexpr std::uint64_t kRenditionOutputCap = 8'388'608;
inline constexpr int kJpegQuality = 85;
// How long one image waits for the permit while others are prepared.
inline constexpr std::chrono::seconds kDecodePermitWait{10};

struct PreparedWebPageImage {
    std::string bytes;
    std::string media_type;
};

// One permit: whoever prepares a fetched image holds it. Created on first use.
// An image that cannot take it within kDecodePermitWait is refused.
std::shared_ptr<platform::async::Semaphore> web_page_image_decode_permit();

platform::async::Task<Result<models::ChatWebPageImage>> image_response(WebPageResponse response, std::string url);
// `content_type` is one of the four accepted image types.
platform::async::Task<Result<models::ChatWebPageImage>> image_from_bytes(std::string url, std::string final_url,
                                                                        std::string content_type, std::string bytes);

// Blocking; run under the permit.
Result<PreparedWebPageImage> prepare_web_page_image(std::string bytes, std::string_view content_type);
Result<PreparedWebPageImage> decode_and_render_web_page_image(std::string bytes, platform::image::ImageFormat format);
Result<PreparedWebPageImage> prepare_animated_web_page_image(std::string bytes, std::string_view content_type,
                                                             std::uint64_t frame_size, bool rendition_needed);
Result<PreparedWebPageImage> prepare_webp_image(std::string bytes, std::string_view content_type,
                                                std::uint64_t frame_size, bool rendition_needed);
Result<PreparedWebPageImage> render_web_page_image(platform::image::Image image);
// Reads the frames after the first (already taken), dropping each at once.
Result<bool> animation_exceeds_web_page_image_budget(platform::image::AnimationReader& frames,
                                                     std::uint64_t frame_size);

} // namespace tovalo::commands::web_page::fetch
