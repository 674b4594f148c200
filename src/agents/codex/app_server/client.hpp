// A client of one Codex app-server: a shared handle on the app-server's actor,
// which owns the child and serialises all traffic with it. Everything the
// client asks goes to the actor as a command; the actor publishes what the
// app-server announces on the client's fan-outs. Callers obtain a client
// together with a lease from the app-server registry and keep the lease while
// they use it.
#pragma once

#include "agents/codex/app_server/approvals/resolution.hpp"
#include "agents/codex/app_server/types/goals_and_access.hpp"
#include "agents/codex/app_server/types/pending_input_replay.hpp"
#include "chat/approvals/models.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tovalo::agents::codex::auth::owned_runtime {
struct AppOwnedCodexRuntime;
}

namespace tovalo::agents::codex::app_server::transport::process {
class CodexAppServer;
}

namespace tovalo::agents::codex::app_server::client {
struct ClientShared;
}

// Thread, goal, account and model requests.
namespace tovalo::db_utils {
struct CodexHistorySource;
}
namespace tovalo::platform::sql {
class Pool;
}
namespace tovalo::runtime {
struct ChatModelOption;
}
namespace tovalo::agents::codex::app_server::options {
struct CodexAppServerRequestOptions;
struct CodexAppServerThreadSettingsUpdate;
}
namespace tovalo::agents::codex::app_server::client::conversation::threads {
enum class CodexThreadHistoryMode;
}

// Turns: opening, starting, re-joining and reading.
namespace tovalo::platform::async {
template <class T>
class Receiver;
}
namespace tovalo::agents::codex::app_server::types::notifications {
struct CodexAppServerNotification;
}
namespace tovalo::agents::codex::app_server::types::terminal_failures {
struct CodexAppServerTurnFailure;
}
namespace tovalo::agents::codex::app_server::types::turn_requests {
struct CodexAppServerTurnRequest;
struct CodexAppServerTurnEvent;
struct CodexAppServerTurnControl;
}
namespace tovalo::agents::codex::app_server::client::conversation::turns {
class CodexAppServerPreparedTurnStart;
struct CodexAppServerStartedTurn;
struct CodexAppServerTurnDispatchFailure;
struct CodexAppServerRejoinedTurn;
}
namespace tovalo::agents::codex::app_server::turn_events::reader {
class CodexAppServerTurnEventHandler;
}

namespace tovalo::agents::codex::app_server {

inline constexpr std::chrono::seconds kDefaultRequestTimeout{30};
inline constexpr std::chrono::seconds kCommandQueueTimeout{5};
inline constexpr std::chrono::seconds kApprovalReplyTimeout{6};

class CodexAppServerClient {
public:
    // Starts the app-server of `runtime` and its actor (null `rt`: the shared
    // runtime, whose clock its limits follow).
    static platform::async::Task<Result<std::shared_ptr<CodexAppServerClient>>> spawn(
        auth::owned_runtime::AppOwnedCodexRuntime runtime, platform::async::Runtime* rt = nullptr);
    // The same start, for a browser sign-in or an isolated client.
    static platform::async::Task<Result<std::shared_ptr<CodexAppServerClient>>> spawn_for_login(
        auth::owned_runtime::AppOwnedCodexRuntime runtime, platform::async::Runtime* rt = nullptr);
    // Hands a started server to a new actor on `rt`. Cannot fail.
    static std::shared_ptr<CodexAppServerClient> with_server(
        std::unique_ptr<transport::process::CodexAppServer> server, auth::owned_runtime::AppOwnedCodexRuntime runtime,
        platform::async::Runtime& rt);

    // The last handle gone, the actor stops and shuts its child down.
    virtual ~CodexAppServerClient();
    CodexAppServerClient(const CodexAppServerClient&) = delete;
    CodexAppServerClient& operator=(const CodexAppServerClient&) = delete;

    // `request_with_timeout` under the default 30 s.
    virtual platform::async::Task<Result<nlohmann::json>> request(std::string method, nlohmann::json params);
    // At most 5 s to hand the request to the actor, then the limit plus 1 s
    // for the answer; the actor itself gives up at the limit.
    platform::async::Task<Result<nlohmann::json>> request_with_timeout(std::string method, nlohmann::json params,
                                                                       std::chrono::seconds limit);

    // Hands the resolution to the actor (at most 5 s to queue it, then 6 s for
    // the actor's answer), which checks it against its pending request and
    // answers the app-server.
    virtual platform::async::Task<Result<void>> resolve_approval(CodexAppServerApprovalResolution resolution);
    // True when the caller now holds the observed request; no limit on the reply.
    platform::async::Task<Result<bool>> claim_observed_approval(chat::approvals::models::ChatApprovalRequest request);
    // Declines those of `requests` still pending exactly as given.
    platform::async::Task<Result<void>> decline_observed_approvals(
        std::vector<chat::approvals::models::ChatApprovalRequest> requests);

