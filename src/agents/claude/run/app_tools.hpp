// The desktop tools as a Claude turn offers and answers them through its host:
// the capability list of the "open" request, a "toolCall" event read into a
// call, the "toolResult" request, and the tool use ids an SDK message
// announces.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/task_fwd.hpp"
#include "platform/async/task_handle.hpp"
#include "platform/async/watch.hpp"
#include "services/agent_tools/tool_calls/tool_calls.hpp"
#include "utils/ids/uuid.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::agents::claude::runtime::process {
class ClaudeHost;
}
namespace tovalo::agents::claude::subagents::live {
class RunSubagents;
}
namespace tovalo::chat::send {
struct ChatSendRequest;
}
namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::agents::claude::run::app_tools {

inline constexpr std::string_view kDuplicateClaudeToolRequest = "Duplicate Claude tool request.";
// How long a "send_session_message" call waits to learn which agent made it.
inline constexpr std::chrono::seconds kCallingAgentWait{2};

// The contents of one "toolCall" host event.
struct ClaudeToolCall {
    utils::ids::Uuid request_id{};
    std::optional<std::string> tool_use_id;
    std::string tool;
    nlohmann::json arguments;

    // JSON_ERROR for a missing member or a wrong type; VALIDATION_ERROR
    // "Invalid Claude tool event." when "event" is not "toolCall".
    static Result<ClaudeToolCall> from_event(const nlohmann::json& event);
};

// {"instructions", "tools": [{"name", "description", "inputSchema", "approval"}]}.
nlohmann::json capability_list(const services::agent_tools::AppToolBundle& bundle);
// The bundle the tool runtime offers, in the host's form.
platform::async::Task<nlohmann::json> capabilities(std::shared_ptr<platform::shell::AppHandle> app,
                                                   std::shared_ptr<db_utils::SettingsRepository> settings);

// {"method": "toolResult", "requestId", "result": the reply's "result" or null}.
nlohmann::json tool_result_request(const utils::ids::Uuid& request_id, const nlohmann::json& reply);

std::vector<std::string> tool_use_ids(const nlohmann::json& message);

// Which agent of the run made each desktop tool use: none for the lead, else
// the subagent's agent id. Shared by the turn, which fills it, and its call
// tasks, which wait on it; entries stay for the whole turn.
class CallThreads {
public:
    CallThreads();

    // Records the tool uses a message announces, then wakes every waiter. A
    // message of a subagent that no live subagent owns records nothing.
    void observe(const nlohmann::json& message, const subagents::live::RunSubagents& subagents);
    // Enters one batch under the lock and wakes the waiters after it.
    void insert(const std::vector<std::string>& tool_use_ids, const std::optional<std::string>& agent);
    // Found: the agent (none for the lead); not entered: none.
    std::optional<std::optional<std::string>> find(const std::string& tool_use_id) const;
    // The calling agent of the tool use, waiting at most `bound` for it to be
    // entered; none for the lead or when the bound passes first.
    platform::async::Task<std::optional<std::string>> calling_agent(std::string tool_use_id,
                                                                    platform::async::Duration bound);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::optional<std::string>> agents_;
    platform::async::WatchSender<std::uint64_t> batches_;
    std::uint64_t batch_count_ = 0;  // under mutex_
};

// The running desktop tool calls of one turn: one task per call, the abort
// handles by request id, and the ends of the tasks in the order they came.
class AppToolCalls {
public:
    // `runtime`: where the call tasks run (null: the shared runtime).
    explicit AppToolCalls(platform::async::Runtime* runtime = nullptr);
    // Aborts every call still running: a dropped turn leaves no call behind.
    ~AppToolCalls();
    AppToolCalls(const AppToolCalls&) = delete;
    AppToolCalls& operator=(const AppToolCalls&) = delete;

    // Reads the "toolCall" event and starts its call without waiting for the
    // tool; a repeated request id is VALIDATION_ERROR "Duplicate Claude tool
    // request." and starts nothing.
    Result<void> start(const chat::send::ChatSendRequest& request, std::optional<std::string> project_directory,
                       std::shared_ptr<runtime::process::ClaudeHost> host, std::shared_ptr<CallThreads> threads,
                       const nlohmann::json& event);
    // Aborts the call of that request id; an unknown id does nothing.
    void cancel(std::string_view request_id);
    // The next call task to end: nothing when it answered the host or was
    // aborted; the error when the reply could not reach the host or the task
    // ended abnormally. Await only while running() is true.
    platform::async::Task<Result<void>> completed();
    bool running() const { return running_ != 0; }
    // Aborts every call, waits until every task has ended and forgets them.
    platform::async::Task<void> stop_all();

    std::size_t in_map() const { return calls_.size(); }

    struct Call {
        std::uint64_t serial = 0;
        platform::async::TaskHandle<> task;
        std::shared_ptr<std::atomic<bool>> aborted;
    };
    // How one call task ended: `outcome` holds what it returned, when it did.
    struct End {
        std::uint64_t serial = 0;
        std::string request_id;
        std::shared_ptr<std::atomic<bool>> aborted;
        std::expected<void, std::string> joined;
        std::shared_ptr<std::optional<Result<std::string>>> outcome;
    };

    // Where the ends of the call tasks arrive, for a wait on several sources
    // at once; each end taken from it is handed to `collect`.
    platform::async::Receiver<End>& ends() { return ends_.second; }
    // What `completed` answers for one end.
    Result<void> collect(End end);

private:
    void forget(std::uint64_t serial);

    platform::async::Runtime* runtime_;
    std::map<std::string, Call> calls_;     // by request id
    std::map<std::uint64_t, Call> started_; // every task not yet collected
    std::uint64_t next_serial_ = 0;
    std::size_t running_ = 0;
    std::pair<platform::async::UnboundedSender<End>, platform::async::Receiver<End>> ends_;
};

} // namespace tovalo::agents::claude::run::app_tools
