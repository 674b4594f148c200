// The payloads that tell the interface and remote clients how a run ended:
// completed, failed and aborted. The caller emits the payload through the chat
// stream at the moment it settles the run. Texts are copied unchanged; an
// absent optional member is written as null.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovalo::chat::send::live::live_events::live_run_events {

nlohmann::json completed_run_event_payload(std::string_view app_session_id, std::optional<std::string_view> thread_id,
                                           std::string_view run_id, std::string_view turn_id,
                                           std::optional<std::string_view> operation_id, std::int64_t timestamp);

nlohmann::json failed_run_event_payload(std::string_view app_session_id, std::optional<std::string_view> thread_id,
                                        std::optional<std::string_view> operation_id, std::string_view run_id,
                                        std::int64_t timestamp, std::string_view error,
                                        std::optional<std::string_view> agent_error_info);

nlohmann::json aborted_run_event_payload(std::string_view app_session_id, std::optional<std::string_view> thread_id,
                                         std::optional<std::string_view> operation_id, std::string_view run_id,
                                         std::int64_t timestamp);

// A text, or null when absent: the one form of every optional member here.
nlohmann::json optional_text_value(std::optional<std::string_view> text);

} // namespace tovalo::chat::send::live::live_events::live_run_events