    // Queues the interrupt (at most 5 s) and returns; nothing waits for it to
    // be written or answered.
    platform::async::Task<Result<void>> abandon_turn(std::string thread_id, std::string turn_id);
    // Drops the turn's route; a stopped actor makes it a no-op.
    platform::async::Task<void> forget_turn_route(std::string thread_id, std::string turn_id);

    // "account/rateLimits/read" with null params; the reply's result unchanged.
    platform::async::Task<Result<nlohmann::json>> read_account_rate_limits();

    // "turn/detachPendingInputForReplay": asks the app-server to withdraw the
    // pending input `client_user_message_id` from the expected turn. Never
    // Unconfirmed: an answer without a known outcome is EXTERNAL_SERVICE_ERROR,
    // and every failure of `request` is returned as it is.
    platform::async::Task<Result<PendingInputReplayOutcome>> detach_pending_input_for_replay(
        std::string thread_id, std::string expected_turn_id, std::string client_user_message_id);

    // Thread, goal, account and model requests; each sends through `request`
    // and returns its failures unchanged.
    // The "thread" of "thread/read".
    platform::async::Task<Result<nlohmann::json>> read_thread(std::string thread_id, bool include_turns);
    platform::async::Task<Result<client::conversation::threads::CodexThreadHistoryMode>> thread_history_mode(
        std::string thread_id);
    // The whole "thread/items/list" result, unchecked.
    platform::async::Task<Result<nlohmann::json>> list_thread_items(
        std::string thread_id, std::optional<std::string> path, std::vector<db_utils::CodexHistorySource> sources,
        std::optional<std::string> cursor, std::uint64_t page_size);
    // "thread/start" asking for paginated history; the new thread id.
    platform::async::Task<Result<std::string>> start_thread(options::CodexAppServerRequestOptions request);
    platform::async::Task<Result<std::string>> start_thread_with_config(
        options::CodexAppServerRequestOptions request, std::optional<nlohmann::json> config);
    // The thread read through its exact JSONL source; every path must be absolute.
    platform::async::Task<Result<nlohmann::json>> read_thread_at_path(
        std::string thread_id, std::string path, std::vector<db_utils::CodexHistorySource> sources);
    // Drops the thread's cached settings only once the app-server unloaded it.
    platform::async::Task<Result<void>> unload_thread(std::string thread_id);
    // The reverted turn id; none when the app-server does not know the thread.
    platform::async::Task<Result<std::optional<std::string>>> revert_latest_turn(std::string thread_id);
    // The id of the turn revert_latest_turn would revert, nothing reverted;
    // none when the app-server does not know the thread.
    platform::async::Task<Result<std::optional<std::string>>> latest_turn_to_revert(std::string thread_id);
    // Reverts the thread to before `turn_id`: true. With `only_if_latest` the
    // thread's latest turn is read first, and when it is another one nothing
    // is reverted: false. None when the app-server does not know the thread.
    platform::async::Task<Result<std::optional<bool>>> revert_turn(std::string thread_id, std::string turn_id,
                                                                   bool only_if_latest);
    // "thread/settings/update"; the reply is not used.
    platform::async::Task<Result<void>> update_thread_settings(
        std::string thread_id, options::CodexAppServerThreadSettingsUpdate update);
    // Walks "parentThreadId" up to the thread without a parent.
    platform::async::Task<Result<std::string>> root_thread_id_for_direct_input(std::string thread_id);
    platform::async::Task<Result<std::optional<types::goals_and_access::CodexAppServerThreadGoal>>> get_thread_goal(
        std::string thread_id);
    // `token_budget`: none keeps it, a none inside clears it, a number sets it.
    platform::async::Task<Result<types::goals_and_access::CodexAppServerThreadGoal>> set_thread_goal(
        std::string thread_id, std::optional<std::string> objective,
        std::optional<types::goals_and_access::CodexAppServerThreadGoalStatus> status,
        std::optional<std::optional<std::int64_t>> token_budget);
    // The usable entries of the catalog, in its order.
    platform::async::Task<Result<std::vector<runtime::ChatModelOption>>> list_models();
    // Starts, once per client, the task that links announced child threads.
    void ensure_descendant_source_observer(std::shared_ptr<platform::sql::Pool> pool);

