// A running Claude turn's reaction to its host's events and agent messages:
// the idle rule with the joined-message grace, failures, tool calls,
// permissions, context usage, question notifications and the showing of a
// message once the saved transcript proved it delivered.
#include "agents/claude/context_usage/context_usage.hpp"
#include "agents/claude/projection/json_fields.hpp"
#include "agents/claude/projection/tools/interaction.hpp"
#include "agents/claude/run/turn/ending.hpp"
#include "agents/claude/run/turn/turn.hpp"
#include "agents/claude/run/turn/views.hpp"
#include "chat/context_usage/context_usage.hpp"
#include "chat/outbox/service/scope/outbox_scope.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "services/activity_signal/activity_signal.hpp"
#include "services/agent_tools/mobile_notifications/mobile_notifications.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace tovalo::agents::claude::run::turn {

namespace {

namespace fields = projection::fields;

constexpr std::string_view kContextUsageLogTarget = "app::agents::claude::context_usage";
constexpr std::string_view kClaudeAgentLabel = "Claude";

} // namespace

// All three fields must match; Turn::message treats this report as the point where the turn may
// end.
bool is_idle(const nlohmann::json& message) {
    return fields::text_is(message, "type", "system") && fields::text_is(message, "subtype", "session_state_changed") &&
           fields::text_is(message, "state", "idle");
}

// Answers true when the turn is to end; the loop and execute_catch_up both stop on it. An absent
// event means the host's stream is over, which is a failure here because the turn was still
// running. Failures go through fail, whose answer is passed on.
platform::async::Task<bool> Turn::event(std::optional<nlohmann::json> event) {
    if (!event) co_return fail(std::string(kHostDisconnected));
    const std::string* kind = fields::text(*event, "event");
    if (!kind) co_return false;
    if (*kind == "failed") {
        const std::string* error = fields::text(*event, "error");
        co_return fail(error ? *error : std::string(kClaudeFailed));
    }
    if (*kind == "closed") co_return fail(std::string(kClaudeClosedEarly));
    if (*kind == "message") {
        nlohmann::json message = fields::member_or_null(*event, "message");
        co_return co_await this->message(std::move(message));
    }
    if (*kind == "toolCall") {
        // Only starts the call and does not wait for its end. The end comes back later through
        // tools.ends(), which the loop waits on while a tool is running.
        auto started = tools.start(request, project_directory, host, threads, *event);
        if (!started) co_return fail(started.error().to_string());
        co_return false;
    }
    if (*kind == "toolCancel") {
        if (const std::string* request_id = fields::text(*event, "requestId")) tools.cancel(*request_id);
        co_return false;
    }
    if (*kind == "permission" || *kind == "permissionResolved") {
        auto handled = co_await permissions.event(
            permissions::PermissionRun{request.app, request.session_id, request.run_id, project_directory,
                                       native_session_id},
            std::move(*event));
        if (!handled) co_return fail(handled.error().to_string());
        co_return false;
    }
    if (*kind == "contextUsage") {
        co_await keep_context_usage(*event);
        co_return false;
    }
    co_return false;
}

// Handles one agent message. Idle reports decide whether the turn ends; results settle the
// failure; other messages feed the threads, the lead and the view. Idle reports return before the
// proof observes them, and results return before the thread and lead tracking.
platform::async::Task<bool> Turn::message(nlohmann::json message) {
    if (is_idle(message)) {
        // A failure still standing at idle ends the turn at once, even with joined messages
        // waiting: no grace is given.
        if (failure) co_return true;
        for (const auto& entry : proof.messages.entries()) {
            // Only a joined message still in the Waiting state holds the turn open; a withdrawn
            // one, set to Cancelled, does not. A repeated idle report moves the start of the grace
            // forward.
            if (entry.joined && entry.state == delivery::WaitingState::Waiting) {
                // The grace wait ends the loop unless another message comes first.
                grace_since = monotonic_now();
                co_return false;
            }
        }
        co_return true;
    }
    // Activity after an idle report cancels the grace. If idle comes at 100, a message at 103 and
    // idle again at 110, the grace runs from 110, not from 100.
    grace_since.reset();
    proof.messages.observe(message, monotonic_now());

    if (fields::text_is(message, "type", "result")) {
        // A later successful result erases the failure of an earlier one.
        if (fields::is_true(message, "is_error")) {
            failure = ending::result_failure(message);
        } else {
            failure.reset();
        }
        // Stricter than the test above: a result with "is_error" false but a stop reason other
        // than "end_turn" clears the failure, yet is not noted as a success.
        if (ending::is_successful_turn_result(message)) services::activity_signal::note_successful_agent_turn();
        projection.turn_result(message, now_ms());
        auto published = co_await publish_view(std::nullopt);
        if (!published) co_return fail(published.error().to_string());
        co_return false;
    }

    notify_questions(message);
    threads->observe(message, subagents);
    lead.observe_lead(message, subagents, now_ms());
    auto observed = co_await views::observe(*this, message);
    if (!observed) co_return fail(observed.error().to_string());
    co_return false;
}

