// Stands in for the static verification until it is built: every skill fails
// with the registry's "not available yet" text as its one error.
#include "services/skill_registry/verification/verify_skill.hpp"

#include "platform/text/utf8.hpp"

namespace tovalo::services::skill_registry::verification {

VerificationResult verify_skill(const std::filesystem::path& skill_dir) {
    VerificationResult result;
    result.path = platform::text::from_utf8_lossy(skill_dir.native());
    result.errors.emplace_back(kRegistryUnavailable);
    return result;
}

} // namespace tovalo::services::skill_registry::verification
