/*
 * Forwards the listing to whichever SavedExplainers object is registered in the application's
 * shared state, and falls back to an empty list.
 */
#include "services/agent_tools/html_document/saved_explainers.hpp"

#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"

namespace tovalo::services::agent_tools::html_document {

SavedExplainers::~SavedExplainers() = default;

std::vector<storage::SavedExplainer> saved_explainers(std::shared_ptr<platform::shell::AppHandle> app) {
    // The look-up is finished before app is moved into the call.
    if (auto saved = app->try_state<SavedExplainers>()) return saved->saved_explainers(std::move(app));
    LOG_WARN("app::services::agent_tools::html_document",
             "The saved explainer documents are not initialized yet; none listed");
    return {};
}

} // namespace tovalo::services::agent_tools::html_document
