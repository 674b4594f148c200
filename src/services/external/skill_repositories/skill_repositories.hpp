// The skill repositories that Praxendo keeps for a project under its
// ".praxendo" folder: a discovery cache of candidate repositories and a staging
// area with one folder per staged repository. Only read here: nothing under
// ".praxendo" is created, changed or removed, and nothing is cached between
// calls. Skills listed here are neither verified nor installed ("pending").
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalo::services::external::skill_repositories {

// Written and read as "trusted" and "advisory".
enum class RepoTrust : std::uint8_t { Trusted, Advisory };

struct RepoStagingEntry {
    std::string id;  // required, but the key in "repos" is the id used
    std::string display_name;
    std::string source_url;
    RepoTrust trust = RepoTrust::Advisory;
    std::string staged_at;
    bool enabled = false;
};

// "staging-metadata.json".
struct StagingMetadata {
    std::uint32_t schema_version = 0;  // never checked
    std::map<std::string, RepoStagingEntry> repos;
    std::string updated_at;
};

struct DiscoveryCandidate {
    std::string name;
    std::string source;
    std::string url;
    std::string discovered_at;
    std::string type;
};

// "latest_discovery.json".
struct DiscoveryCache {
    std::vector<DiscoveryCandidate> trusted;
    std::vector<DiscoveryCandidate> social;
};

struct ExternalRepoSummary {
    std::string id;
    std::string display_name;
    std::string source_url;
    RepoTrust trust = RepoTrust::Advisory;
    std::string discovery_source;
    std::optional<std::string> staged_path;
    std::optional<std::string> last_scanned_at;
    bool enabled = false;
    std::uint64_t skill_count = 0;
};

struct ExternalSkillEntry {
    std::string slug;
    std::string name;
    std::optional<std::string> description;
    std::string repo_id;
    std::string staged_path;
    bool has_skill_md = false;
    RepoTrust trust = RepoTrust::Advisory;
    std::string verification_status;
};

nlohmann::ordered_json to_ordered_json(const ExternalRepoSummary& summary);
nlohmann::ordered_json to_ordered_json(const ExternalSkillEntry& entry);

// Strict readers: a repeated key, a missing required key or a value of the
// wrong type (null included) is an error, an unknown "trust" too; other keys
// are ignored. A repository id repeated in "repos" keeps the later entry.
std::expected<StagingMetadata, std::string> staging_metadata_from_text(std::string_view text);
std::expected<DiscoveryCache, std::string> discovery_cache_from_text(std::string_view text);

// Discovered candidates (trusted, then social) and staged-only repositories,
// sorted by display name bytes. Never fails.
std::vector<ExternalRepoSummary> list_discovered_repos(const std::filesystem::path& root);

// The skill folders of one staged repository, sorted by folder name; an id
// that names no folder gives an empty list. Refuses an id that could leave the
// staging root, and a repository folder that resolves outside it.
std::expected<std::vector<ExternalSkillEntry>, std::string> list_external_repo_skills(
    const std::filesystem::path& root, std::string_view repo_id);

// The staging metadata, or an empty one when it cannot be read or parsed.
StagingMetadata load_staging_metadata(const std::filesystem::path& root);

// Immediate subfolders that are not themselves links; 0 when unlistable.
std::uint64_t count_skill_subdirs(const std::filesystem::path& dir);

// "name" and "description" of the first "---" block, by a plain line reading.
std::pair<std::optional<std::string>, std::optional<std::string>> parse_skill_md_name_description(
    std::string_view text);

// Letters and digits (ASCII capitals lowered) and "_" kept, every other
// character "-", then leading and trailing "-" removed. May be empty.
std::string slug_from_name(std::string_view name);

} // namespace tovalo::services::external::skill_repositories
