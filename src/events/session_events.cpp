/*
 * Announces each change as two emissions of one payload: under the event's own name, then wrapped
 * with that name for the device link. Created and updated sessions share a path that converts the
 * whole session to JSON first, while a deletion builds its small payload directly. These stop at
 * the first failure and return its text; the history events carry on and only log.
 */
#include "events/session_events.hpp"

#include "platform/shell/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace tovalo::events {

namespace {

constexpr std::string_view kDeviceLinkEvent = "device-link-event";

EmitResult emit_with_relay_copy(platform::shell::AppHandle& app, std::string_view event,
                                const nlohmann::json& payload) {
    if (auto sent = app.emit(event, payload); !sent) {
        return std::unexpected("local emit failed: " + sent.error().to_string());
    }
    // By now the windows have the event, so a "relay emit failed" result means half delivered, and
    // a caller that repeats the call sends the window event again. The wrapper reads {"type":
    // "session-created", "payload": {...}}.
    const nlohmann::json wrapper{{"type", event}, {"payload", payload}};
    if (auto sent = app.emit(kDeviceLinkEvent, wrapper); !sent) {
        return std::unexpected("relay emit failed: " + sent.error().to_string());
    }
    return {};
}

EmitResult emit_session_payload(platform::shell::AppHandle& app, std::string_view event,
                                const runtime::Session& session) {
    // The conversion is finished before anything is emitted, so a session that cannot be converted
    // reaches neither the windows nor the relay.
    nlohmann::json value;
    try {
        value = runtime::to_json_value(session);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("serialization failed: ") + e.what());
    }
    const nlohmann::json payload{{"sessionId", session.id}, {"session", std::move(value)}};
    return emit_with_relay_copy(app, event, payload);
}

} // namespace

EmitResult emit_session_created(platform::shell::AppHandle& app, const runtime::Session& session) {
    return emit_session_payload(app, "session-created", session);
}

EmitResult emit_session_updated_from_model(platform::shell::AppHandle& app, const runtime::Session& session) {
    return emit_session_payload(app, "session-updated", session);
}

EmitResult emit_session_deleted(platform::shell::AppHandle& app, const runtime::Session& session) {
    const nlohmann::json payload{
        {"sessionId", session.id},
        {"projectRootDirectory", session.project_root_directory},
        {"projectDirectory", session.project_directory},
    };
    return emit_with_relay_copy(app, "session-deleted", payload);
}

void emit_history_state_changed(platform::shell::AppHandle& app, std::string_view session_id, std::string_view kind,
                                const models::TaskHistoryState& state) {
    // Turns an exception from the conversion into an error value, because the function below
    // accepts a failed state and still announces the change.
    Result<nlohmann::json> value = [&]() -> Result<nlohmann::json> {
        try {
            return models::to_json_value(state);
        } catch (const std::exception& e) {
            return Err(AppError::serialization_error(e.what()));
        }
    }();
    emit_history_state_changed_value(app, session_id, kind, value);
}

void emit_history_state_changed_value(platform::shell::AppHandle& app, std::string_view session_id,
                                      std::string_view kind, const Result<nlohmann::json>& state) {
    // A failed conversion becomes an empty object here, and its error text is not reported.
    // Listeners then get "state": {} with null "version" and "checksum".
    const nlohmann::json state_value = state ? *state : nlohmann::json::object();
    // Lifts a field of the state to the top of the payload. A missing key, or a state that is not
    // an object, gives null, so "version" and "checksum" are present in every payload.
    auto member = [&](const char* key) {
        if (state_value.is_object()) {
            if (auto it = state_value.find(key); it != state_value.end()) return *it;
        }
        return nlohmann::json(nullptr);
    };
    const nlohmann::json payload{
        {"sessionId", session_id}, {"kind", kind},           {"state", state_value},
        {"version", member("version")}, {"checksum", member("checksum")},
    };
    // The two copies are independent: the relay copy goes out even when the windows failed.
    if (auto sent = app.emit("history-state-changed", payload); !sent) {
        std::fprintf(stderr, "Failed to emit history-state-changed locally: %s\n", sent.error().to_string().c_str());
    }
    const nlohmann::json wrapper{{"type", "history-state-changed"}, {"payload", payload}};
    if (auto sent = app.emit(kDeviceLinkEvent, wrapper); !sent) {
        std::fprintf(stderr, "Failed to emit history-state-changed to device-link: %s\n",
                     sent.error().to_string().c_str());
    }
}

} // namespace tovalo::events
