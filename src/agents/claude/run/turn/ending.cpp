/*
 * Turns a Claude host's result messages into failure text or a success verdict, and builds the run
 * event that tells clients how a run ended. A running turn reads each result through
 * result_failure and is_successful_turn_result and keeps the failure; terminal_event then picks
 * one payload from that state. delivered_by_earlier_run skips the turn entirely, for an operation
 * that needs no new send. Nothing here holds state between calls.
 */
#include "agents/claude/run/turn/ending.hpp"

#include "chat/runs/stream_events/stream_events.hpp"
#include "chat/send/live/live_events/live_run_events.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

namespace tovalo::agents::claude::run::turn::ending {

namespace {

namespace run_events = chat::send::live::live_events::live_run_events;

std::int64_t ending_now_ms() {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // A system clock set before 1970 gives a negative count, which becomes 0.
    return std::max<std::int64_t>(since.count(), 0);
}

bool ending_text_is(const nlohmann::json& message, const char* key, std::string_view value) {
    auto it = message.find(key);
    return it != message.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

} // namespace

// Tries the texts in order: the strings in "errors", then a non-blank "result", then the fixed
// sentence. With errors ["a", 3, "b"] the number is skipped and the answer is "a" and "b" on two
// lines.
std::string result_failure(const nlohmann::json& result) {
    if (result.is_object()) {
        auto errors = result.find("errors");
        if (errors != result.end() && errors->is_array()) {
            std::string joined;
            bool any = false;
            for (const auto& error : *errors) {
                if (!error.is_string()) continue;
                if (any) joined += '\n';
                joined += error.get_ref<const std::string&>();
                any = true;
            }
            // Tests the flag, not the text, so one empty string in "errors" still counts as found.
            if (any) return joined;
        }
        auto text = result.find("result");
        if (text != result.end() && text->is_string() &&
            !utils::text::trim(text->get_ref<const std::string&>()).empty()) {
            return text->get<std::string>();
        }
    }
    return std::string(kClaudeRunIncomplete);
}

bool is_successful_turn_result(const nlohmann::json& message) {
    if (!message.is_object() || !ending_text_is(message, "type", "result")) return false;
    auto is_error = message.find("is_error");
    // A missing or non-boolean "is_error" is no success: the message has to say false outright.
    if (is_error == message.end() || !is_error->is_boolean() || is_error->get<bool>()) return false;
    if (!ending_text_is(message, "subtype", "success") || !ending_text_is(message, "stop_reason", "end_turn")) {
        return false;
    }
    // A text parent id marks a result that belongs to a tool call, not to the turn itself; a
    // missing or null one passes.
    auto parent = message.find("parent_tool_use_id");
    return parent == message.end() || !parent->is_string();
}

nlohmann::json terminal_event(const chat::send::ChatSendRequest& request,
                              const runtime::storage::ClaudeOperation& operation, bool aborted,
                              const std::optional<std::string>& failure, std::int64_t now_ms) {
    // Abort is tested first, so a run that was stopped and also has a failure text is reported as
    // aborted.
    if (aborted) {
        return run_events::aborted_run_event_payload(request.session_id, std::nullopt, request.operation_id,
                                                     request.run_id, now_ms);
    }
    if (failure) {
        return run_events::failed_run_event_payload(request.session_id, std::nullopt, request.operation_id,
                                                    request.run_id, now_ms, *failure, std::nullopt);
    }
    // The argument order differs from the two calls above: the run id comes before the message id,
    // and the operation id after it.
    return run_events::completed_run_event_payload(request.session_id, std::nullopt, request.run_id,
                                                   operation.native_message_id, request.operation_id, now_ms);
}

chat::contracts::ChatSendResult delivered_by_earlier_run(const chat::send::ChatSendRequest& request,
                                                         chat::contracts::ChatSendResult result) {
    // The event carries this request's run id but the earlier result's turn id, or an empty one
    // when that result has none.
    auto payload = run_events::completed_run_event_payload(request.session_id, std::nullopt, request.run_id,
                                                           result.turn_id.value_or(""), request.operation_id,
                                                           ending_now_ms());
    if (request.app) chat::runs::stream_events::emit_chat_stream_event(*request.app, std::move(payload));
    return result;
}

} // namespace tovalo::agents::claude::run::turn::ending
