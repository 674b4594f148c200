// The records of the native web preview: the request the interface sends,
// the bounds of a preview inside its owner window, the state it is told, and
// the label a preview's child view carries.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tovalo::commands::web_page::native::models {

inline constexpr std::string_view kLabelPrefix = "web-preview-";

// Logical (device-independent) units of the owner window's content.
struct PreviewBounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    // Each value finite, not negative and at most 32768; width and height at
    // least 1. Otherwise INVALID_ARGUMENT "Invalid web preview bounds.".
    Result<void> validate() const;
};

enum class PreviewAction { Open, Resize, State, Back, Forward, Reload, Close };

struct WebPreviewRequest {
    PreviewAction action = PreviewAction::State;
    std::string preview_id;
    std::string url;                      // "open" only
    std::optional<PreviewBounds> bounds;  // "open" and "resize"
};

// The "request" argument: tagged by "action"; every key the action does not
// carry is refused.
Result<WebPreviewRequest> read_web_preview_request(const nlohmann::json& value);
Result<PreviewBounds> read_preview_bounds(const nlohmann::json& value);

struct WebPreviewState {
    std::string url;
    std::string title;
    bool is_loading = false;
    bool can_go_back = false;
    bool can_go_forward = false;
    std::optional<std::string> error;
    std::optional<std::string> download_url;
};

// Keys in order: "url", "title", "isLoading", "canGoBack", "canGoForward",
// "error", "downloadUrl" (the last two null when absent).
nlohmann::ordered_json to_ordered_json(const WebPreviewState& state);

// "web-preview-" and the id as a canonical lower-case hyphenated UUID; any
// form the UUID reader takes names the same preview. INVALID_ARGUMENT
// "Invalid web preview identity." otherwise.
Result<std::string> preview_label(std::string_view preview_id);

} // namespace tovalo::commands::web_page::native::models
