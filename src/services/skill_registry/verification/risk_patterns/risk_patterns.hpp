// The fixed vocabulary of risky content that static skill verification looks
// for in every text file of a skill: labelled patterns with a severity. Pure
// text matching; nothing here touches the file system.
#pragma once

#include "services/skill_registry/verification/risk_patterns/regex.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tovalo::services::skill_registry::verification {

// Blocking: a match fails the skill. Warning: a match is only reported.
enum class RiskSeverity : std::uint8_t { Blocking, Warning };

} // namespace tovalo::services::skill_registry::verification

namespace tovalo::services::skill_registry::verification::risk_patterns {

struct RiskPattern {
    std::string_view pattern;  // matched case-insensitively, `^`/`$` at line boundaries
    std::string_view label;    // the finding's text after the file path
    RiskSeverity severity;
};

struct CompiledRiskPattern {
    Regex regex;
    std::string_view label;
    RiskSeverity severity;
};

inline constexpr std::size_t kRiskPatternCount = 28;

// The table, in the order findings are reported.
const std::array<RiskPattern, kRiskPatternCount>& risk_pattern_table();

// The table compiled, in table order; built once, on first use, by whichever
// thread comes first, and shared read-only afterwards.
const std::vector<CompiledRiskPattern>& compiled_risk_patterns();

} // namespace tovalo::services::skill_registry::verification::risk_patterns
