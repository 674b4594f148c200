/*
 * Cuts a scoped session id back to its base without copying, so the result is valid only while the
 * caller's text lives.
 */
#include "utils/sessions/identifiers.hpp"

namespace tovalo::utils::sessions {

std::string_view base_session_id(std::string_view session_id) {
    const auto at = session_id.find(kSkillsAgentMarker);
    if (at == std::string_view::npos) return session_id;
    const auto rest = session_id.substr(at + kSkillsAgentMarker.size());
    // s1::skills-agent::x gives s1, but s1::skills-agents stays whole.
    if (rest.empty() || rest.starts_with("::")) return session_id.substr(0, at);
    return session_id;
}

} // namespace tovalo::utils::sessions
