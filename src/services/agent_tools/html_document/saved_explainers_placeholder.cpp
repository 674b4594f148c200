/*
 * Fulfils the listing interface with an empty list and a debug message, without using the
 * application handle or reading the disk.
 */
#include "services/agent_tools/html_document/saved_explainers_placeholder.hpp"

#include "platform/log/log.hpp"

namespace tovalo::services::agent_tools::html_document {

std::vector<storage::SavedExplainer> PlaceholderSavedExplainers::saved_explainers(
    std::shared_ptr<platform::shell::AppHandle> app) {
    (void)app;
    LOG_DEBUG("app::services::agent_tools::html_document",
              "The saved explainer documents are not available yet; none listed");
    return {};
}

} // namespace tovalo::services::agent_tools::html_document
