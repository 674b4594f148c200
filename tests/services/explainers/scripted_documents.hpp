// The saved explainer documents and the HTML document worker as the
// explainers meet them, scripted: a list the test sets, and a worker that
// reports one progress and then succeeds, fails (with or without a document
// state), throws an abort error of its own or holds until released or aborted.
#pragma once

#include "platform/async/runtime.hpp"
#include "services/agent_tools/html_document/explainer_document.hpp"
#include "services/agent_tools/html_document/saved_explainers.hpp"
#include "services/agent_tools/route/routing.hpp"
#include "services/agent_tools/worker_core/runtime.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace tovalo::services::explainers::testing_support {

using namespace std::chrono_literals;
namespace html_document = agent_tools::html_document;

class ScriptedSavedExplainers final : public html_document::SavedExplainers {
public:
    std::vector<html_document::storage::SavedExplainer> saved_explainers(
        std::shared_ptr<platform::shell::AppHandle>) override {
        std::lock_guard lock(mutex);
        return list;
    }
    void set(std::vector<html_document::storage::SavedExplainer> entries) {
        std::lock_guard lock(mutex);
        list = std::move(entries);
    }

    std::mutex mutex;
    std::vector<html_document::storage::SavedExplainer> list;
};

inline chat::contracts::ChatHtmlDocument drafting_document(std::uint64_t draft) {
    chat::contracts::ChatHtmlDocument document;
    document.phase = chat::contracts::ChatHtmlDocumentPhase::Drafting;
    document.revision = 1;
    document.draft = draft;
    return document;
}

// The document worker as the explainer meets it: reports one progress and
// then succeeds, fails (with or without a document state), or waits until its
// task is aborted. `released` opens the gate of a held call.
class ScriptedDocuments final : public html_document::ExplainerDocumentCreator {
public:
    enum class Mode { Succeed, FailWithDocument, FailWithoutDocument, ThrowAborted, Hold };

    struct Call {
        agent_tools::route::AppToolRoute route;
        html_document::ExplainerDocument document;
        agent_tools::worker_core::WorkerSettings settings;
    };

    // Counts the calls whose coroutine frame went away (ended or aborted).
    struct FrameGuard {
        std::atomic<int>* ended;
        ~FrameGuard() { ++*ended; }
    };

    platform::async::Task<html_document::ExplainerDocumentOutcome> create_explainer_document(
        std::shared_ptr<platform::shell::AppHandle> app, agent_tools::route::AppToolRoute route,
        html_document::ExplainerDocument document, ExplainerProgress progress,
        agent_tools::worker_core::WorkerSettings settings) override {
        (void)app;
        FrameGuard guard{&ended};
        {
            std::lock_guard lock(mutex);
            calls.push_back({route, document, settings});
        }
        progress.publish({drafting_document(1), std::string("/drafts/draft.html")});
        switch (mode.load()) {
            case Mode::Succeed: co_return std::string("saved");
            case Mode::FailWithDocument:
                co_return std::unexpected(html_document::ExplainerDocumentFailure{drafting_document(2), "worker broke"});
            case Mode::FailWithoutDocument:
                co_return std::unexpected(html_document::ExplainerDocumentFailure{std::nullopt, "no worker"});
            // An abort error that no cancellation of the explainer caused.
            case Mode::ThrowAborted: throw boost::system::system_error(boost::asio::error::operation_aborted);
            case Mode::Hold: break;
        }
        while (!released.load()) co_await platform::async::sleep(5ms);
        co_return std::string("saved");
    }

    std::vector<Call> taken() {
        std::lock_guard lock(mutex);
        return calls;
    }

    std::atomic<Mode> mode{Mode::Succeed};
    std::atomic<bool> released{false};
    std::atomic<int> ended{0};
    std::mutex mutex;
    std::vector<Call> calls;
};

} // namespace tovalo::services::explainers::testing_support
