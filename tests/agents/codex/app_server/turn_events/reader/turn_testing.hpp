// What the turn tests share: a handler that records every event and may fail
// on the n-th, a client whose commands wait in its queue for the test to take
// them, and builders of routed notifications.
#pragma once

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/client/shared.hpp"
#include "agents/codex/app_server/turn_events/reader/reader.hpp"
#include "agents/codex/app_server/types/notifications.hpp"
#include "agents/codex/app_server/types/turn_requests.hpp"
#include "platform/async/runtime.hpp"

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::agents::codex::app_server::turn_testing {

using chat::approvals::models::ChatApprovalDecision;
using chat::approvals::models::ChatApprovalRequest;
using chat::approvals::models::ChatApprovalRequestId;
using types::notifications::CodexAppServerNotification;
using types::turn_requests::CodexAppServerTurnEvent;
namespace notice = types::notifications;
namespace event = types::turn_requests::turn_event;

// Stands in for the real receiver of turn events. The reading appends events while the test reads
// them, possibly on another thread, so the list is touched only under the mutex. Tests wait on
// count() and compare words().
class RecordingHandler final : public turn_events::reader::CodexAppServerTurnEventHandler {
public:
    // 0: never fails; n: the n-th event fails with "the handler refused".
    explicit RecordingHandler(std::size_t fail_on = 0) : fail_on_(fail_on) {}

    // The event is stored before the failure is decided, so the event that fails is part of
    // events() and count(). With `fail_on` 2 the first call succeeds, the second stores its event
    // and fails, and a third would succeed again.
    platform::async::Task<Result<void>> handle_turn_event(CodexAppServerTurnEvent event) override {
        // Taken under the lock and used after it, so the decision rests on this call's own
        // position and no lock is held at co_return.
        std::size_t count = 0;
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
            count = events_.size();
        }
        if (fail_on_ != 0 && count == fail_on_) co_return Err(AppError::internal_error("the handler refused"));
        co_return Result<void>{};
    }

    // Returns a copy, so the caller can go through it without the lock while more events arrive.
    std::vector<CodexAppServerTurnEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    // The deltas and item ids, one word per event, for compact comparisons.
    std::vector<std::string> words() const {
        std::vector<std::string> out;
        // Works on the copy from events(), which lives until the loop ends. An event holds one
        // kind, so at most one of the checks below adds a word.
        for (const auto& e : events()) {
            if (auto* d = e.get_if<event::AgentMessageDelta>()) out.push_back("delta:" + d->delta);
            if (auto* d = e.get_if<event::CommandExecutionOutputDelta>()) out.push_back("output:" + d->delta);
            if (auto* d = e.get_if<event::FileChangePatchUpdated>()) out.push_back("patch:" + d->item_id);
            // An item without an id gives "started:" with nothing after it, not an error.
            if (auto* d = e.get_if<event::ItemStarted>()) out.push_back("started:" + d->item.value("id", ""));
            if (auto* d = e.get_if<event::ItemCompleted>()) out.push_back("completed:" + d->item.value("id", ""));
            if (e.is<event::TokenUsageUpdated>()) out.push_back("usage");
            if (e.is<event::GoalUpdated>()) out.push_back("goal");
            if (auto* d = e.get_if<event::ApprovalRequested>()) out.push_back("asked:" + d->request.request_id.to_string());
            if (auto* d = e.get_if<event::ApprovalResolved>()) {
                // The decision is added only if there is one: "resolved:2:accept" was answered,
                // while "resolved:1" ended without a decision.
                out.push_back("resolved:" + d->request.request_id.to_string() +
                              (d->decision ? ":" + std::string(chat::approvals::models::wire_name(*d->decision)) : ""));
            }
        }
        return out;
    }

private:
    // Set once in the constructor and not changed after, so it is read without the lock.
    std::size_t fail_on_;
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<CodexAppServerTurnEvent> events_;
};

// Its commands wait in `queue()`; no actor takes them.
class ParkedClient final : public CodexAppServerClient {
public:
    ParkedClient() : CodexAppServerClient(auth::owned_runtime::AppOwnedCodexRuntime{}) {}
    // Gives the queue itself, not a copy: a command received here is gone for take_all() too.
    platform::async::Receiver<client::CodexAppServerCommand>& queue() { return *shared().parked_commands; }
    // Every command queued so far, taken out.
    std::vector<client::CodexAppServerCommand> take_all() {
        // Does not wait. It stops at the first empty try_recv, so commands sent later stay for the
        // next call.
        std::vector<client::CodexAppServerCommand> out;
        while (auto command = queue().try_recv()) out.push_back(std::move(*command));
        return out;
    }
};

// Approvals differ only in the given ids; item and decisions are fixed. The integer id is what
// words() prints, so approval(1) shows up as "asked:1".
inline ChatApprovalRequest approval(std::int64_t id, std::string thread = "t", std::string turn = "u") {
    ChatApprovalRequest r;
    r.request_id = ChatApprovalRequestId::integer(id);
    r.kind = chat::presentation::ChatTimelineApprovalKind::FileChange;
    r.thread_id = std::move(thread);
    r.turn_id = std::move(turn);
    r.item_id = "i";
    r.available_decisions = {ChatApprovalDecision::Accept, ChatApprovalDecision::Decline};
    return r;
}

// The item id is always "m", so tests that compare whole events must expect it.
inline CodexAppServerNotification delta(std::string text, std::string thread = "t", std::string turn = "u") {
    return {notice::AgentMessageDelta{std::move(thread), std::move(turn), "m", std::move(text)}};
}
// Without arguments after the status this is the end of the turn under test, "t" and "u". A
// missing status or error stays unset rather than becoming an empty string.
inline CodexAppServerNotification turn_completed(std::optional<std::string> status,
                                                 std::optional<std::string> error = std::nullopt,
                                                 std::string thread = "t", std::string turn = "u") {
    notice::TurnCompleted done{std::move(thread), std::move(turn), std::nullopt, std::nullopt};
    if (status) done.status = types::terminal_failures::CodexAppServerTurnTerminalStatus::from_status_name(*status);
    if (error) done.error = types::terminal_failures::CodexAppServerTurnError{*error, std::nullopt};
    return {std::move(done)};
}
// `will_retry` false makes the error final for the reader, which then records it and starts its
// grace period. True leaves the turn unaffected.
inline CodexAppServerNotification error_reported(std::string message, bool will_retry, std::string thread = "t",
                                                 std::string turn = "u") {
    return {notice::ErrorReported{std::move(thread), std::move(turn),
                                  types::terminal_failures::CodexAppServerTurnError{std::move(message), "info"},
                                  will_retry}};
}
inline CodexAppServerNotification asked(ChatApprovalRequest request) {
    return {notice::ApprovalRequested{std::move(request)}};
}
// nullopt as the decision stands for an approval that was closed without an answer.
inline CodexAppServerNotification resolved(ChatApprovalRequest request, std::optional<ChatApprovalDecision> decision) {
    return {notice::ApprovalResolved{std::move(request), decision}};
}

// The routes the client asked the actor to forget, in order.
inline std::vector<std::string> forgotten(std::vector<client::CodexAppServerCommand>& commands) {
    // Other kinds of command are passed over, so a test that must rule them out has to check the
    // size of `commands` as well. Each entry reads thread:turn, such as "t:u".
    std::vector<std::string> out;
    for (auto& c : commands) {
        if (auto* f = std::get_if<client::ForgetTurnRoute>(&c)) out.push_back(f->thread_id + ":" + f->turn_id);
    }
    return out;
}

} // namespace tovalo::agents::codex::app_server::turn_testing
