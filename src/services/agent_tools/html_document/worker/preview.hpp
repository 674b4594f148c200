// The loopback preview of one document job: a private address (a random
// token as its only path) that serves the newest draft with the published
// theme and the document's content policy, so that the worker's browser sees
// the draft exactly as a reader would. Dropping the preview stops its server.
#pragma once

#include "utils/threads/poisonable_mutex.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::net {
class LoopbackServer;
}

namespace tovalo::services::agent_tools::html_document::worker {

inline constexpr std::string_view kPreviewStateUnavailable = "Document preview state is unavailable.";

// The served HTML; none until the first draft. A holder that fails midway
// poisons it, and then requests get 503 and `set_html` refuses.
using PreviewContent = utils::threads::PoisonableMutex<std::shared_ptr<const std::string>>;

// Why a preview could not start; the job words each.
struct PreviewStartError {
    enum class Step { Bind, Address } step = Step::Bind;
    std::string message;
};

class DocumentPreview {
public:
    // Binds a free port on 127.0.0.1 and starts serving nothing yet.
    static std::expected<std::unique_ptr<DocumentPreview>, PreviewStartError> start();
    ~DocumentPreview();
    DocumentPreview(const DocumentPreview&) = delete;
    DocumentPreview& operator=(const DocumentPreview&) = delete;

    // "http://127.0.0.1:{port}/{token}".
    const std::string& url() const { return url_; }
    // "{url}?draft={draft}".
    std::string draft_url(std::uint64_t draft) const;

    // Every later request gets `html`; kPreviewStateUnavailable when the
    // content lock is poisoned (the content stays as it was).
    std::expected<void, std::string> set_html(std::string html);
    // Whether `address`, its fragment dropped, is the address of `draft`.
    bool shows_draft(const std::optional<std::string>& address, std::uint64_t draft) const;

#ifdef TOVALO_TEST_SEAMS
    // Poisons the content lock, as a holder failing midway would.
    void break_content_lock_for_tests();
#endif

private:
    DocumentPreview(std::shared_ptr<PreviewContent> content, std::unique_ptr<platform::net::LoopbackServer> server,
                    std::string url);
    std::shared_ptr<PreviewContent> content_;
    std::unique_ptr<platform::net::LoopbackServer> server_;
    std::string url_;
};

} // namespace tovalo::services::agent_tools::html_document::worker
