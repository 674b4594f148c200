/*
 * Builds the JSON objects that mark the end of a run, one builder per outcome, told apart by the
 * "event" member. The builders keep no state and emit nothing, and the timestamp comes from the
 * caller. The views they take need to stay valid only until the call returns.
 */
#include "chat/send/live/live_events/live_run_events.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::chat::send::live::live_events::live_run_events {

// A present but empty text stays an empty string; only an absent one becomes null.
nlohmann::json optional_text_value(std::optional<std::string_view> text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

nlohmann::json completed_run_event_payload(std::string_view app_session_id, std::optional<std::string_view> thread_id,
                                           std::string_view run_id, std::string_view turn_id,
                                           std::optional<std::string_view> operation_id, std::int64_t timestamp) {
    // nlohmann reads this list as an object because each element is a pair that starts with a
    // string; one element of another shape would make the whole list an array.
    return {{"event", "completed"},
            {"appSessionId", app_session_id},
            {"threadId", optional_text_value(thread_id)},
            {"runId", run_id},
            {"turnId", turn_id},
            {"operationId", optional_text_value(operation_id)},
            {"timestamp", timestamp}};
}

// Takes the operation before the run, unlike the completed payload. A plain string_view converts
// to the optional parameter, so ids passed in the wrong order still compile.
nlohmann::json failed_run_event_payload(std::string_view app_session_id, std::optional<std::string_view> thread_id,
                                        std::optional<std::string_view> operation_id, std::string_view run_id,
                                        std::int64_t timestamp, std::string_view error,
                                        std::optional<std::string_view> agent_error_info) {
    return {{"event", "failed"},
            {"appSessionId", app_session_id},
            {"threadId", optional_text_value(thread_id)},
            {"operationId", optional_text_value(operation_id)},
            {"runId", run_id},
            {"timestamp", timestamp},
            {"error", error},
            {"agentErrorInfo", optional_text_value(agent_error_info)}};
}

nlohmann::json aborted_run_event_payload(std::string_view app_session_id, std::optional<std::string_view> thread_id,
                                         std::optional<std::string_view> operation_id, std::string_view run_id,
                                         std::int64_t timestamp) {
    return {{"event", "aborted"},
            {"appSessionId", app_session_id},
            {"threadId", optional_text_value(thread_id)},
            {"operationId", optional_text_value(operation_id)},
            {"runId", run_id},
            {"timestamp", timestamp}};
}

} // namespace tovalo::chat::send::live::live_events::live_run_events
