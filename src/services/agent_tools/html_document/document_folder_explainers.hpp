// The saved explainer documents as the document folders of the application
// hold them: what the explainers list beside their running jobs.
#pragma once

#include "services/agent_tools/html_document/saved_explainers.hpp"

namespace tovalo::services::agent_tools::html_document {

class DocumentFolderExplainers final : public SavedExplainers {
public:
    // Empty, with a warning, when the documents root cannot be found.
    std::vector<storage::SavedExplainer> saved_explainers(std::shared_ptr<platform::shell::AppHandle> app) override;
};

} // namespace tovalo::services::agent_tools::html_document
