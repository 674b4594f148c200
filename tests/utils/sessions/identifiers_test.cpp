/*
 * Checks that a session id is cut at its ::skills-agent marker if the text ends there or another
 * "::" follows. The result points into the argument, so it must not outlive the id's buffer.
 */
#include "utils/sessions/identifiers.hpp"

#include <gtest/gtest.h>

namespace tovalo::utils::sessions {
namespace {

TEST(BaseSessionId, OnlyTheFirstMarkerFollowedByEndOrSeparatorScopes) {
    // In a::skills-agentX::skills-agent the first marker fails at the X, and the later one is not
    // tried.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"abc", "abc"},
        {"abc::skills-agent", "abc"},
        {"abc::skills-agent::child-1", "abc"},
        {"abc::skills-agent::", "abc"},
        {"abc::skills-agentX", "abc::skills-agentX"},
        {"abc::skills-agent:x", "abc::skills-agent:x"},
        {"::skills-agent", ""},
        {"a::skills-agentX::skills-agent", "a::skills-agentX::skills-agent"},
        {"", ""},
    };
    for (const auto& [id, base] : cases) EXPECT_EQ(base_session_id(id), base) << id;
    // A slice of the argument, not a copy.
    std::string_view id = "s1::skills-agent::x";
    EXPECT_EQ(base_session_id(id).data(), id.data());
}

} // namespace
} // namespace tovalo::utils::sessions
