// The skill catalog: every discovered skill of a project with its
// verification state, as the interface shows it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::commands::project::skills {

struct SkillsCatalogEntry {
    std::string slug;
    std::string name;
    std::optional<std::string> description;
    std::string source_path;
    std::string source_scope; // "project", "global", "admin" or "unknown"
    std::string classification;
    bool verified = false;
    std::optional<std::string> sha256;
    // Filled from the manifest entry only when it still matches the skill.
    std::optional<std::string> manifest_name;
    std::optional<std::string> manifest_description;
    std::optional<std::string> verified_at;
    std::optional<std::uint64_t> error_count;
    std::optional<std::uint64_t> warning_count;

    bool operator==(const SkillsCatalogEntry&) const = default;
};

struct SkillsCatalogResult {
    std::vector<SkillsCatalogEntry> entries;
    std::uint64_t discovered_count = 0;
    std::uint64_t verified_count = 0;
    std::uint64_t unverified_count = 0;

    bool operator==(const SkillsCatalogResult&) const = default;
};

nlohmann::ordered_json to_ordered_json(const SkillsCatalogEntry& entry);
nlohmann::ordered_json to_ordered_json(const SkillsCatalogResult& result);

} // namespace tovalo::commands::project::skills
