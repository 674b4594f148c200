/*
 * Maps trust levels to and from their JSON names through one table indexed by the enumeration's
 * value, derives a skill's classification from its level, and checks slugs in a single pass.
 */
#include "services/skill_registry/types.hpp"

#include "platform/json/json.hpp"

#include <array>

namespace tovalo::services::skill_registry {

namespace {

// In the enumeration's declaration order.
constexpr std::array<std::string_view, 4> kTrustLevelNames = {"project", "user", "admin", "unknown"};

constexpr std::size_t kMaxSlugBytes = 64;

bool is_slug_character(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

} // namespace

// The level must be a declared enumerator, as it indexes the table unchecked.
std::string_view trust_level_name(TrustLevel level) { return kTrustLevelNames[static_cast<std::size_t>(level)]; }

Result<TrustLevel> read_trust_level(const nlohmann::json& value) {
    if (!value.is_string()) return Err(platform::json::invalid_type(value, "a TrustLevel name"));
    // Needs the string check above: get_ref throws on a value of another type.
    const auto& name = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kTrustLevelNames.size(); ++i) {
        // The position is the value: "admin" matches at index 2, which is TrustLevel::Admin.
        if (name == kTrustLevelNames[i]) return static_cast<TrustLevel>(i);
    }
    return Err(platform::json::unknown_variant(name, kTrustLevelNames));
}

bool is_valid_skill_slug(std::string_view name) {
    if (name.empty() || name.size() > kMaxSlugBytes) return false;
    bool segment_open = false;  // the current segment has at least one character
    for (char c : name) {
        if (c == '-') {
            // Refuses a leading hyphen and a doubled one, as in "-a" and "a--b".
            if (!segment_open) return false;
            segment_open = false;
        } else if (is_slug_character(c)) {
            segment_open = true;
        } else {
            return false;
        }
    }
    // Still false after a trailing hyphen, so "pdf-" fails and "pdf-2" passes.
    return segment_open;
}

std::string default_classification() { return "advisory"; }

std::string classification_for(TrustLevel level) {
    return level == TrustLevel::Unknown ? default_classification() : "trusted";
}

} // namespace tovalo::services::skill_registry
