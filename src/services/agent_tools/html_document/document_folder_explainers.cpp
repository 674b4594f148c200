/*
 * Looks up the documents root through the application handle and leaves the reading of the folders
 * to the storage; since a root that cannot be found gives an empty list, only the log tells that
 * case from having no saved explainers.
 */
#include "services/agent_tools/html_document/document_folder_explainers.hpp"

#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/agent_tools/html_document/storage/folders.hpp"
#include "services/agent_tools/worker_core/saved/saved.hpp"

namespace tovalo::services::agent_tools::html_document {

std::vector<storage::SavedExplainer> DocumentFolderExplainers::saved_explainers(
    std::shared_ptr<platform::shell::AppHandle> app) {
    auto root = worker_core::saved::documents_root(*app);
    if (!root) {
        LOG_WARN("tovalo::services::agent_tools::html_document", "Could not find the folder of the HTML documents error={}",
                 root.error());
        return {};
    }
    return storage::saved_explainers(*root);
}

} // namespace tovalo::services::agent_tools::html_document
