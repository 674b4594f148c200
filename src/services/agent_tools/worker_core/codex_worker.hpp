// A private worker as an ephemeral, read-only Codex thread on the app-server
// of the calling session, whose only tools are the job's. Its thread start and
// its registration are guarded: a dropped worker still unloads its thread.
#pragma once

#include "agents/codex/app_server/types/turn_requests.hpp"
#include "platform/async/task_handle.hpp"
#include "services/agent_tools/worker_core/runtime.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tovalo::agents::codex::app_server {
class CodexAppServerClient;
namespace registry {
class CodexAppServerLease;
}
} // namespace tovalo::agents::codex::app_server

namespace tovalo::services::agent_tools::worker_core::codex {

using agents::codex::app_server::CodexAppServerClient;
using agents::codex::app_server::registry::CodexAppServerLease;
using agents::codex::app_server::types::turn_requests::CodexAppServerTurnRequest;

inline constexpr std::string_view kThreadStartUsed = "The worker thread start was already used.";

// The worker's turn request: its prompt, its one namespace of private tools,
// its instructions and the route's project directory; ephemeral and read-only.
CodexAppServerTurnRequest worker_request(const WorkerJob& job);
// The two configuration keys of the worker thread.
nlohmann::json worker_thread_config(const std::string& tool_namespace);

// The thread start in flight. Dropped before it was awaited, it leaves a task
// on the global runtime that unloads the thread once it exists.
class ThreadStart {
public:
    static ThreadStart begin(std::shared_ptr<CodexAppServerClient> client, const CodexAppServerTurnRequest& request,
                             const std::string& tool_namespace);
    ThreadStart(ThreadStart&&) noexcept = default;
    ThreadStart& operator=(ThreadStart&&) = delete;
    ~ThreadStart();
    // The new thread id; awaited once only.
    platform::async::Task<std::expected<std::string, std::string>> wait();

private:
    ThreadStart(std::shared_ptr<CodexAppServerClient> client, platform::async::TaskHandle<Result<std::string>> start)
        : client_(std::move(client)), start_(std::move(start)) {}
    std::shared_ptr<CodexAppServerClient> client_;
    std::optional<platform::async::TaskHandle<Result<std::string>>> start_;
    bool waiting_ = false;
};

// Releases a started worker: abandons its running turn, removes it from
// WORKERS, unloads its thread, then lets the lease go. Never fails.
platform::async::Task<void> close_worker(std::unique_ptr<CodexAppServerLease> lease, std::string thread_id,
                                         std::optional<std::string> turn_id,
                                         std::shared_ptr<CodexAppServerClient> client);

// Armed while the lease is in it; dropped armed, it closes the worker on a
// detached task of the global runtime.
struct WorkerCleanup {
    std::string thread_id;
    std::unique_ptr<CodexAppServerLease> lease;
    std::optional<std::string> turn_id;
    std::shared_ptr<CodexAppServerClient> client;

    WorkerCleanup(std::string thread_id, std::unique_ptr<CodexAppServerLease> lease,
                  std::shared_ptr<CodexAppServerClient> client);
    WorkerCleanup(const WorkerCleanup&) = delete;
    WorkerCleanup& operator=(const WorkerCleanup&) = delete;
    ~WorkerCleanup();
};

// Leases the session's app-server, then runs the worker on it.
platform::async::Task<std::expected<void, std::string>> run(std::shared_ptr<platform::shell::AppHandle> app,
                                                            std::shared_ptr<WorkerJob> job,
                                                            WorkerSettings::Codex settings);
// The worker on a leased client: thread start, registration, the turn, clean-up.
platform::async::Task<std::expected<void, std::string>> run_worker(std::shared_ptr<CodexAppServerClient> client,
                                                                   std::unique_ptr<CodexAppServerLease> lease,
                                                                   std::shared_ptr<WorkerJob> job,
                                                                   CodexAppServerTurnRequest request);

} // namespace tovalo::services::agent_tools::worker_core::codex
