// Taking a steering message back from the turn that holds it as pending
// input, whichever agent runs that turn, so that it can be sent again as a
// turn of its own.
#pragma once

#include "agents/codex/app_server/types/pending_input_replay.hpp"
#include "platform/async/task_fwd.hpp"

#include <memory>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::dispatch::send {

using codex::app_server::PendingInputReplayOutcome;

// The live Claude run of the session when it is on `turn_id`, else the
// session's Codex app-server turn (the app-server checks the expected turn).
// Never fails: whatever cannot be asked or read is Unconfirmed. `app` holds
// the Codex app-server registry.
platform::async::Task<PendingInputReplayOutcome> detach_pending_input_for_replay(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id, std::string thread_id,
    std::string turn_id, std::string client_user_message_id);

} // namespace tovalo::agents::dispatch::send