    // Opening a thread and starting or re-joining a turn; defined in
    // client/conversation/turn_starts.cpp. The turn's notifications then come
    // on the route the start or re-join hands back.
    // A blank thread id starts a new thread; any other is resumed exactly as
    // given and must come back byte for byte.
    platform::async::Task<Result<std::string>> open_thread_for_turn(types::turn_requests::CodexAppServerTurnRequest request);
    // Holds a place in the actor's queue (at most 5 s to get one) with the
    // "turn/start" params final; `boundary` runs when it is dispatched.
    platform::async::Task<Result<client::conversation::turns::CodexAppServerPreparedTurnStart>> prepare_turn_start(
        std::string thread_id, types::turn_requests::CodexAppServerTurnRequest request,
        std::optional<platform::async::Task<std::expected<void, std::string>>> boundary);
    // Prepare, then dispatch; a failed preparation fails before hand-over.
    platform::async::Task<std::expected<client::conversation::turns::CodexAppServerStartedTurn,
                                        client::conversation::turns::CodexAppServerTurnDispatchFailure>>
    prepare_turn_start_for_thread_with_boundary(std::string thread_id,
                                                types::turn_requests::CodexAppServerTurnRequest request,
                                                std::optional<platform::async::Task<std::expected<void, std::string>>> boundary);
    // The same without a boundary.
    platform::async::Task<std::expected<client::conversation::turns::CodexAppServerStartedTurn,
                                        client::conversation::turns::CodexAppServerTurnDispatchFailure>>
    start_turn_for_thread(std::string thread_id, types::turn_requests::CodexAppServerTurnRequest request);
    // "thread/resume" with the thread's turns: the expected turn, else the
    // running one, else the last ended one (routed only while it runs); none
    // when the thread has no such turn. Without an expected turn, no turn
    // listed before `not_before_turn_id` is chosen, and none at all when the
    // thread does not list it.
    platform::async::Task<Result<std::optional<client::conversation::turns::CodexAppServerRejoinedTurn>>>
    resume_thread_turn_with_selection(std::string thread_id, std::optional<std::string> expected_turn_id,
                                      types::turn_requests::CodexAppServerTurnRequest request,
                                      std::optional<std::string> not_before_turn_id = std::nullopt);

    // Reading a turn; defined in turn_events/reader/. The handler must
    // outlive the call and sees the turn's events one at a time, in order.
    // The reply text, or how the turn failed. With `quiet_bound`, a turn that
    // sends nothing at all for that long is interrupted and ends as
    // interrupted: a turn joined while it runs may be one that nobody runs.
    platform::async::Task<std::expected<std::string, types::terminal_failures::CodexAppServerTurnFailure>>
    read_turn_to_completion_with_events(
        std::string thread_id, std::string turn_id,
        platform::async::Receiver<types::notifications::CodexAppServerNotification> notifications,
        std::optional<platform::async::Receiver<types::turn_requests::CodexAppServerTurnControl>> controls,
        turn_events::reader::CodexAppServerTurnEventHandler& handler,
        std::optional<platform::async::Duration> quiet_bound = std::nullopt);
    // Hands the event to the handler; on its error the turn's route is
    // forgotten before the error is returned.
    platform::async::Task<Result<void>> dispatch_turn_event(turn_events::reader::CodexAppServerTurnEventHandler& handler,
                                                            types::turn_requests::CodexAppServerTurnEvent event,
                                                            std::string thread_id, std::string turn_id);
    // Empties `pending` and hands each approval to the handler as resolved
    // without decision; the first handler error stops it.
    platform::async::Task<Result<void>> expire_pending_turn_approvals(
        turn_events::reader::CodexAppServerTurnEventHandler& handler,
        std::unordered_map<chat::approvals::models::ChatApprovalRequestId, chat::approvals::models::ChatApprovalRequest>&
            pending,
        std::string thread_id, std::string turn_id);
    // The closing sequence of a turn whose connection broke: approvals
    // expired (an error there only logged), route forgotten, `failure` back.
    platform::async::Task<types::terminal_failures::CodexAppServerTurnFailure> turn_connection_lost(
        turn_events::reader::CodexAppServerTurnEventHandler& handler, std::string thread_id, std::string turn_id,
        std::unordered_map<chat::approvals::models::ChatApprovalRequestId, chat::approvals::models::ChatApprovalRequest>&
            pending,
        types::terminal_failures::CodexAppServerTurnFailure failure);

    // Ends once the actor no longer takes commands.
    platform::async::Task<void> wait_until_closed();
    // True only once the actor has shut its child down.
    bool process_has_stopped() const;
    platform::async::Task<void> wait_until_process_stopped();
    // No turn start enters the queue once this returns.
    void close_turn_start_admission_gate();
    bool turn_start_admission_open() const;
    // SIGKILL through the child's pidfd, even while the actor is blocked or
    // its queue is full; the actor then finds its child gone and stops.
    void kill_process();
    std::optional<pid_t> process_id() const;
    // The runtime the app-server was started for.
    const auth::owned_runtime::AppOwnedCodexRuntime& runtime() const;
    // False once the actor no longer takes commands.
    bool command_channel_open() const;

    // The actor-side state: fan-outs, settings maps and the command queue.
    client::ClientShared& shared() const { return *shared_; }

protected:
    // A handle on no app-server: every command finds the actor closed.
    CodexAppServerClient();
    // A handle for `runtime` whose commands wait in `shared().parked_commands`
    // for a scripted actor to take them.
    explicit CodexAppServerClient(auth::owned_runtime::AppOwnedCodexRuntime runtime);

private:
    explicit CodexAppServerClient(std::shared_ptr<client::ClientShared> shared);
    std::shared_ptr<client::ClientShared> shared_;
};

} // namespace tovalo::agents::codex::app_server
