/*
 * Translates between the exit and restart messages and their JSON texts. Writers build ordered
 * objects and cannot report a failure; readers turn any malformed payload into nullopt, so a
 * caller learns that a message is unusable but not why. No state is kept, and matching a request
 * id to a pending request is left to the callers.
 */
#include "setup_handlers/events.hpp"

#include "platform/json/json.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::setup_handlers {

namespace json = platform::json;

std::string_view to_string(AppGracefulRestartOutcome outcome) {
    switch (outcome) {
    case AppGracefulRestartOutcome::Restarting: return "restarting";
    case AppGracefulRestartOutcome::Canceled: return "canceled";
    }
    // Reached only by a value outside the enumerators. With no default branch in the switch, a
    // compiler can warn when a new enumerator is not handled.
    return "canceled";
}

std::string_view to_string(AppGracefulRestartCancellationReason reason) {
    switch (reason) {
    case AppGracefulRestartCancellationReason::AcknowledgementListenerClosed: return "acknowledgementListenerClosed";
    case AppGracefulRestartCancellationReason::RequestEmissionFailed: return "requestEmissionFailed";
    case AppGracefulRestartCancellationReason::SessionSaveFailed: return "sessionSaveFailed";
    case AppGracefulRestartCancellationReason::SessionSaveTimedOut: return "sessionSaveTimedOut";
    case AppGracefulRestartCancellationReason::ShutdownInProgress: return "shutdownInProgress";
    }
    return "shutdownInProgress";
}

std::string app_will_close_payload(std::string_view request_id) {
    json::OrderedJson payload = json::OrderedJson::object();
    payload["requestId"] = std::string(request_id);
    return json::dump(payload);
}

std::string graceful_restart_result_payload(const AppGracefulRestartResult& result) {
    // The ordered type keeps insertion order. nlohmann's plain object would sort the keys and put
    // "outcome" before "requestId".
    json::OrderedJson payload = json::OrderedJson::object();
    payload["requestId"] = result.request_id;
    payload["outcome"] = std::string(to_string(result.outcome));
    // Presence of the reason alone decides; the outcome is not consulted, so the caller must keep
    // the two consistent. A canceled save gives
    // {"requestId":"r1","outcome":"canceled","reason":"sessionSaveFailed"}.
    if (result.reason) payload["reason"] = std::string(to_string(*result.reason));
    return json::dump(payload);
}

std::optional<std::string> read_graceful_restart_request(std::string_view payload_json) {
    auto value = json::parse(payload_json);
    if (!value) return std::nullopt;
    auto reader = json::ObjectReader::open(*value, "AppGracefulRestartRequest");
    if (!reader) return std::nullopt;
    auto id = reader->string("requestId");
    if (!id) return std::nullopt;
    return std::move(*id);
}

std::optional<AppCloseSessionSaveAcknowledgement> read_session_save_acknowledgement(std::string_view payload_json) {
    auto value = json::parse(payload_json);
    if (!value) return std::nullopt;
    auto reader = json::ObjectReader::open(*value, "AppCloseSessionSaveAcknowledgement");
    if (!reader) return std::nullopt;
    auto id = reader->string("requestId");
    auto saved = reader->boolean("saved");
    // `!saved` asks whether the key could be read, not what it says:
    // {"requestId":"r1","saved":false} is a valid acknowledgement that reports a failed save,
    // while leaving "saved" out gives nullopt.
    if (!id || !saved) return std::nullopt;
    return AppCloseSessionSaveAcknowledgement{std::move(*id), *saved};
}

} // namespace tovalo::setup_handlers
