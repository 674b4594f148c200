// The "started" payload of a run, emitted through the chat stream as soon as
// the Codex outbox send, the Codex goal run or the Claude run has started it.
#pragma once

#include <optional>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::send::live::live_events::start {

// {"event":"started","appSessionId","threadId","runId","operationId","timestamp"}
// with null for an absent thread or operation and the current time.
void emit_send_started_event(platform::shell::AppHandle& app, std::string_view app_session_id,
                             std::optional<std::string_view> thread_id, std::string_view run_id,
                             std::optional<std::string_view> operation_id);

} // namespace tovalo::chat::send::live::live_events::start
