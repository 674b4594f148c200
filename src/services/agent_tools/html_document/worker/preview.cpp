/*
 * Serves the worker's current draft over HTTP on a loopback port, under a path that is a random
 * token. The request handler and the DocumentPreview share one locked content slot: set_html()
 * swaps in a new string, and the next request renders it with the current theme. Draft numbers
 * appear only in the URL, where shows_draft() uses them to tell which draft a browser address
 * refers to.
 */
#include "services/agent_tools/html_document/worker/preview.hpp"

#include "commands/filesystem/html_preview/theme.hpp"
#include "platform/log/log.hpp"
#include "platform/net/loopback_server.hpp"
#include "platform/url/whatwg_url.hpp"
#include "services/agent_tools/html_document/document/content_checks.hpp"
#include "utils/ids/uuid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace tovalo::services::agent_tools::html_document::worker {

namespace {

constexpr std::string_view kPreviewLogTarget = "app::services::agent_tools::html_document::worker::preview";

namespace theme = commands::filesystem::html_preview::theme;
using platform::net::LoopbackReply;

// The simple form of a v4 UUID: 32 lower-case hexadecimal digits.
std::string new_token() {
    std::string token = utils::ids::new_v4_uuid();
    std::erase(token, '-');
    return token;
}

// Answers 404 for any other path segment and also before the first draft is set, and 503 when the
// content lock cannot be taken. Only the shared pointer is copied under the lock; theming runs
// after its release, so a slow render does not hold up set_html().
LoopbackReply serve_preview(const std::string& token, PreviewContent& content, std::string_view segment) {
    if (segment != token) return LoopbackReply::empty(404);
    std::shared_ptr<const std::string> html;
    {
        auto guard = content.lock();
        if (!guard) return LoopbackReply::empty(503);
        html = **guard;
    }
    if (!html) return LoopbackReply::empty(404);
    // Without a published theme a null pointer is passed on, and the page is still served.
    const auto published = theme::published_theme();
    return LoopbackReply{200,
                         {{"Content-Type", "text/html; charset=utf-8"},
                          {"Content-Security-Policy", std::string(document::kContentPolicy)},
                          {"Cache-Control", "no-store"}},
                         theme::with_theme(*html, published ? &*published : nullptr, true)};
}

// Parsing and writing the address back also gives equal URLs one spelling, so the results can be
// compared as strings. An address that does not parse gives nullopt.
std::optional<std::string> without_fragment(std::string_view address) {
    auto parsed = platform::url::parse(address);
    if (!parsed) return std::nullopt;
    parsed->fragment.reset();
    return parsed->href();
}

} // namespace

DocumentPreview::DocumentPreview(std::shared_ptr<PreviewContent> content,
                                 std::unique_ptr<platform::net::LoopbackServer> server, std::string url)
    : content_(std::move(content)), server_(std::move(server)), url_(std::move(url)) {}

DocumentPreview::~DocumentPreview() = default;

// Port 0 lets the system pick a free port, so the URL can be built only after the server has
// started and reports its address. The handler holds its own copy of the token and a share of the
// content.
std::expected<std::unique_ptr<DocumentPreview>, PreviewStartError> DocumentPreview::start() {
    auto content = std::make_shared<PreviewContent>();
    std::string token = new_token();
    platform::net::LoopbackServer::Options options;
    options.on_error = [](std::string_view error) {
        LOG_DEBUG(kPreviewLogTarget, "Document preview stopped with an error error={}", error);
    };
    auto server = platform::net::LoopbackServer::start(
        "127.0.0.1:0",
        [token, content](std::string_view segment) { return serve_preview(token, *content, segment); },
        std::move(options));
    if (!server) {
        const auto step = server.error().step == platform::net::LoopbackStartStep::Address
                              ? PreviewStartError::Step::Address
                              : PreviewStartError::Step::Bind;
        return std::unexpected(PreviewStartError{step, std::move(server.error().message)});
    }
    std::string url = fmt::format("http://{}/{}", (*server)->address(), token);
    return std::unique_ptr<DocumentPreview>(new DocumentPreview(std::move(content), std::move(*server), std::move(url)));
}

std::string DocumentPreview::draft_url(std::uint64_t draft) const { return fmt::format("{}?draft={}", url_, draft); }

// Replaces the pointer and leaves the old string untouched, so a request already rendering the
// previous draft finishes with that text.
std::expected<void, std::string> DocumentPreview::set_html(std::string html) {
    auto guard = content_->lock();
    if (!guard) return std::unexpected(std::string(kPreviewStateUnavailable));
    **guard = std::make_shared<const std::string>(std::move(html));
    return {};
}

// Draft 2 at "...?draft=2#intro" still counts as shown, since fragments are dropped on both sides,
// but "?draft=1" does not. A missing or unparsable address counts as not shown.
bool DocumentPreview::shows_draft(const std::optional<std::string>& address, std::uint64_t draft) const {
    if (!address) return false;
    const auto shown = without_fragment(*address);
    if (!shown) return false;
    const auto expected = without_fragment(draft_url(draft));
    return expected && *shown == *expected;
}

#ifdef TOVALO_TEST_SEAMS
// Throws while the guard is held, so the guard is destroyed during stack unwinding; the exception
// is caught here and does not reach the test.
void DocumentPreview::break_content_lock_for_tests() {
    try {
        auto guard = content_->lock();
        throw std::runtime_error("a holder failed midway");
    } catch (const std::runtime_error&) {
    }
}
#endif

} // namespace tovalo::services::agent_tools::html_document::worker
