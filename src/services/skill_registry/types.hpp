// The skill registry's shared records: where a skill was found, one discovered
// skill, and the per-project manifest of verified skills with its entries.
// Their JSON forms live beside the code that reads and writes them.
#pragma once

#include "error/app_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::services::skill_registry {

// The root a skill was found under. Written as a bare JSON string.
enum class TrustLevel : std::uint8_t { Project = 0, User = 1, Admin = 2, Unknown = 3 };

// "project", "user", "admin", "unknown".
std::string_view trust_level_name(TrustLevel level);
// Exactly those four names, case-sensitively; anything else is the reader's
// unknown-variant error.
Result<TrustLevel> read_trust_level(const nlohmann::json& value);

// One discovered skill. Paths are text, with invalid UTF-8 replaced by U+FFFD.
struct SkillRecord {
    std::string name;         // a valid slug, equal to the skill folder's name
    std::string description;
    std::string source_path;  // the skill folder as discovery found it (not canonicalised)
    std::string source_root;  // the skill root it was found under
    std::string sha256;       // the folder hash: 64 lower-case hexadecimal digits
    std::string classification;
    std::string verified_at;  // when the record was read, RFC 3339 UTC
    std::optional<std::string> display_name;  // discovery never sets it
    TrustLevel trust_level = TrustLevel::Unknown;

    bool operator==(const SkillRecord&) const = default;
};

// One skill of the verified manifest: what was verified, from where, and when.
struct ManifestEntry {
    std::string name;
    std::optional<std::string> display_name;
    std::string description;
    std::string sha256;        // the folder hash recorded at verification
    std::string source_path;
    std::string source_root;
    TrustLevel trust_level = TrustLevel::Unknown;
    std::string classification;
    std::string verified_at;
    std::string copied_at;
    std::uint64_t error_count = 0;    // blocking findings of the verification
    std::uint64_t warning_count = 0;

    bool operator==(const ManifestEntry&) const = default;
};

// The per-project manifest of verified skills, keyed by skill name.
struct VerifiedManifest {
    std::uint32_t schema_version = 0;
    std::string updated_at;  // RFC 3339 UTC, set by whoever changes the manifest
    std::map<std::string, ManifestEntry> skills;

    bool operator==(const VerifiedManifest&) const = default;
};

// 1 to 64 bytes: segments of a-z and 0-9 joined by single hyphens.
bool is_valid_skill_slug(std::string_view name);

// "advisory": the classification of a skill of unknown origin, and of a manifest
// entry that names none.
std::string default_classification();

// "advisory" for TrustLevel::Unknown, "trusted" for every root of the registry's own.
std::string classification_for(TrustLevel level);

} // namespace tovalo::services::skill_registry
