// The live web preview: a child view of the shell over part of the window that
// asked for it, turned into a plain viewer. It may only go to addresses that
// pass the web address checks, never opens other windows and never downloads;
// what the page is doing is recorded in its page metadata.
#pragma once

#include "commands/web_page/native/models.hpp"
#include "error/app_error.hpp"
#include "platform/shell/shell.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::commands::web_page::native::surface {

inline constexpr std::size_t kMaxTitleChars = 512;
inline constexpr std::string_view kDownloadRefused = "Open this page in your browser to download the file.";

// The page state of one preview, shared by its registry entry and the view's
// handlers; read and written under `mutex` only.
struct PageMetadata {
    std::mutex mutex;
    std::string title;
    std::optional<std::string> error;
    std::optional<std::string> download_url;
    std::optional<std::chrono::steady_clock::time_point> load_started;
    bool loading = true;

    // A newly opened preview: loading since `now`.
    static std::shared_ptr<PageMetadata> opened(std::chrono::steady_clock::time_point now);
};

// One created child view; dropping it removes the view.
class PreviewView {
public:
    explicit PreviewView(std::unique_ptr<platform::shell::ChildView> view) : view_(std::move(view)) {}
    Result<void> load_url(std::string_view url);
    platform::shell::ChildView& native() const { return *view_; }

private:
    std::unique_ptr<platform::shell::ChildView> view_;
};

// The first `max_chars` Unicode scalar values of `text` (bad bytes become U+FFFD).
std::string first_chars(std::string_view text, std::size_t max_chars);

// The five handlers over `metadata`; a new-window request for a passing
// address is handed, on the UI thread, to the registry's navigate for `label`.
platform::shell::ChildViewHandlers preview_handlers(std::shared_ptr<PageMetadata> metadata, std::string label);

// On the UI thread: the child view `label` over the window `owner_label`,
// loading `url` at `bounds` (already validated).
Result<PreviewView> create(platform::shell::Shell& shell, std::string_view owner_label, std::string label,
                           std::string_view url, const models::PreviewBounds& bounds,
                           std::shared_ptr<PageMetadata> metadata);

} // namespace tovalo::commands::web_page::native::surface
