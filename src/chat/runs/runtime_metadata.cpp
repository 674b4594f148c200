/*
 * Builds the JSON payload of a run's runtime event, stamped with the time of the call, and hands
 * it to the chat stream.
 */
#include "chat/runs/runtime_metadata.hpp"

#include "chat/runs/stream_events/stream_events.hpp"

#include <nlohmann/json.hpp>


namespace tovalo::chat::runs {

void emit_runtime_metadata(platform::shell::AppHandle& app, std::string_view app_session_id,
                           std::string_view run_id, const contracts::ChatRuntime& runtime,
                           std::optional<std::string_view> thread_id) {
    // The payload copies the text behind the string views, so it does not depend on the caller's
    // buffers once built. Both arms for the thread are JSON values because the conditional needs
    // one common type.
    nlohmann::json payload = {{"event", "runtime"},
                              {"appSessionId", app_session_id},
                              {"threadId", thread_id ? nlohmann::json(*thread_id) : nlohmann::json(nullptr)},
                              {"runId", run_id},
                              {"timestamp", stream_events::epoch_ms_now()},
                              {"runtime", contracts::to_json_value(runtime)}};
    stream_events::emit_chat_stream_event(app, std::move(payload));
}

} // namespace tovalo::chat::runs
