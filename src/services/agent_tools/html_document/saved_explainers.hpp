// The saved explainer documents: every published HTML document whose metadata
// names the changes it explains. The explainers list them beside their running
// jobs, so that a document written in an earlier run still shows.
//
// The document storage is found in the application handle's shared state.
#pragma once

#include "services/agent_tools/html_document/storage/saved_explainer.hpp"

#include <memory>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::services::agent_tools::html_document {

class SavedExplainers {
public:
    virtual ~SavedExplainers();

    // In the order in which the folders are read. Never fails: a documents
    // folder that cannot be found gives an empty list. Reads the disk on the
    // calling thread.
    virtual std::vector<storage::SavedExplainer> saved_explainers(
        std::shared_ptr<platform::shell::AppHandle> app) = 0;
};

// Through the registered storage; an empty list (logged) when none is registered.
std::vector<storage::SavedExplainer> saved_explainers(std::shared_ptr<platform::shell::AppHandle> app);

} // namespace tovalo::services::agent_tools::html_document
