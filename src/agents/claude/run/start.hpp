// Starting a Claude run for one outbox message: the active account's host is
// started, the session's Claude binding checked, the run registered in RUNS
// while its turn executes, and the host stopped again. The session's entry
// leaves RUNS only once the host has stopped: a host that cannot be stopped
// leaves the run registered (and the result uncertain) until `run::cancel`
// stops it. Every failure before the turn is unadmitted.
#pragma once

#include "agents/claude/run/outbox_runs.hpp"
#include "agents/claude/run/turn/turn.hpp"
#include "agents/claude/runtime/process.hpp"
#include "chat/send/request.hpp"
#include "chat/send/send_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "runtime/chat_settings.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace tovalo::agents::claude::run {

inline constexpr std::string_view kSessionHasActiveRun = "The Claude session already has an active run.";

struct RunStartOptions {
    runtime::process::ClaudeHostOptions host;
    turn::TurnTimings timings;
};

// The start the outbox send execution uses unless the application registered
// another `ClaudeRunStarter`.
class HostClaudeRunStarter final : public ClaudeRunStarter {
public:
    explicit HostClaudeRunStarter(RunStartOptions options = {}) : options_(std::move(options)) {}
    platform::async::Task<chat::send::ChatSendOutcome> send(chat::send::ChatSendRequest request, std::string model,
                                                           std::string reasoning_effort) override;

private:
    RunStartOptions options_;
};

// The part of the start that owns the registered run; `host` and `events`
// are the started host's. Called by the start only.
platform::async::Task<chat::send::ChatSendOutcome> run_owned(chat::send::ChatSendRequest request,
                                                             tovalo::runtime::SessionChatSettingsPair selection,
                                                             std::string account_id,
                                                             std::shared_ptr<runtime::process::ClaudeHost> host,
                                                             runtime::process::ClaudeHostEvents events,
                                                             RunStartOptions options);

} // namespace tovalo::agents::claude::run
