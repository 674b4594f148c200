/*
 * Runs a job as one turn of a new Codex thread and cleans up after it on every path. `run` leases
 * the app-server and builds the request, then `run_worker` starts the thread, registers the job,
 * runs the turn and closes the worker. Tool calls do not pass through this sequence:
 * `handle_worker_call` finds the job by thread id, so registration has to come before the turn.
 * `ThreadStart` guards the time until the thread id is known and `WorkerCleanup` the time after
 * it. Both hand their work to the global runtime when destroyed early, because a destructor cannot
 * await.
 */
#include "services/agent_tools/worker_core/codex_worker.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/client/conversation/turns.hpp"
#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/app_server/registry/leases.hpp"
#include "agents/codex/app_server/turn_events/reader/reader.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"

namespace tovalo::services::agent_tools::worker_core::codex {

using platform::async::Task;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "tovalo::services::agent_tools::worker_core::codex";

// The worker's tool calls come as app-server requests, not as turn events.
class PrivateWorkerEvents final : public agents::codex::app_server::turn_events::reader::CodexAppServerTurnEventHandler {
public:
    // Events are accepted and ignored, since `execute_worker` takes the outcome from the result of
    // the read itself.
    Task<Result<void>> handle_turn_event(agents::codex::app_server::types::turn_requests::CodexAppServerTurnEvent) override {
        co_return Result<void>{};
    }
};

// The arguments are taken by value because this runs as a spawned task that can outlive the
// caller's request.
Task<Result<std::string>> start_thread(std::shared_ptr<CodexAppServerClient> client,
                                       agents::codex::app_server::options::CodexAppServerRequestOptions options,
                                       json config) {
    co_return co_await client->start_thread_with_config(std::move(options), std::move(config));
}

Task<void> unload_started_thread(std::shared_ptr<CodexAppServerClient> client,
                                 platform::async::TaskHandle<Result<std::string>> start) {
    // The thread id is known only when the start finishes, so the task waits for it. If the start
    // failed, there is no thread to unload.
    auto started = co_await start.join();
    if (!started || !*started) co_return;
    auto unloaded = co_await client->unload_thread(**started);
    if (!unloaded) LOG_WARN(kTarget, "Could not unload worker {}: {}", **started, unloaded.error().to_string());
}

Task<void> wait_for_close(platform::async::TaskHandle<std::monostate> closing) {
    auto closed = co_await closing.join();
    if (!closed) LOG_WARN(kTarget, "Worker cleanup task failed: {}", closed.error());
}

Task<std::monostate> close_worker_task(std::unique_ptr<CodexAppServerLease> lease, std::string thread_id,
                                       std::optional<std::string> turn_id, std::shared_ptr<CodexAppServerClient> client) {
    co_await close_worker(std::move(lease), std::move(thread_id), std::move(turn_id), std::move(client));
    co_return std::monostate{};
}

// `job` and `cleanup` are references, so the caller must keep both alive until this task ends, as
// `run_worker` does by awaiting it.
Task<std::expected<void, std::string>> execute_worker(std::shared_ptr<CodexAppServerClient> client,
                                                      const std::string& thread_id, CodexAppServerTurnRequest request,
                                                      WorkerJob& job, WorkerCleanup& cleanup) {
    auto started = co_await client->start_turn_for_thread(thread_id, std::move(request));
    if (!started) co_return std::unexpected(started.error().error.to_string());
    const std::string turn_id = started->start.turn_id;
    // Recorded before the next wait, so that a worker dropped from here on has its turn abandoned.
    // If the turn never started, the id stays empty and `close_worker` skips that step.
    cleanup.turn_id = turn_id;
    co_await job.mark_started();
    PrivateWorkerEvents events;
    auto read = co_await client->read_turn_to_completion_with_events(thread_id, turn_id, std::move(started->notifications),
                                                                     std::nullopt, events);
    // The turn id stays set on this path, so the clean-up interrupts a turn whose end was not
    // seen.
    if (!read) co_return std::unexpected(read.error().message);
    // The turn has completed, so there is nothing left to abandon.
    cleanup.turn_id.reset();
    co_return std::expected<void, std::string>{};
}

} // namespace

// Model and effort are not set here; `run` adds them from the settings.
CodexAppServerTurnRequest worker_request(const WorkerJob& job) {
    const WorkerTools& tools = job.tools();
    CodexAppServerTurnRequest request;
    request.text = std::string(job.prompt());
    // The specs sit inside a single namespace entry, whose name is the one `handle_worker_call`
    // later compares with each call.
    request.options.dynamic_tools.push_back(json{{"type", "namespace"},
                                                 {"name", tools.tool_namespace},
                                                 {"description", tools.description},
                                                 {"tools", tools.specs}});
    request.options.developer_instructions = std::string(job.instructions());
    // Passed on even when empty, whereas the Claude worker refuses to run without a project
    // folder.
    request.options.cwd = job.route().project_directory;
    request.options.ephemeral = true;
    request.options.access_mode = tovalo::runtime::ChatAccessMode::ReadOnly;
    return request;
}

json worker_thread_config(const std::string& tool_namespace) {
    // The dotted names are single flat keys, not nested objects. For the namespace "docs" the
    // first one holds ["docs"].
    return json{{"features.code_mode.direct_only_tool_namespaces", json::array({tool_namespace})},
                {"features.code_mode_only_strict_3p_tools", false}};
}

