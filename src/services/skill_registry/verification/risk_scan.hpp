// The findings of a file or folder scan: errors block the skill, warnings
// only ask for a look. Each is an English sentence naming the entry.
#pragma once

#include <string>
#include <vector>

namespace tovalo::services::skill_registry::verification {

struct RiskScan {
    std::vector<std::string> errors;
    std::vector<std::string> warnings;

    // Appends a sub-entry's findings after the ones already there.
    void append(RiskScan&& other);

    bool operator==(const RiskScan&) const = default;
};

} // namespace tovalo::services::skill_registry::verification
