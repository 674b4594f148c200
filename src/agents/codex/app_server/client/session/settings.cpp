/*
 * Reads and carries over a turn's effective settings, kept under thread id and turn id together.
 * Each function looks the turn up once, and an unknown turn yields nothing, false or unchanged
 * input.
 */
#include "agents/codex/app_server/client/session/settings.hpp"

namespace tovalo::agents::codex::app_server::client::session::settings {

using types::notifications::TurnRouteKey;

std::optional<TurnModel> turn_model(const EffectiveTurnSettings& turns, const std::string& thread_id,
                                    const std::string& turn_id) {
    auto settings = turns.get(TurnRouteKey{thread_id, turn_id});
    if (!settings) return std::nullopt;
    return TurnModel{std::move(settings->model), std::move(settings->effort)};
}

bool turn_auto_accepts_approvals(const EffectiveTurnSettings& turns, const std::string& thread_id,
                                 const std::string& turn_id) {
    auto settings = turns.get(TurnRouteKey{thread_id, turn_id});
    return settings && settings->auto_accept;
}

void inherit_effective_turn_settings(EffectiveTurnSettings& target, const EffectiveTurnSettings& source,
                                     const std::string& thread_id, const std::string& turn_id) {
    const TurnRouteKey key{thread_id, turn_id};
    // The target's own entry wins, and a turn unknown to the source leaves the target as it was.
    if (auto settings = source.get(key)) target.put_if_absent(key, std::move(*settings));
}

options::CodexAppServerRequestOptions turn_request_with_applied_turn_settings(
    const EffectiveTurnSettings& turns, const std::string& thread_id, const std::string& turn_id,
    options::CodexAppServerRequestOptions request) {
    auto settings = turns.get(TurnRouteKey{thread_id, turn_id});
    if (!settings) return request;
    // Model and effort replace the request's values outright, the access mode only when one is
    // recorded: a request with effort "high" loses it if the turn has none, but keeps its access
    // mode if the turn has none.
    request.model = std::move(settings->model);
    request.effort = std::move(settings->effort);
    if (settings->access_mode) request.access_mode = *settings->access_mode;
    return request;
}

} // namespace tovalo::agents::codex::app_server::client::session::settings
