// Stands in for the document storage's listing of saved explainer documents
// until that storage is built: lists none.
#pragma once

#include "services/agent_tools/html_document/saved_explainers.hpp"

namespace tovalo::services::agent_tools::html_document {

class PlaceholderSavedExplainers final : public SavedExplainers {
public:
    std::vector<storage::SavedExplainer> saved_explainers(std::shared_ptr<platform::shell::AppHandle> app) override;
};

} // namespace tovalo::services::agent_tools::html_document
