/*
 * Runs one explainer document as one document worker job and hands the result back in the
 * explainer's own types. The incoming document is reshaped into a worker request, the progress
 * sink is wrapped in a reporter callback, and both go to the worker run together with the stored
 * runner and a stop signal that stays pending. The coroutine then waits for the outcome and passes
 * on either the finished document or the failure's facts and message. Values are moved from step
 * to step, so each one is used up by the step that takes it.
 */
#include "services/agent_tools/html_document/worker/explainer_document_creator.hpp"

#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"
#include "services/agent_tools/route/routing.hpp"

namespace tovalo::services::agent_tools::html_document::worker {

namespace {

// The explainer stops a document by dropping the task that awaits it, so the
// worker's own stop signal never fires.
worker_core::StopSignal never_stops() {
    // The sending end must stay named and alive here although nothing uses it: it lives in the
    // coroutine frame, so the channel stays open for as long as the signal is awaited.
    auto [keep_open, stopped] = platform::async::oneshot<std::string>();
    // Nothing sends on this channel, so the wait stays suspended until the coroutine itself is
    // destroyed.
    auto reason = co_await stopped.receive();
    // Needed to give the coroutine a result on every path; a channel that ends without a value
    // becomes an empty reason.
    co_return reason ? std::move(*reason) : std::string();
}

// Takes the document by value and empties it field by field, so the caller must be finished with
// it. The title, brief, target and explained subject carry over; the other request fields keep
// their defaults.
DocumentRequest document_request(ExplainerDocument document) {
    DocumentRequest request;
    request.title = std::move(document.title);
    request.brief = std::move(document.brief);
    // The target decides between rewriting and creating: one that holds a saved path keeps that
    // path, and any other must hold a new document's id.
    if (auto* saved = std::get_if<ExplainerDocument::SavedDocument>(&document.target)) {
        request.target = DocumentRequest::SavedDocument{std::move(saved->path)};
    } else {
        // std::get throws std::bad_variant_access if the target holds neither alternative, so a
        // third kind of target needs its own branch above.
        request.target = DocumentRequest::NewDocument{std::get<ExplainerDocument::NewDocument>(document.target).document_id};
    }
    request.explains = std::move(document.explains);
    return request;
}

} // namespace

// Reads runner_ through this object once the body runs, so the creator must outlive the returned
// task. Dropping that task is how a caller stops the document.
platform::async::Task<ExplainerDocumentOutcome> DocumentWorkerExplainerCreator::create_explainer_document(
    std::shared_ptr<platform::shell::AppHandle> app, route::AppToolRoute route, ExplainerDocument document,
    explainers::ExplainerProgress progress, worker_core::WorkerSettings settings) {
    // The reporter owns the progress sink, because it is moved on into the run and must not refer
    // back to a parameter. The lambda is not mutable, so publish is called on a const sink.
    DocumentProgressReporter reporter = [progress = std::move(progress)](
                                            const chat::contracts::ChatHtmlDocumentProgress& snapshot) {
        progress.publish(snapshot);
    };
    // runner_ is passed without a move, so the same creator can start further documents; the other
    // arguments belong to this one call and are given away.
    auto outcome = co_await run_document(document_request(std::move(document)), std::move(route), std::move(reporter),
                                         std::move(settings), std::move(app), never_stops(), runner_);
    if (!outcome) {
        // The facts travel with the message, so the explainer gets both parts of the worker's
        // failure. They are separate members, so moving one leaves the other intact.
        co_return std::unexpected(ExplainerDocumentFailure{std::move(outcome.error().facts),
                                                           std::move(outcome.error().message)});
    }
    // Moves the finished document out of the worker's result and wraps it as the success value of
    // the explainer's outcome.
    co_return std::move(*outcome);
}

} // namespace tovalo::services::agent_tools::html_document::worker
