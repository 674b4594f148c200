/*
 * Reports the start of a run: it builds one JSON object, stamps it with the time of the call and
 * hands it to the chat stream. Optional ids go through the helper that the payloads for the end of
 * a run use, so null means the same in both.
 */
#include "chat/send/live/live_events/start.hpp"

#include "chat/runs/stream_events/stream_events.hpp"
#include "chat/send/live/live_events/live_run_events.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::chat::send::live::live_events::start {

void emit_send_started_event(platform::shell::AppHandle& app, std::string_view app_session_id,
                             std::optional<std::string_view> thread_id, std::string_view run_id,
                             std::optional<std::string_view> operation_id) {
    nlohmann::json payload = {{"event", "started"},
                              {"appSessionId", app_session_id},
                              {"threadId", live_run_events::optional_text_value(thread_id)},
                              {"runId", run_id},
                              {"operationId", live_run_events::optional_text_value(operation_id)},
                              {"timestamp", runs::stream_events::epoch_ms_now()}};
    // Moved, since the payload is not used again here.
    runs::stream_events::emit_chat_stream_event(app, std::move(payload));
}

} // namespace tovalo::chat::send::live::live_events::start
