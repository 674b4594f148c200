// What the client handle reads of its turns' effective settings, from any
// task, while the actor keeps them current.
#pragma once

#include "agents/codex/app_server/actor/settings.hpp"
#include "agents/codex/app_server/options.hpp"

#include <optional>
#include <string>

namespace tovalo::agents::codex::app_server::client::session::settings {

using actor::settings::EffectiveTurnSettings;

struct TurnModel {
    std::string model;
    std::optional<std::string> effort;
    bool operator==(const TurnModel&) const = default;
};

std::optional<TurnModel> turn_model(const EffectiveTurnSettings& turns, const std::string& thread_id,
                                    const std::string& turn_id);
// False for a turn without settings.
bool turn_auto_accepts_approvals(const EffectiveTurnSettings& turns, const std::string& thread_id,
                                 const std::string& turn_id);
// A turn moving to a new app-server keeps the settings it started with,
// unless the new one already knows the turn.
void inherit_effective_turn_settings(EffectiveTurnSettings& target, const EffectiveTurnSettings& source,
                                     const std::string& thread_id, const std::string& turn_id);
// The turn's model and effort (an absent effort clears it), and its access
// mode when known.
options::CodexAppServerRequestOptions turn_request_with_applied_turn_settings(
    const EffectiveTurnSettings& turns, const std::string& thread_id, const std::string& turn_id,
    options::CodexAppServerRequestOptions request);

} // namespace tovalo::agents::codex::app_server::client::session::settings
