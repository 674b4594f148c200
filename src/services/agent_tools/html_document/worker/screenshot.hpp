// What the document worker's browser checks take from a browser reply: the
// widths measured with a screenshot, the stored screenshot's path, and the
// image itself as the worker is shown it (at most 1600 px on its long side,
// JPEG).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tovalo::services::agent_tools::html_document::worker {

// The window (layout viewport) width and the page's full width, in CSS pixels.
struct PageWidths {
    std::uint64_t window = 0; // more than 0
    std::uint64_t content = 0;

    // Wider than the window by more than one pixel: one pixel is rounding.
    bool scrolls_sideways() const { return content >= window && content - window >= 2; }
    // The host's layout note when the page scrolls sideways, else none.
    std::optional<std::string> overflow_message() const;

    // From "result" → "pageMetrics": "layoutViewport" → "width" (an unsigned
    // integer other than 0) and "contentSize" → "width" (an unsigned integer).
    static std::optional<PageWidths> from_browser_result(const nlohmann::json& reply);

    bool operator==(const PageWidths&) const = default;
};

// The stored screenshot of a successful reply: "result" → "success" true and
// "capturedBrowserScreenshot" → "path" a non-empty string.
std::optional<std::string> successful_screenshot_path(const nlohmann::json& reply);

// The screenshot file fitted within 1600 × 1600, as RGB, as
// "data:image/jpeg;base64,…" at quality 85. Only a screenshot the browser
// tool stored is read: a regular file of at most 64 MiB right in its
// screenshots folder, opened without following links. Blocking.
std::expected<std::string, std::string> screenshot_image_url(const std::filesystem::path& path);

} // namespace tovalo::services::agent_tools::html_document::worker
