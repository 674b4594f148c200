// The state of one running Claude turn: the run's own message, the live
// projection, the live subagents, the delivery proof, the waiting
// permissions, the running desktop tool calls and the lead-message
// bookkeeping. Built once the message was sent, changed only by the run's
// own task and handed to the ending.
#pragma once

#include "agents/claude/history/settlement.hpp"
#include "agents/claude/permissions/turn_permissions.hpp"
#include "agents/claude/projection/projection.hpp"
#include "agents/claude/run/app_tools.hpp"
#include "agents/claude/run/delivery.hpp"
#include "agents/claude/run/runs.hpp"
#include "agents/claude/run/steer.hpp"
#include "agents/claude/run/turn/publish.hpp"
#include "agents/claude/run/turn/wait.hpp"
#include "agents/claude/runtime/process.hpp"
#include "agents/claude/runtime/storage.hpp"
#include "agents/claude/subagents/lead_messages.hpp"
#include "agents/claude/subagents/live.hpp"
#include "chat/send/request.hpp"
#include "chat/send/send_error.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/task_fwd.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace tovalo::agents::claude::run::turn {

// Lead-message reads waiting to be shown.
inline constexpr std::size_t kLeadReadCapacity = 8;

inline constexpr std::string_view kTurnLogTarget = "app::agents::claude::run::turn";

inline constexpr std::string_view kHostDisconnected = "The Claude host disconnected.";
inline constexpr std::string_view kClaudeFailed = "Claude failed.";
inline constexpr std::string_view kClaudeClosedEarly = "Claude closed before the run completed.";
inline constexpr std::string_view kNotConfirmedInSavedHistory =
    "Claude has not confirmed this message in its saved history. It will not be sent again automatically.";

// The times of a turn's loop and ending; tests shorten them.
struct TurnTimings {
    // The run's heartbeat and the look at the aborted runs; due at once.
    platform::async::Duration tick = std::chrono::seconds(2);
    // How long an idle host may leave a joined message untaken.
    platform::async::Duration grace = std::chrono::seconds(10);
    // The settlement of the ended run's live rows.
    platform::async::Duration settle_limit = std::chrono::seconds(45);
    std::size_t event_backlog = kHostEventBacklog;
};

// What the run hands over when it builds its turn.
struct TurnStart {
    chat::send::ChatSendRequest request;
    // The reasoning effort of the send's selection.
    std::string reasoning_effort;
    // The app session's project directory.
    std::string project_directory;
    std::shared_ptr<runtime::process::ClaudeHost> host;
    std::shared_ptr<ActiveRun> run;
    std::string native_session_id;
    // The claimed operation of the run's own message, already sent.
    runtime::storage::ClaudeOperation operation;
    // For the hosts of transcript checks and the turn's tasks (tests).
    runtime::process::ClaudeHostOptions host_options;
    TurnTimings timings;
};

// The host reports that it has finished the work it was given: "type"
// "system", "subtype" "session_state_changed", "state" "idle".
bool is_idle(const nlohmann::json& message);

class Turn {
public:
    // Loads the session's Claude operations; a failure to do so is uncertain:
    // the message has been sent, so sending it again is no longer safe.
    static platform::async::Task<std::expected<std::unique_ptr<Turn>, chat::send::ChatSendError>> create(
        TurnStart start);

    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    // Replaces any earlier failure text; true: the loop ends.
    bool fail(std::string text) {
        failure = std::move(text);
        return true;
    }

    // One host event, none at the end of the stream; true ends the loop.
    platform::async::Task<bool> event(std::optional<nlohmann::json> event);
    // One agent message of a "message" event; true ends the loop.
    platform::async::Task<bool> message(nlohmann::json message);
    // The mobile notifications for the questions the lead agent asks.
    void notify_questions(const nlohmann::json& message) const;
    // A message the saved transcript proved delivered: shown as the user's
    // row and taken out of the outbox.
    platform::async::Task<Result<void>> show_delivered(delivery::Waiting entry);
    // The acceptance of a message joined into this turn.
    chat::contracts::ChatSendResult join(const chat::send::ChatSendRequest& joined) const;
    // Serves one steering request; its own host requests wait through `events`.
    // A request for the host first takes in the events the host has already
    // handed over: when they end the turn, the request is refused unserved
    // and true ends the loop.
    platform::async::Task<bool> steer(Steer steer, HostEventQueue& events);
    // A "contextUsage" event: stored and announced; a failure is only logged.
    platform::async::Task<void> keep_context_usage(const nlohmann::json& event);
    // A subagent's message may start a detached read of its history for the
    // lead agent's messages to it; the result comes back on `lead_reads`.
    void read_lead_messages(const nlohmann::json& message);
    // A finished read: its new lead messages folded into the subagent's view
    // and published; only a publish failure is returned.
    platform::async::Task<Result<void>> show_lead_messages(subagents::lead_messages::LeadRead read);

    // Where the turn's own projection (no thread) or a subagent's view is published.
    PublishTarget publish_target(std::optional<std::string> thread = std::nullopt) const;
    // Publishes the turn's own projection (no thread) or a subagent's view; a
    // `streamed` change that comes too soon after the last publish of its
    // target is held back (`StreamedPublishing`).
    platform::async::Task<Result<void>> publish_view(std::optional<std::string> thread, bool streamed = false);
    // Publishes the held-back targets whose interval has passed, or all of
    // them; every target is tried, and the first failure returned.
    platform::async::Task<Result<void>> publish_held(bool all);
    // The runtime clock's wall time in epoch milliseconds (0 before the epoch).
    std::int64_t now_ms() const;
    platform::async::Clock::MonoTime monotonic_now() const { return clock->monotonic_now(); }

    runtime::storage::ClaudeOperation operation;
    // Claude message id to operation: the session's operations when the turn
    // was built, plus every message joined into it.
    std::unordered_map<std::string, runtime::storage::ClaudeOperation> operations;
    projection::Projection projection;
    subagents::live::RunSubagents subagents;
    history::settlement::OverlayLimits limits;
    StreamedPublishing streamed;
    delivery::DeliveryProof proof;
    permissions::PendingPermissions permissions;
    app_tools::AppToolCalls tools;
    std::shared_ptr<app_tools::CallThreads> threads;
    subagents::lead_messages::LeadMessages lead;
    platform::async::Sender<subagents::lead_messages::LeadRead> lead_read_sender;
    platform::async::Receiver<subagents::lead_messages::LeadRead> lead_reads;
    std::optional<std::string> failure;
    bool aborted = false;
    // When the host reported the turn idle while a joined message still waited.
    std::optional<platform::async::Clock::MonoTime> grace_since;

    chat::send::ChatSendRequest request;
    std::shared_ptr<runtime::process::ClaudeHost> host;
    std::shared_ptr<ActiveRun> run;
    std::string project_directory;
    std::string native_session_id;
    runtime::process::ClaudeHostOptions host_options;
    TurnTimings timings;
    std::shared_ptr<platform::async::Clock> clock;

private:
    Turn(TurnStart start, std::unordered_map<std::string, runtime::storage::ClaudeOperation> operations,
         std::pair<platform::async::Sender<subagents::lead_messages::LeadRead>,
                   platform::async::Receiver<subagents::lead_messages::LeadRead>> lead_queue);
};

// The ending: stops the host, settles what the turn leaves and answers the
// run's result (the saved history decides whether the message was
// delivered). Consumes the turn.
platform::async::Task<chat::send::ChatSendOutcome> finish(std::unique_ptr<Turn> turn);

} // namespace tovalo::agents::claude::run::turn
