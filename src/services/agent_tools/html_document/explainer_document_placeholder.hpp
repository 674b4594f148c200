// Stands in for the HTML document worker until it is built: every explainer
// document fails at once, without a document state.
#pragma once

#include "services/agent_tools/html_document/explainer_document.hpp"

namespace tovalo::services::agent_tools::html_document {

inline constexpr std::string_view kDocumentWorkerNotAvailable = "The HTML document worker is not available yet.";

class PlaceholderExplainerDocumentCreator final : public ExplainerDocumentCreator {
public:
    platform::async::Task<ExplainerDocumentOutcome> create_explainer_document(
        std::shared_ptr<platform::shell::AppHandle> app, route::AppToolRoute route, ExplainerDocument document,
        explainers::ExplainerProgress progress, worker_core::WorkerSettings settings) override;
};

} // namespace tovalo::services::agent_tools::html_document
