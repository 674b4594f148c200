// The document worker's own form of "use_user_browser": every call runs in
// the job's dedicated, unfocused browser workspace, one at a time, on the tab
// the worker opened; a successful screenshot comes back with the image the
// worker sees and the host's note on the draft and the page width.
#pragma once

#include "platform/async/sync.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::services::agent_tools::route {
class AppToolRouting;
}

namespace tovalo::services::agent_tools::html_document::worker {

class DocumentWorkerTools;

inline constexpr std::string_view kDedicatedWorkspaceOnly =
    "Document review must use its dedicated preview workspace, without explicit tab IDs, uploads, or searches.";

// A job's browser: its workspace, the lock that keeps its calls apart with
// the tab they work on, and whether a call may have opened the workspace.
struct WorkerBrowser {
    explicit WorkerBrowser(std::string workspace_id_in) : workspace_id(std::move(workspace_id_in)) {}

    const std::string workspace_id;
    platform::async::AsyncMutex lock;
    // Only under `lock`.
    std::optional<std::int64_t> tab_id;
    std::atomic<bool> opened{false};
};

// The "use_user_browser" declaration as the worker is offered it.
nlohmann::json worker_browser_spec();

// The reply envelope of one worker browser call. `routing` answers the job's
// own route; it and the other references must outlive the task.
platform::async::Task<nlohmann::json> handle_browser_call(WorkerBrowser& browser, DocumentWorkerTools& tools,
                                                          const route::AppToolRouting& routing,
                                                          nlohmann::json request_id, nlohmann::json arguments);

} // namespace tovalo::services::agent_tools::html_document::worker
