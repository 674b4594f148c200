/*
 * Answers a document request with a fixed failure, so that callers go through their ordinary
 * failure path with no document to show.
 */
#include "services/agent_tools/html_document/explainer_document_placeholder.hpp"

#include "platform/async/runtime.hpp"
#include "services/agent_tools/route/routing.hpp"
#include "services/agent_tools/worker_core/runtime.hpp"

namespace tovalo::services::agent_tools::html_document {

platform::async::Task<ExplainerDocumentOutcome> PlaceholderExplainerDocumentCreator::create_explainer_document(
    std::shared_ptr<platform::shell::AppHandle> app, route::AppToolRoute route, ExplainerDocument document,
    explainers::ExplainerProgress progress, worker_core::WorkerSettings settings) {
    (void)app;
    (void)route;
    (void)document;
    (void)progress;
    (void)settings;
    // The co_return makes this a coroutine although it awaits nothing, so callers await it like a
    // real worker.
    co_return std::unexpected(ExplainerDocumentFailure{std::nullopt, std::string(kDocumentWorkerNotAvailable)});
}

} // namespace tovalo::services::agent_tools::html_document
