// One chat message as one Claude turn on a host the run has started: the only
// place a message is admitted to Claude. The turn opens the host's session,
// claims the message, sends it, follows the host until the turn ends, takes
// further messages joined into it, and settles. A failure before the message
// was written to the host is unadmitted (it may be sent again); any later one
// is uncertain.
#pragma once

#include "agents/claude/run/runs.hpp"
#include "agents/claude/run/steer.hpp"
#include "agents/claude/run/turn/turn.hpp"
#include "agents/claude/runtime/process.hpp"
#include "chat/send/request.hpp"
#include "chat/send/send_error.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/task_fwd.hpp"
#include "platform/async/watch.hpp"
#include "runtime/chat_agent.hpp"
#include "runtime/chat_settings.hpp"
#include "runtime/session.hpp"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace tovalo::agents::claude::run::turn {

inline constexpr std::string_view kStoppedBeforeSending = "The run was stopped before sending.";

// The "open" request of the session: "permissionMode" from the access mode
// (a send without one counts as "read-only": "plan"), "effort" only when it
// is not "default".
nlohmann::json open_request(const tovalo::runtime::SessionChatSettingsPair& selection, tovalo::runtime::ChatAccessMode mode,
                            const std::string& cwd, const std::string& native_session_id,
                            const nlohmann::json& app_capabilities, const std::string& instructions);

// Returns once the turn has ended and been settled, or preparation failed.
// The run's entry in RUNS is the caller's; `steers` stays with the caller,
// which refuses what is left in it.
platform::async::Task<chat::send::ChatSendOutcome> execute(
    chat::send::ChatSendRequest request, tovalo::runtime::SessionChatSettingsPair selection,
    tovalo::runtime::Session session, std::string native_session_id, std::shared_ptr<ActiveRun> run,
    runtime::process::ClaudeHostEvents events, platform::async::WatchReceiver<bool> abort,
    platform::async::Receiver<Steer>& steers, runtime::process::ClaudeHostOptions host_options = {},
    TurnTimings timings = {});

} // namespace tovalo::agents::claude::run::turn
