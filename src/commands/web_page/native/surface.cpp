/*
 * Builds a child web view whose handlers keep it to addresses that pass the web address check and
 * write its progress into a shared PageMetadata. create parses the address, makes the handlers and
 * passes them to the shell; from then on they write the metadata under its mutex. A new-window
 * request opens nothing here: it goes through a spawned task to the UI thread and on to
 * registry::navigate, which looks the preview up by its label.
 */
#include "commands/web_page/native/surface.hpp"

#include "commands/web_page/native/registry.hpp"
#include "commands/web_page/security/validation.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/main_thread.hpp"
#include "platform/text/utf8.hpp"
#include "platform/url/whatwg_url.hpp"

#include <fmt/format.h>

#include <functional>
#include <utility>

namespace tovalo::commands::web_page::native::surface {

namespace {

using platform::shell::ChildViewHandlers;

Result<std::string> parsed_url(std::string_view text) {
    auto url = platform::url::parse(text);
    if (!url) return Err(AppError::shell_error(fmt::format("invalid URL: {}", text)));
    return url->href();
}

// The hand-off of a new-window request: a task so that the handler returns at
// once, then the UI thread, where the registry lives. A preview closed in the
// meantime is not found; failures are of no interest to anyone.
std::function<Result<void>()> navigation_call(std::string label, std::string url) {
    // The closure owns label and address, because it runs after the handler has returned, when the
    // handler's string view may no longer be valid.
    return [label = std::move(label), url = std::move(url)]() -> Result<void> {
        registry::navigate(label, url);
        return {};
    };
}

// The call is taken by value so that the coroutine frame keeps it alive until the UI thread has
// run it.
platform::async::Task<void> navigate_later(std::function<Result<void>()> call) {
    auto done = co_await platform::shell::on_main_thread(std::move(call));
    (void)done;
}

} // namespace

std::shared_ptr<PageMetadata> PageMetadata::opened(std::chrono::steady_clock::time_point now) {
    // Nobody else holds the new object yet, so its fields are set without the mutex.
    auto metadata = std::make_shared<PageMetadata>();
    metadata->load_started = now;
    metadata->loading = true;
    return metadata;
}

Result<void> PreviewView::load_url(std::string_view url) {
    auto href = TRY(parsed_url(url));
    return view_->load_url(href);
}

std::string first_chars(std::string_view text, std::size_t max_chars) {
    std::string out;
    std::size_t offset = 0;
    for (std::size_t count = 0; offset < text.size() && count < max_chars; ++count) {
        std::size_t length = 0;
        auto c = platform::text::decode_utf8(text, offset, length);
        platform::text::append_utf8(out, c.value_or(U'\uFFFD'));
        // A decoder length of zero still advances one byte, so bad input cannot stall the loop:
        // "a", 0xFF, "b" with a limit of 2 gives "a" and U+FFFD.
        offset += length == 0 ? 1 : length;
    }
    return out;
}

ChildViewHandlers preview_handlers(std::shared_ptr<PageMetadata> metadata, std::string label) {
    ChildViewHandlers handlers;
    handlers.allow_navigation = [metadata](std::string_view uri) {
        auto checked = security::validation::validate_web_page_url(uri);
        if (checked) return true;
        // Only a refusal writes here; an allowed navigation leaves the metadata to load_started.
        std::lock_guard lock(metadata->mutex);
        metadata->error = checked.error().to_string();
        metadata->loading = false;
        return false;
    };
    handlers.new_window_requested = [label = std::move(label)](std::string_view uri) {
        if (!security::validation::validate_web_page_url(uri)) return;
        platform::async::spawn(navigate_later(navigation_call(label, std::string(uri))));
    };
    handlers.title_changed = [metadata](std::string_view title) {
        // The title is cut before the lock is taken, which keeps the locked part short.
        auto cut = first_chars(title, kMaxTitleChars);
        std::lock_guard lock(metadata->mutex);
        metadata->title = std::move(cut);
    };
    handlers.load_started = [metadata] {
        std::lock_guard lock(metadata->mutex);
        metadata->loading = true;
        metadata->load_started = std::chrono::steady_clock::now();
        // A new load drops the message and download address of the one before. load_finished
        // leaves both alone, so a refusal can still be read after loading ends.
        metadata->error.reset();
        metadata->download_url.reset();
    };
    handlers.load_finished = [metadata] {
        std::lock_guard lock(metadata->mutex);
        metadata->loading = false;
        metadata->load_started.reset();
    };
    handlers.download_requested = [metadata](std::string_view uri) {
        std::lock_guard lock(metadata->mutex);
        metadata->loading = false;
        metadata->download_url = std::string(uri);
        metadata->error = std::string(kDownloadRefused);
    };
    return handlers;
}

Result<PreviewView> create(platform::shell::Shell& shell, std::string_view owner_label, std::string label,
                           std::string_view url, const models::PreviewBounds& bounds,
                           std::shared_ptr<PageMetadata> metadata) {
    // Parsing comes first, so an unparsable address returns before a view is made.
    auto href = TRY(parsed_url(url));
    auto handlers = preview_handlers(std::move(metadata), label);
    platform::shell::ChildViewBounds at{bounds.x, bounds.y, bounds.width, bounds.height};
    auto view = TRY(shell.create_child_view(owner_label, label, href, at, std::move(handlers)));
    return PreviewView(std::move(view));
}

} // namespace tovalo::commands::web_page::native::surface
