// The HTML document of an explainer: the private document worker writes a new
// document, or revises a saved one, from a title and a brief, saves it with
// what it explains and reports its progress to the explainer job.
//
// The document worker is found in the application handle's shared state.
#pragma once

#include "chat/contracts/tool.hpp"
#include "platform/async/task_fwd.hpp"
#include "services/agent_tools/html_document/storage/saved_explainer.hpp"
#include "services/explainers/progress.hpp"
#include "utils/ids/uuid.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::services::agent_tools::route {
struct AppToolRoute;
}

namespace tovalo::services::agent_tools::worker_core {
struct WorkerSettings;
}

namespace tovalo::services::agent_tools::html_document {

inline constexpr std::string_view kDocumentWorkerNotInitialized = "The HTML document worker is not initialized yet.";

// What the explainer asks the document worker to write.
struct ExplainerDocument {
    // A new document under the id the caller chose.
    struct NewDocument {
        utils::ids::Uuid document_id;
        bool operator==(const NewDocument&) const = default;
    };
    // A new revision of the saved document whose published HTML file is here.
    struct SavedDocument {
        std::string path;
        bool operator==(const SavedDocument&) const = default;
    };

    std::string title;
    // At most 65,536 bytes.
    std::string brief;
    std::variant<NewDocument, SavedDocument> target;
    // Saved with the document.
    storage::DocumentExplains explains;

    bool operator==(const ExplainerDocument&) const = default;
};

// How a document run failed: the last document state the worker reached, when
// it reached one, and why it failed.
struct ExplainerDocumentFailure {
    std::optional<chat::contracts::ChatHtmlDocument> document;
    std::string error;

    bool operator==(const ExplainerDocumentFailure&) const = default;
};

// Success carries the worker's completion text, which the explainer ignores.
using ExplainerDocumentOutcome = std::expected<std::string, ExplainerDocumentFailure>;

class ExplainerDocumentCreator {
public:
    virtual ~ExplainerDocumentCreator();

    // Runs the private document worker to its end. It has no cancel signal of
    // its own: the explainer stops it by aborting the task that awaits it.
    virtual platform::async::Task<ExplainerDocumentOutcome> create_explainer_document(
        std::shared_ptr<platform::shell::AppHandle> app, route::AppToolRoute route, ExplainerDocument document,
        explainers::ExplainerProgress progress, worker_core::WorkerSettings settings) = 0;
};

// Through the registered document worker; without one, a failure without a
// document (kDocumentWorkerNotInitialized).
platform::async::Task<ExplainerDocumentOutcome> create_explainer_document(
    std::shared_ptr<platform::shell::AppHandle> app, route::AppToolRoute route, ExplainerDocument document,
    explainers::ExplainerProgress progress, worker_core::WorkerSettings settings);

} // namespace tovalo::services::agent_tools::html_document
