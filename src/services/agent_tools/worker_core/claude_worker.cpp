/*
 * Runs a job on a Claude host process and reports either success or a text saying why it ended.
 * `run` checks the project folder, resolves paths and account, spawns the host and puts it under a
 * `HostShutdown` guard before anything else can fail. `drive` then sends the opening request and
 * reads events, passing tool calls to the job and sending the replies back on the same host. The
 * "result" message ends that loop, and `turn_outcome` turns it into the return value. The host is
 * shut down before `run` returns that value.
 */
#include "services/agent_tools/worker_core/claude_worker.hpp"

#include "agents/claude/run/app_tools.hpp"
#include "agents/claude/runtime/accounts/accounts.hpp"
#include "agents/claude/runtime/paths.hpp"
#include "agents/claude/runtime/process.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "utils/ids/uuid.hpp"

#include <fmt/format.h>

namespace tovalo::services::agent_tools::worker_core::claude {

using platform::async::Task;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "tovalo::services::agent_tools::worker_core::claude";

Task<void> stop_host(std::shared_ptr<ClaudeHost> host) {
    auto stopped = co_await host->shutdown();
    if (!stopped) LOG_WARN(kTarget, "Could not stop the Claude worker: {}", stopped.error().to_string());
}

// The returned pointer refers into `object`, so it is valid only while that JSON value lives
// unchanged. A non-object, a missing key and a value of another type all give null.
const std::string* text_member(const json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(name);
    return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

} // namespace

json open_request(const WorkerJob& job, const WorkerSettings::Claude& settings, const std::string& cwd) {
    const WorkerTools& tools = job.tools();
    json entries = json::array();
    for (const json& spec : tools.specs) {
        // Indexing a const JSON object with a missing key is undefined, so `contains` comes first.
        // A spec without, say, a description sends null for it.
        auto member = [&](const char* name) { return spec.is_object() && spec.contains(name) ? spec[name] : json(); };
        entries.push_back({{"name", member("name")},
                           {"description", member("description")},
                           {"inputSchema", member("inputSchema")},
                           {"approval", "desktop"}});
    }
    json open = {{"method", "openWorker"},
                 {"cwd", cwd},
                 {"model", settings.model},
                 {"instructions", std::string(job.instructions())},
                 {"prompt", std::string(job.prompt())},
                 {"appCapabilities", {{"instructions", tools.description}, {"tools", std::move(entries)}}}};
    // Without an effort the key is left out of the request, not sent as null.
    if (settings.effort) open["effort"] = *settings.effort;
    return open;
}

// Success needs both the subtype "success" and no error flag. Otherwise the first string in
// "errors" is the reason, then "result", then a fixed text. For example, subtype "limit" with
// errors [3, "too long"] gives "The Claude worker stopped (limit): too long".
std::expected<void, std::string> turn_outcome(const json& message) {
    const std::string* subtype = text_member(message, "subtype");
    // Comparing whole JSON values means only a boolean true counts as an error. Reading the member
    // as a bool would throw if it held null or a string.
    const bool is_error = message.is_object() && message.value("is_error", json()) == json(true);
    if (subtype && *subtype == "success" && !is_error) return {};
    std::string reason = "no reason given";
    bool found = false;
    if (message.is_object()) {
        if (auto errors = message.find("errors"); errors != message.end() && errors->is_array()) {
            for (const json& error : *errors) {
                if (error.is_string()) {
                    reason = error.get<std::string>();
                    found = true;
                    break;
                }
            }
        }
    }
    if (!found) {
        if (const std::string* result = text_member(message, "result")) reason = *result;
    }
    return std::unexpected(fmt::format("The Claude worker stopped ({}): {}", subtype ? *subtype : "unknown", reason));
}

HostShutdown::~HostShutdown() {
    // A destructor cannot await the shutdown, so the host reference moves into a task that
    // outlives this object.
    if (host_) platform::async::spawn(platform::async::Runtime::global(), stop_host(std::move(host_)));
}

Task<void> HostShutdown::close() {
    if (!host_) co_return;
    // Emptying the member first makes a second `close` do nothing and leaves the destructor
    // nothing to stop.
    auto host = std::move(host_);
    co_await stop_host(std::move(host));
}

Task<std::expected<void, std::string>> drive(WorkerHost& host, ClaudeHostEvents& events, WorkerJob& job, json open) {
    auto opened = co_await host.request(std::move(open));
    if (!opened) co_return std::unexpected(opened.error().to_string());
    // Reached only once the open request succeeded, and before the first event is read, which is
    // the order `mark_started` requires.
    co_await job.mark_started();
    for (;;) {
        auto event = co_await events.recv();
        if (!event) co_return std::unexpected(std::string(kHostClosedEarly));
        const std::string* name = text_member(*event, "event");
        // Events without a textual name are skipped, as are unknown names further down, so they do
        // not end the worker.
        if (!name) continue;
        if (*name == "failed") {
            const std::string* error = text_member(*event, "error");
            co_return std::unexpected(fmt::format("The Claude worker failed: {}", error ? *error : "no reason given"));
        }
        if (*name == "closed") co_return std::unexpected(std::string(kEndedWithoutResult));
        if (*name == "message") {
            auto message = event->find("message");
            if (message != event->end() && message->is_object() && message->value("type", json()) == json("result")) {
                co_return turn_outcome(*message);
            }
            continue;
        }
        if (*name != "toolCall") continue;
        auto call = agents::claude::run::app_tools::ClaudeToolCall::from_event(*event);
        // A tool call that cannot be parsed ends the worker, unlike an unknown event.
        if (!call) co_return std::unexpected(call.error().to_string());
        // No further event is read until this reply is sent. The job gets the request id as text,
        // while the answer to the host carries the id as it was parsed.
        json reply = co_await job.handle_tool(json(utils::ids::format_uuid(call->request_id)), call->tool, call->arguments);
        auto answered = co_await host.request(agents::claude::run::app_tools::tool_result_request(call->request_id, reply));
        if (!answered) co_return std::unexpected(answered.error().to_string());
    }
}

Task<std::expected<void, std::string>> run(std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<WorkerJob> job,
                                           WorkerSettings::Claude settings) {
    // This refers into the job's route, which stays valid because the coroutine holds `job` by
    // shared pointer.
    const auto& cwd = job->route().project_directory;
    if (!cwd) co_return std::unexpected(std::string(kNoProjectFolder));
    auto paths = agents::claude::runtime::paths::ClaudePaths::resolve(*app);
    if (!paths) co_return std::unexpected(paths.error().to_string());
    auto home = agents::claude::runtime::accounts::find(*app, settings.account_id);
    if (!home) co_return std::unexpected(home.error().to_string());
    auto spawned = co_await ClaudeHost::spawn(std::move(*paths), std::move(*home));
    if (!spawned) co_return std::unexpected(spawned.error().to_string());
    // From here on, dropping this coroutine during `drive` still stops the host through the
    // guard's destructor.
    HostShutdown shutdown(spawned->host);
    auto ended = co_await drive(*spawned->host, spawned->events, *job, open_request(*job, settings, *cwd));
    // A failed shutdown is only logged, so it cannot replace the outcome already held in `ended`.
    co_await shutdown.close();
    co_return ended;
}

} // namespace tovalo::services::agent_tools::worker_core::claude
