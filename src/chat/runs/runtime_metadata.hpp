// The runtime event of a live run: the "chat:stream" event with "event" =
// "runtime", sent after each context usage update of a run.
#pragma once

#include "chat/contracts/runs.hpp"

#include <optional>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::chat::runs {

// Emits {"event":"runtime","appSessionId","threadId","runId","timestamp","runtime"},
// "threadId" null without a thread. Leaves through the chat stream: every
// window and, with interest, the relay.
void emit_runtime_metadata(platform::shell::AppHandle& app, std::string_view app_session_id,
                           std::string_view run_id, const contracts::ChatRuntime& runtime,
                           std::optional<std::string_view> thread_id = std::nullopt);

} // namespace tovalo::chat::runs
