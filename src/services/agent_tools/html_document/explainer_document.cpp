/*
 * Passes an explainer's request to the document worker registered in the application's shared
 * state, and turns a missing worker into an ordinary failure result for the awaiting job.
 */
#include "services/agent_tools/html_document/explainer_document.hpp"

#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/agent_tools/route/routing.hpp"
#include "services/agent_tools/worker_core/runtime.hpp"

namespace tovalo::services::agent_tools::html_document {

ExplainerDocumentCreator::~ExplainerDocumentCreator() = default;

platform::async::Task<ExplainerDocumentOutcome> create_explainer_document(
    std::shared_ptr<platform::shell::AppHandle> app, route::AppToolRoute route, ExplainerDocument document,
    explainers::ExplainerProgress progress, worker_core::WorkerSettings settings) {
    auto creator = app->try_state<ExplainerDocumentCreator>();
    if (!creator) {
        co_return std::unexpected(ExplainerDocumentFailure{std::nullopt, std::string(kDocumentWorkerNotInitialized)});
    }
    // The look-up has to come first because app is moved away here. creator is a local of this
    // coroutine and so lives on until the awaited run ends.
    co_return co_await creator->create_explainer_document(std::move(app), std::move(route), std::move(document),
                                                          std::move(progress), std::move(settings));
}

} // namespace tovalo::services::agent_tools::html_document
