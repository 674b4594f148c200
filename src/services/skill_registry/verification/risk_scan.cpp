/*
 * Joins two sets of findings by moving the strings of the second behind those of the first, list
 * by list, which leaves the second's texts unspecified.
 */
#include "services/skill_registry/verification/risk_scan.hpp"

#include <iterator>

namespace tovalo::services::skill_registry::verification {

void RiskScan::append(RiskScan&& other) {
    errors.insert(errors.end(), std::make_move_iterator(other.errors.begin()),
                  std::make_move_iterator(other.errors.end()));
    warnings.insert(warnings.end(), std::make_move_iterator(other.warnings.begin()),
                    std::make_move_iterator(other.warnings.end()));
}

} // namespace tovalo::services::skill_registry::verification