// Sends a notification for each AskUserQuestion call in a lead message. Messages with a parent
// tool call are passed over, and so are blocks without an id or with input that yields no
// questions.
void Turn::notify_questions(const nlohmann::json& message) const {
    if (!fields::text_is(message, "type", "assistant") || fields::text(message, "parent_tool_use_id")) return;
    const nlohmann::json* content = fields::member(fields::member_or_null(message, "message"), "content");
    if (!content || !content->is_array()) return;
    for (const auto& block : *content) {
        if (!fields::text_is(block, "type", "tool_use") || !fields::text_is(block, "name", "AskUserQuestion")) continue;
        const std::string* id = fields::text(block, "id");
        if (!id) continue;
        auto questions = projection::tools::interaction::async_message(fields::member_or_null(block, "input"));
        if (!questions) continue;
        // Built as its own step because the questions are moved in the call below, and the order
        // in which arguments are evaluated is not fixed.
        std::string text = projection::tools::interaction::question_text(*questions);
        services::agent_tools::mobile_notifications::notify_async_agent_message(
            std::string(kClaudeAgentLabel), *id, request.session_id, request.run_id, project_directory,
            std::move(*questions), std::move(text));
    }
}

// Puts a proven message into the view and only then takes it out of the outbox. A failed publish
// returns early and leaves the outbox entry in place, so the message does not vanish from both. A
// failed removal is only logged, since the message is already shown.
platform::async::Task<Result<void>> Turn::show_delivered(delivery::Waiting entry) {
    // Refers into `entry`, which is taken by value so that it lives in the coroutine frame across
    // both waits.
    const auto& shown = entry.operation;
    projection.user(shown.native_message_id, nlohmann::json(nullptr), &shown, shown.created_at);
    auto published = co_await publish_view(std::nullopt);
    if (!published) co_return Err(std::move(published).error());
    auto removed = co_await chat::outbox::service::scope::remove_committed_operation_from_outbox_scope(
        request.app, request.session_id, shown.operation_id);
    if (!removed) {
        LOG_WARN(delivery::kDeliveryLogTarget,
                 "Could not remove delivered Claude operation '{}' from the outbox for session '{}': {}",
                 shown.operation_id, request.session_id, removed.error().to_string());
    }
    co_return Result<void>{};
}

// Builds the acceptance a joined message gets. Only the operation id comes from the joined
// request; run, thread and turn ids are those of the running turn. The turn id is therefore the
// first message's id, the one take_back compares with the run's message id, and not the id of the
// joined message.
chat::contracts::ChatSendResult Turn::join(const chat::send::ChatSendRequest& joined) const {
    chat::contracts::ChatSendResult accepted;
    accepted.status = chat::contracts::ChatSendStatus::Sending;
    accepted.operation_id = joined.operation_id;
    accepted.run_id = request.run_id;
    accepted.thread_id = native_session_id;
    accepted.turn_id = operation.native_message_id;
    accepted.accepted_at = now_ms();
    return accepted;
}

// Usage is a side matter: facts that cannot be read or published are logged and dropped, and the
// turn goes on.
platform::async::Task<void> Turn::keep_context_usage(const nlohmann::json& event) {
    auto facts = context_usage::facts(fields::member_or_null(event, "usage"), now_ms());
    if (!facts) {
        LOG_WARN(kContextUsageLogTarget, "Claude context usage of session {} was not kept: {}", request.session_id,
                 facts.error().to_string());
        co_return;
    }
    // A session scoped below its base session is not measured: publish drops it.
    auto kept = co_await chat::context_usage::publish(request.app, request.session_id, request.run_id,
                                                      std::move(*facts), project_directory);
    if (!kept) {
        LOG_WARN(kContextUsageLogTarget, "Claude context usage of session {} was not kept: {}", request.session_id,
                 kept.error().to_string());
    }
}

} // namespace tovalo::agents::claude::run::turn
