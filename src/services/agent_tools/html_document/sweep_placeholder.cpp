/*
 * Satisfies the sweep interface without using the handle or the disk: a call writes one debug line
 * and returns.
 */
#include "services/agent_tools/html_document/sweep_placeholder.hpp"

#include "platform/log/log.hpp"

namespace tovalo::services::agent_tools::html_document {

void PlaceholderUnpublishedDocumentSweep::spawn_unpublished_document_sweep(
    std::shared_ptr<platform::shell::AppHandle> app) {
    (void)app;
    LOG_DEBUG("app::services::agent_tools::html_document",
              "The unpublished document sweep is not available yet; nothing started");
}

} // namespace tovalo::services::agent_tools::html_document
