// Shared pieces of the document worker's tests: a page that passes the
// content checks, and a run's tools over a real preview and real drafts in a
// temporary documents root.
#pragma once

#include "services/agent_tools/html_document/storage/drafts.hpp"
#include "services/agent_tools/html_document/worker/preview.hpp"
#include "services/agent_tools/html_document/worker/tools.hpp"
#include "utils/ids/uuid.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tovalo::services::agent_tools::html_document::worker::testing_support {

// The body goes inside main, after the heading. Tests rely on the default paragraph: edits look
// for "First." in it. Braces in the body are harmless, because it is an argument and not part of
// the format string.
inline std::string valid_page(std::string_view body = "<p>First.</p>") {
    return fmt::format(
        "<!doctype html><html lang=\"en\"><head><meta name=\"viewport\" content=\"width=device-width, "
        "initial-scale=1\"><title>Queue drain</title></head><body><main><h1>How the queue drains</h1>{}</main>"
        "</body></html>",
        body);
}

// Throws when the preview cannot start, so a test ends with the reason instead of using a missing
// preview; otherwise the caller owns it.
inline std::unique_ptr<DocumentPreview> started_preview() {
    auto preview = DocumentPreview::start();
    if (!preview) throw std::runtime_error("the preview did not start: " + preview.error().message);
    return std::move(*preview);
}

// A new id for each call lets one test create several documents with the same title under one
// root.
inline storage::DocumentDrafts new_drafts(const std::filesystem::path& root, std::string_view title = "Queue drain") {
    auto id = utils::ids::parse_uuid(utils::ids::new_v4_uuid());
    auto drafts = storage::new_document(root, "session-1", *id, title);
    if (!drafts) throw std::runtime_error("no drafts: " + drafts.error());
    return std::move(*drafts);
}

// Without starting HTML an edit is refused until something was saved; with it the first edit can
// be made at once. Preview and drafts are handed over to the tools.
inline std::unique_ptr<DocumentWorkerTools> new_tools(const std::filesystem::path& root,
                                                      std::optional<std::string> starting_html = std::nullopt) {
    return std::make_unique<DocumentWorkerTools>(started_preview(), new_drafts(root), std::move(starting_html));
}

} // namespace tovalo::services::agent_tools::html_document::worker::testing_support
