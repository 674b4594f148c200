/*
 * Carries one approval event of the observed thread tree to its end. The observer loop first asks
 * for the root of the event's thread, which comes from the loop's cache or from a lookup under a
 * time limit. A new request is then staged in the shared state, claimed, and accepted
 * automatically or shown as a row; a resolved one leaves the state. The lookup and the claim race
 * the stop signal, and a claim cut short leaves its request staged for the stop path.
 */
#include "agents/codex/turns/observations/observed_approval_requests/matching_approval_event.hpp"

#include "agents/codex/app_server/approvals/resolution.hpp"
#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/client/session/settings.hpp"
#include "agents/codex/app_server/client/shared.hpp"
#include "platform/log/log.hpp"

#include <variant>

namespace tovalo::agents::codex::turns::observations::observed_approval_requests::matching_approval_event {

namespace {

using app_server::CodexAppServerClient;
using RootLookup = std::expected<Result<std::string>, platform::async::Elapsed>;

platform::async::Task<RootLookup> approval_root_lookup(std::shared_ptr<CodexAppServerClient> client,
                                                       std::string thread_id) {
    co_return co_await platform::async::timeout(kRootAncestryLimit,
                                                client->root_thread_id_for_direct_input(std::move(thread_id)));
}

platform::async::Task<Result<bool>> approval_claim(std::shared_ptr<CodexAppServerClient> client,
                                                   ChatApprovalRequest request) {
    co_return co_await client->claim_observed_approval(std::move(request));
}

std::string approval_id_text(const ChatApprovalRequest& request) { return request.request_id.to_string(); }

// Declines the one request and drops it from the state without a row.
platform::async::Task<void> decline_and_unstage(const ObservedApprovalCleanup& cleanup, const ChatApprovalRequest& request) {
    // The decline logs its own failure and returns nothing, so the entry is removed even when the
    // decline did not succeed.
    co_await decline_observed_approvals(cleanup.client, std::vector<ChatApprovalRequest>{request});
    cleanup.state->remove_request_while(request, &ObservedApprovalCleanup::rollback_staged_request);
}

// Queues no row on any path, and on each of its three exits the request leaves the state. The two
// failures decline it first, because the claim is held here and the request still lacks an answer.
platform::async::Task<void> accept_automatically(const ObservedApprovalCleanup& cleanup,
                                                 const ChatApprovalRequest& request) {
    auto resolution = app_server::approvals::resolution::automatic_acceptance_resolution(request);
    if (!resolution) {
        LOG_WARN(kObservedApprovalRequestsLogTarget, "Codex approval request '{}' cannot be accepted automatically",
                 approval_id_text(request));
        co_await decline_and_unstage(cleanup, request);
        co_return;
    }
    auto resolved = co_await cleanup.client->resolve_approval(std::move(*resolution));
    if (!resolved) {
        LOG_WARN(kObservedApprovalRequestsLogTarget, "Failed to accept Codex approval request '{}' automatically: {}",
                 approval_id_text(request), resolved.error().to_string());
        co_await decline_and_unstage(cleanup, request);
        co_return;
    }
    cleanup.state->remove_request_while(request, &ObservedApprovalCleanup::rollback_staged_request);
}

} // namespace

platform::async::Task<std::optional<std::string>> resolve_root_thread_id(std::shared_ptr<CodexAppServerClient> client,
                                                                         std::string thread_id, RootCache& cache,
                                                                         stop_race::StopSignal& stop) {
    // With root 'A' stored for child 'B', a second event from 'B' returns 'A' here without a
    // lookup or a wait.
    if (auto it = cache.find(thread_id); it != cache.end()) co_return it->second;
    // The result has three layers: an empty optional for a changed stop signal, then the time
    // limit, then the lookup's own error. The id is copied because the log lines and the cache key
    // still need it.
    auto looked_up = co_await stop_race::until_stop_changes(stop, approval_root_lookup(std::move(client), thread_id));
    if (!looked_up) co_return std::nullopt;
    if (!*looked_up) {
        LOG_WARN(kObservedApprovalRequestsLogTarget,
                 "Timed out resolving root ancestry for Codex approval on thread '{}' after {} seconds", thread_id,
                 kRootAncestryLimit.count());
        co_return std::nullopt;
    }
    auto& root = **looked_up;
    if (!root) {
        LOG_WARN(kObservedApprovalRequestsLogTarget, "Failed to resolve root ancestry for Codex approval on thread '{}': {}",
                 thread_id, root.error().to_string());
        co_return std::nullopt;
    }
    // Reached by a successful lookup alone, so after a timeout or an error the next event of the
    // thread asks again. The copy into the cache must come before the move in the return.
    cache.insert_or_assign(thread_id, *root);
    co_return std::move(*root);
}

platform::async::Task<MatchingEventOutcome> handle_matching_approval_event(const ObservedApprovalContext& context,
                                                                           ChatApprovalEvent event,
                                                                           stop_race::StopSignal& stop) {
    const ObservedApprovalCleanup& cleanup = context.cleanup;
    if (auto* resolved = std::get_if<ChatApprovalEvent::Resolved>(&event.value)) {
        cleanup.state->remove_request_while(resolved->request, [&](const state::ObservedPendingApproval& removed) {
            cleanup.present_resolution(removed, resolved->request, resolved->decision);
        });
        co_return MatchingEventOutcome::Continue;
    }

    const ChatApprovalRequest request = std::get<ChatApprovalEvent::Requested>(event.value).request;
    // Staged before the claim, so that a stop during the claim's wait finds the request in the
    // state and can decline it. A refused staging ends before the claim and leaves nothing to
    // undo.
    if (!cleanup.state->stage_request(request)) co_return MatchingEventOutcome::Continue;

    auto claimed = co_await stop_race::until_stop_changes(stop, approval_claim(cleanup.client, request));
    // Staged and never shown: the stop path declines it.
    if (!claimed) co_return MatchingEventOutcome::Stop;
    if (!*claimed) {
        LOG_WARN(kObservedApprovalRequestsLogTarget, "Failed to claim observed Codex approval request '{}': {}",
                 approval_id_text(request), claimed->error().to_string());
        co_await decline_and_unstage(cleanup, request);
        co_return MatchingEventOutcome::Continue;
    }
    // A plain false means the claim was not won here. The entry is dropped without a decline,
    // which would answer a request that another observer holds.
    if (!**claimed) {
        cleanup.state->remove_request_while(request, &ObservedApprovalCleanup::rollback_staged_request);
        co_return MatchingEventOutcome::Continue;
    }

    // Asked with the request's own thread and turn, since a child agent's request carries a thread
    // id other than the observed one.
    if (app_server::client::session::settings::turn_auto_accepts_approvals(
            *cleanup.client->shared().publishers.turn_settings, request.thread_id, request.turn_id)) {
        co_await accept_automatically(cleanup, request);
        co_return MatchingEventOutcome::Continue;
    }
    cleanup.state->present_request_while(
        request, [&](const ChatApprovalRequest& stored) { cleanup.present_claimed_request(stored); });
    co_return MatchingEventOutcome::Continue;
}

} // namespace tovalo::agents::codex::turns::observations::observed_approval_requests::matching_approval_event
