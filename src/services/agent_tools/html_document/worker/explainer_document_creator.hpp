// The explainers' document worker: each explainer document is one run of the
// private HTML document worker, whose progress goes to the explainer's
// progress sink.
#pragma once

#include "services/agent_tools/html_document/explainer_document.hpp"
#include "services/agent_tools/html_document/worker/job.hpp"

namespace tovalo::services::agent_tools::html_document::worker {

class DocumentWorkerExplainerCreator final : public ExplainerDocumentCreator {
public:
    // `runner` runs the worker turn: private_worker_runner() in the program.
    explicit DocumentWorkerExplainerCreator(WorkerRunner runner) : runner_(std::move(runner)) {}

    platform::async::Task<ExplainerDocumentOutcome> create_explainer_document(
        std::shared_ptr<platform::shell::AppHandle> app, route::AppToolRoute route, ExplainerDocument document,
        explainers::ExplainerProgress progress, worker_core::WorkerSettings settings) override;

private:
    WorkerRunner runner_;
};

} // namespace tovalo::services::agent_tools::html_document::worker
