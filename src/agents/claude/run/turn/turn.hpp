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
#include "agents/claude/runtime/process.hpp"
#include "agents/claude/runtime/storage.hpp"
#include "agents/claude/subagents/lead_messages.hpp"
#include "agents/claude/subagents/live.hpp"
#include "chat/send/request.hpp"
#include "chat/send/send_error.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace tovalo::agents::claude::run::turn {

// Lead-message reads waiting to be shown.
inline constexpr std::size_t kLeadReadCapacity = 8;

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
};

class Turn {
public:
    // Loads the session's Claude operations; a failure to do so is uncertain:
    // the message has been sent, so sending it again is no longer safe.
    static platform::async::Task<std::expected<std::unique_ptr<Turn>, chat::send::ChatSendError>> create(
        TurnStart start);

    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    // Replaces any earlier failure text.
    void fail(std::string text) { failure = std::move(text); }

    runtime::storage::ClaudeOperation operation;
    // Claude message id to operation: the session's operations when the turn
    // was built, plus every message joined into it.
    std::unordered_map<std::string, runtime::storage::ClaudeOperation> operations;
    projection::Projection projection;
    subagents::live::RunSubagents subagents;
    history::settlement::OverlayLimits limits;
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

private:
    Turn(TurnStart start, std::unordered_map<std::string, runtime::storage::ClaudeOperation> operations,
         std::pair<platform::async::Sender<subagents::lead_messages::LeadRead>,
                   platform::async::Receiver<subagents::lead_messages::LeadRead>> lead_queue);
};

} // namespace tovalo::agents::claude::run::turn
