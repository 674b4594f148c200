// Session identifiers: a scoped session id is a base session id followed by
// "::skills-agent" and optionally "::" and a further part. Registries that
// treat scoped sessions like their base session key by base_session_id.
#pragma once

#include <string_view>

namespace tovalo::utils::sessions {

inline constexpr std::string_view kSkillsAgentMarker = "::skills-agent";

// The base session id: a slice of `session_id` (the whole id when it is not
// a scoped id). Only the first marker counts.
std::string_view base_session_id(std::string_view session_id);

} // namespace tovalo::utils::sessions