ThreadStart ThreadStart::begin(std::shared_ptr<CodexAppServerClient> client, const CodexAppServerTurnRequest& request,
                               const std::string& tool_namespace) {
    // The start runs as a task of its own, so dropping the caller does not lose the thread id that
    // the destructor needs for unloading.
    auto start = platform::async::spawn_with_handle(platform::async::Runtime::global(),
                                                 start_thread(client, request.options, worker_thread_config(tool_namespace)));
    return ThreadStart(std::move(client), std::move(start));
}

ThreadStart::~ThreadStart() {
    // A moved-from optional still counts as filled, so it is the emptied client pointer that keeps
    // a moved-from object from unloading the thread. After a finished `wait`, `start_` is empty
    // instead.
    if (!start_ || !client_) return;
    platform::async::spawn(platform::async::Runtime::global(), unload_started_thread(client_, std::move(*start_)));
}

Task<std::expected<std::string, std::string>> ThreadStart::wait() {
    // The flag refuses a second call while the first is still waiting, and the empty `start_`
    // refuses one after it. A dropped `wait` leaves the flag set, so it cannot be retried.
    if (!start_ || waiting_) co_return std::unexpected(std::string(kThreadStartUsed));
    waiting_ = true;
    // Dropped during this wait, the start is still here for the destructor.
    auto started = co_await start_->join();
    // This disarms the destructor. Once an id is returned, unloading the thread is up to the
    // caller.
    start_.reset();
    // The outer result tells whether the task itself ran to its end, the inner one whether the
    // app-server started the thread.
    if (!started) co_return std::unexpected(std::move(started).error());
    if (!*started) co_return std::unexpected(started->error().to_string());
    co_return std::move(**started);
}

// A failed step is logged and the next one still runs, so a turn that cannot be interrupted does
// not keep the job registered or the thread loaded.
Task<void> close_worker(std::unique_ptr<CodexAppServerLease> lease, std::string thread_id,
                        std::optional<std::string> turn_id, std::shared_ptr<CodexAppServerClient> client) {
    if (turn_id) {
        auto abandoned = co_await client->abandon_turn(thread_id, *turn_id);
        if (!abandoned) LOG_WARN(kTarget, "Could not interrupt worker {}: {}", thread_id, abandoned.error().to_string());
    }
    // Removed before the unload, so a late tool call looked up in `WORKERS` gets an error reply
    // and does not reach a job that is ending.
    WORKERS()->remove(thread_id);
    auto unloaded = co_await client->unload_thread(thread_id);
    if (!unloaded) LOG_WARN(kTarget, "Could not unload worker {}: {}", thread_id, unloaded.error().to_string());
    // The app-server stays leased until the thread is gone.
    lease.reset();
    client.reset();
}

WorkerCleanup::WorkerCleanup(std::string thread_id_, std::unique_ptr<CodexAppServerLease> lease_,
                             std::shared_ptr<CodexAppServerClient> client_)
    : thread_id(std::move(thread_id_)), lease(std::move(lease_)), client(std::move(client_)) {}

WorkerCleanup::~WorkerCleanup() {
    // `run_worker` moves the lease out when it closes the worker itself, which makes this
    // destructor do nothing.
    if (!lease) return;
    platform::async::spawn(platform::async::Runtime::global(),
                           close_worker(std::move(lease), thread_id, std::move(turn_id), std::move(client)));
}

Task<std::expected<void, std::string>> run_worker(std::shared_ptr<CodexAppServerClient> client,
                                                  std::unique_ptr<CodexAppServerLease> lease,
                                                  std::shared_ptr<WorkerJob> job, CodexAppServerTurnRequest request) {
    auto start = ThreadStart::begin(client, request, job->tools().tool_namespace);
    auto thread_id = co_await start.wait();
    // Nothing is registered yet on this path, and the lease goes with the coroutine's parameters.
    if (!thread_id) co_return std::unexpected(std::move(thread_id).error());
    WORKERS()->insert(*thread_id, job);
    // No wait stands between the end of `start.wait()` and this guard, so a drop cannot fall into
    // a gap where neither guard covers the thread.
    WorkerCleanup cleanup(*thread_id, std::move(lease), client);
    auto ended = co_await execute_worker(client, *thread_id, std::move(request), *job, cleanup);
    // Closing is a separate task, so dropping this coroutine during the wait below does not cut it
    // short. Taking the lease out of `cleanup` also prevents a second close.
    auto closing = platform::async::spawn_with_handle(
        platform::async::Runtime::global(),
        close_worker_task(std::move(cleanup.lease), cleanup.thread_id, std::exchange(cleanup.turn_id, std::nullopt),
                          cleanup.client));
    co_await wait_for_close(std::move(closing));
    // The outcome of the turn is returned whatever happened during the clean-up.
    co_return ended;
}

Task<std::expected<void, std::string>> run(std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<WorkerJob> job,
                                           WorkerSettings::Codex settings) {
    auto leased = co_await agents::codex::app_server::registry::client_lifecycle::
        lease_codex_app_server_for_agent_chat_session(std::move(app), job->route().session_id);
    if (!leased) co_return std::unexpected(leased.error().to_string());
    auto client = leased->client;
    // The lease travels with the client all the way into `close_worker`, which releases it last.
    auto lease = std::move(leased->lease);
    auto request = worker_request(*job);
    request.options.model = std::move(settings.model);
    request.options.effort = std::move(settings.effort);
    co_return co_await run_worker(std::move(client), std::move(lease), std::move(job), std::move(request));
}

} // namespace tovalo::services::agent_tools::worker_core::codex
