// One document worker run: a private worker turn that writes a self-contained
// HTML document (or a new revision of a saved one) from a title and a brief,
// with drafts on a loopback preview, a visual review in its own browser
// workspace and a commit of the last draft. However the run ends, its
// uncommitted drafts are dropped and its browser workspace is closed.
#pragma once

#include "chat/contracts/tool.hpp"
#include "platform/async/task_fwd.hpp"
#include "services/agent_tools/html_document/storage/metadata.hpp"
#include "services/agent_tools/route/routing.hpp"
#include "services/agent_tools/worker_core/codex.hpp"
#include "services/agent_tools/worker_core/runtime.hpp"
#include "utils/ids/uuid.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::services::agent_tools::html_document::worker {

inline constexpr std::string_view kUnsupportedWorkerTool = "Unsupported private HTML document worker tool.";
inline constexpr std::string_view kWorkerToolNamespace = "html_document";
inline constexpr std::string_view kWorkerToolsDescription =
    "Private diagram references, document writing, and browser review tools.";
// The close of the worker's browser workspace waits no longer.
inline constexpr std::chrono::seconds kCloseBrowserLimit{5};

struct DocumentRequest {
    // A document of its own; `document_id` is a UUID the caller chose.
    struct NewDocument {
        utils::ids::Uuid document_id;
    };
    // A new revision of a saved document: the path an earlier result gave.
    struct SavedDocument {
        std::string document_path;
    };

    std::string title;
    std::string brief;
    std::variant<NewDocument, SavedDocument> target;
    // The uncommitted changes the document explains.
    std::optional<storage::DocumentExplains> explains;
};

struct DocumentFailure {
    std::string message;
    // What the worker had achieved; none when it never ran.
    std::optional<chat::contracts::ChatHtmlDocument> facts;
};

// Where the job's progress snapshots go (the explainer's progress sink).
using DocumentProgressReporter = std::function<void(const chat::contracts::ChatHtmlDocumentProgress&)>;

// Runs one worker turn to its end: `worker_core::run` in the program.
using WorkerRunner = std::function<platform::async::Task<worker_core::WorkerOutcome>(
    std::shared_ptr<platform::shell::AppHandle>, const worker_core::WorkerSettings&,
    std::shared_ptr<worker_core::WorkerJob>, worker_core::StopSignal)>;

// The program's runner: the private worker runtime.
WorkerRunner private_worker_runner();

// The commit's result (compact JSON text), or why the job failed.
platform::async::Task<std::expected<std::string, DocumentFailure>> run_document(
    DocumentRequest request, route::AppToolRoute route, DocumentProgressReporter progress,
    worker_core::WorkerSettings settings, std::shared_ptr<platform::shell::AppHandle> app,
    worker_core::StopSignal stop, WorkerRunner runner);

// The first line of `brief` that holds more than white space, trimmed, cut to
// 200 characters; empty when there is none.
std::string short_brief(std::string_view brief);

} // namespace tovalo::services::agent_tools::html_document::worker
