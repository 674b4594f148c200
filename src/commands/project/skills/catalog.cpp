/*
 * Turns catalog entries and whole results into JSON objects that keep their keys in the order they
 * are assigned. An absent optional becomes an explicit null, so an entry has the same thirteen
 * keys whatever is known about the skill.
 */
#include "commands/project/skills/catalog.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::commands::project::skills {

namespace {

// A default-constructed ordered_json is null; a present value stays as it is, so an error count of
// 0 is written as 0 and not as null.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
}

} // namespace

nlohmann::ordered_json to_ordered_json(const SkillsCatalogEntry& entry) {
    nlohmann::ordered_json out;
    out["slug"] = entry.slug;
    out["name"] = entry.name;
    out["description"] = or_null(entry.description);
    out["sourcePath"] = entry.source_path;
    out["sourceScope"] = entry.source_scope;
    out["classification"] = entry.classification;
    out["verified"] = entry.verified;
    out["sha256"] = or_null(entry.sha256);
    out["manifestName"] = or_null(entry.manifest_name);
    out["manifestDescription"] = or_null(entry.manifest_description);
    out["verifiedAt"] = or_null(entry.verified_at);
    out["errorCount"] = or_null(entry.error_count);
    out["warningCount"] = or_null(entry.warning_count);
    return out;
}

nlohmann::ordered_json to_ordered_json(const SkillsCatalogResult& result) {
    // Created as an array, so a result without entries gives [] and not null.
    auto entries = nlohmann::ordered_json::array();
    for (const auto& entry : result.entries) entries.push_back(to_ordered_json(entry));
    nlohmann::ordered_json out;
    out["entries"] = std::move(entries);
    out["discoveredCount"] = result.discovered_count;
    out["verifiedCount"] = result.verified_count;
    out["unverifiedCount"] = result.unverified_count;
    return out;
}

} // namespace tovalo::commands::project::skills
