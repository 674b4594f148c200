// The observer of the approval requests that the app-server client could not
// hand to a registered turn (a child agent thread's, or a watched thread's):
// it picks those of its thread tree, claims each (of several observers only
// one claim succeeds), accepts it automatically for a turn that runs so, or
// shows it as a pending row of the run; stopped, it turns what it still shows
// to expired and declines what is still pending at the app-server.
//
// A primary observer serves a turn this process drives; a non-primary one (a
// watched thread's) holds each event while a primary observer of its thread
// is registered.
#pragma once

#include "agents/codex/turns/observations/observed_approval_requests/state.hpp"
#include "chat/approvals/models.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/task_handle.hpp"
#include "platform/async/watch.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::agents::codex::app_server {
class CodexAppServerClient;
}
namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::turns::observations::observed_approval_requests {

using chat::approvals::models::ChatApprovalDecision;
using chat::approvals::models::ChatApprovalEvent;
using chat::approvals::models::ChatApprovalRequest;

inline constexpr std::string_view kObservedApprovalRequestsLogTarget =
    "app::agents::codex::turns::observations::observed_approval_requests";

// What the stop path and the observer task both need; copies share the
// client, the application handle and the state.
struct ObservedApprovalCleanup {
    std::string session_id;
    std::string run_id;
    // The observed thread: the root every event's ancestry must reach, and
    // the key of the primary claim.
    std::string thread_id;
    // Carried by the rows of requests raised on `thread_id` itself.
    std::optional<std::string> canonical_thread_id;
    std::shared_ptr<app_server::CodexAppServerClient> client;
    std::shared_ptr<platform::shell::AppHandle> app;
    std::shared_ptr<state::ObservedApprovalState> state;

    // Closes the state; queues an expired row for each request that was
    // shown; answers every request taken, shown or not.
    std::vector<ChatApprovalRequest> expire_pending_requests() const;
    // Starts the emission of one live row and returns at once.
    void queue_live_approval_event(ChatApprovalEvent event) const;
    // Actions for the state's operations.
    void present_claimed_request(const ChatApprovalRequest& request) const;
    void present_resolution(const state::ObservedPendingApproval& removed, const ChatApprovalRequest& resolved,
                            std::optional<ChatApprovalDecision> decision) const;
    static void rollback_staged_request(const state::ObservedPendingApproval&) {}
};

// What the observer task owns.
struct ObservedApprovalContext {
    ObservedApprovalCleanup cleanup;
    // Present: only events whose request belongs to exactly this thread.
    std::optional<std::string> scope_thread_id;
    bool waits_for_primary = false;
};

// One registration of a primary observer of a thread; withdrawn when dropped.
class PrimaryApprovalObserverClaim {
public:
    explicit PrimaryApprovalObserverClaim(std::string thread_id);
    ~PrimaryApprovalObserverClaim();
    PrimaryApprovalObserverClaim(PrimaryApprovalObserverClaim&& other) noexcept;
    PrimaryApprovalObserverClaim& operator=(PrimaryApprovalObserverClaim&&) = delete;
    PrimaryApprovalObserverClaim(const PrimaryApprovalObserverClaim&) = delete;
    PrimaryApprovalObserverClaim& operator=(const PrimaryApprovalObserverClaim&) = delete;

private:
    std::optional<std::string> thread_id_;
};

// The number of live primary observers of the thread (0: none).
std::size_t primary_approval_observer_count(const std::string& thread_id);
// A receiver of the registry's change counter, the current value seen.
platform::async::WatchReceiver<std::uint64_t> subscribe_primary_approval_observer_changes();

class ObservedApprovalRequests {
public:
    // Subscribes to the client's approval events first; primary, no scope.
    static ObservedApprovalRequests start(std::shared_ptr<app_server::CodexAppServerClient> client,
                                          std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
                                          std::string run_id, std::string thread_id,
                                          std::optional<std::string> canonical_thread_id);
    // The caller subscribed `approvals` at a moment of its choosing.
    static ObservedApprovalRequests start_with_scope(
        std::shared_ptr<app_server::CodexAppServerClient> client,
        platform::async::BroadcastReceiver<ChatApprovalEvent> approvals, std::shared_ptr<platform::shell::AppHandle> app,
        std::string session_id, std::string run_id, std::string thread_id,
        std::optional<std::string> canonical_thread_id, std::optional<std::string> scope_thread_id, bool primary);

    ObservedApprovalRequests(ObservedApprovalRequests&& other) noexcept;
    ObservedApprovalRequests& operator=(ObservedApprovalRequests&&) = delete;
    ObservedApprovalRequests(const ObservedApprovalRequests&) = delete;
    ObservedApprovalRequests& operator=(const ObservedApprovalRequests&) = delete;
    // Without `stop`: signals the task and leaves it to end on its own,
    // expires the pending requests and declines them in the background.
    ~ObservedApprovalRequests();

    // The orderly end: signal, wait for the task, expire, decline, then
    // release the primary claim. Consumes the handle: its drop does nothing more.
    platform::async::Task<void> stop();

    const ObservedApprovalCleanup& cleanup() const { return cleanup_; }

private:
    struct Parts {
        ObservedApprovalCleanup cleanup;
        std::optional<PrimaryApprovalObserverClaim> primary_claim;
        std::optional<platform::async::WatchSender<bool>> stop;
        platform::async::TaskHandle<> task;
    };
    explicit ObservedApprovalRequests(Parts parts);
    static platform::async::Task<void> stop_parts(Parts parts);

    ObservedApprovalCleanup cleanup_;
    std::optional<PrimaryApprovalObserverClaim> primary_claim_;
    std::optional<platform::async::WatchSender<bool>> stop_;
    platform::async::TaskHandle<> task_;
    bool ended_ = false;
};

// Declines the requests still pending at the app-server; failures are logged.
platform::async::Task<void> decline_observed_approvals(std::shared_ptr<app_server::CodexAppServerClient> client,
                                                       std::vector<ChatApprovalRequest> requests);

} // namespace tovalo::agents::codex::turns::observations::observed_approval_requests
