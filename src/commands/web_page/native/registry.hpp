// The open web previews and the per-action work on them. Every operation here
// runs on the UI thread (in tests without one, on the calling task's worker);
// the registry still keeps a lock of its own, so that no two callers can ever
// see it half changed.
#pragma once

#include "commands/web_page/native/models.hpp"
#include "commands/web_page/native/surface.hpp"
#include "error/app_error.hpp"
#include "platform/shell/shell.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovalo::commands::web_page::native {

inline constexpr std::chrono::seconds kLoadLimit{45};
inline constexpr std::string_view kLoadTimedOut = "The page did not finish loading. Retry or open it in your browser.";

enum class HistoryStep { None, Back, Forward };

// A shell failure as the shell-error kind of AppError, its text kept.
AppError native_error(const AppError& error);

// (canGoBack, canGoForward) before the step: entries whose address starts
// with "data:" never count; without a current entry both are false.
Result<std::pair<bool, bool>> history(platform::shell::ChildView& view, HistoryStep step);

// The state of one preview at `now`.
Result<models::WebPreviewState> snapshot(platform::shell::ChildView& view, surface::PageMetadata& metadata,
                                         std::chrono::steady_clock::time_point now);

// One request of the window `owner_label`, for the preview `label`: the state
// for "state", nothing for the other actions.
Result<std::optional<models::WebPreviewState>> execute(platform::shell::Shell& shell, std::string_view owner_label,
                                                       const std::string& label, models::WebPreviewRequest request);

namespace registry {

bool contains(std::string_view label);
// The new-window hand-off: loads `url` in the preview `label` when it is still
// open; a closed preview or a failed navigation is ignored.
void navigate(std::string_view label, std::string_view url);

} // namespace registry

} // namespace tovalo::commands::web_page::native
