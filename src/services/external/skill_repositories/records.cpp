/*
 * Converts the JSON text of the staging metadata and the discovery cache into records, and
 * repository and skill summaries into JSON for output. The two public text readers each call an
 * internal reader that opens the top-level object and fills a record field by field; `TRY` leaves
 * at the first failure, so no half-filled record comes out. The public functions then flatten the
 * error to plain text. Reading and writing share one table of trust names, and nothing is kept
 * between calls.
 */
#include "services/external/skill_repositories/skill_repositories.hpp"

#include "platform/json/json.hpp"

#include <array>

namespace tovalo::services::external::skill_repositories {

namespace json = platform::json;

namespace {

// Order matters: `trust_name` uses the enumerator's value as the index, so `RepoTrust::Trusted`
// (0) gives "trusted" and `RepoTrust::Advisory` (1) gives "advisory". A new enumerator needs its
// name here at the same position.
constexpr std::array<std::string_view, 2> kTrustNames{"trusted", "advisory"};

std::string_view trust_name(RepoTrust trust) { return kTrustNames[static_cast<std::size_t>(trust)]; }

// A key that may be absent ("" then), but whose value must be a string when present.
Result<std::string> string_or_empty(const json::ObjectReader& r, std::string_view key) {
    if (!r.has(key)) return std::string();
    return r.string(key);
}

Result<RepoStagingEntry> read_staging_entry(const json::Json& value) {
    const auto r = TRY(json::ObjectReader::open(value, "struct RepoStagingEntry"));
    RepoStagingEntry entry;
    entry.id = TRY(r.string("id"));
    entry.display_name = TRY(r.string("displayName"));
    entry.source_url = TRY(r.string("sourceUrl"));
    entry.trust = TRY(r.field("trust", [](const json::Json& v) { return json::read_enum<RepoTrust>(v, kTrustNames); }));
    entry.staged_at = TRY(r.string("stagedAt"));
    entry.enabled = TRY(r.boolean("enabled"));
    return entry;
}

Result<std::map<std::string, RepoStagingEntry>> read_repos(const json::Json& value) {
    if (!value.is_object()) return Err(json::invalid_type(value, "a map"));
    std::map<std::string, RepoStagingEntry> repos;
    // The map key comes from the JSON member; the entry's own "id" is not compared with it. One
    // unreadable entry fails the whole map.
    for (const auto& member : value.items()) repos.insert_or_assign(member.key(), TRY(read_staging_entry(member.value())));
    return repos;
}

// Picks the one object where a repeated key is tolerated: the value of the top-level "repos".
// Inside an entry the path has a second step, the repository id, so a repeated "trust" there is
// still refused.
bool is_repo_map(std::span<const json::PathStep> path) {
    return path.size() == 1 && !path[0].index && path[0].key == "repos";
}

Result<DiscoveryCandidate> read_candidate(const json::Json& value) {
    const auto r = TRY(json::ObjectReader::open(value, "struct DiscoveryCandidate"));
    DiscoveryCandidate candidate;
    candidate.name = TRY(r.string("name"));
    candidate.source = TRY(r.string("source"));
    // From here on a missing key gives "", whereas "name" and "source" must be present.
    candidate.url = TRY(string_or_empty(r, "url"));
    candidate.discovered_at = TRY(string_or_empty(r, "discovered_at"));
    candidate.type = TRY(string_or_empty(r, "type"));
    return candidate;
}

Result<std::vector<DiscoveryCandidate>> read_candidates(const json::ObjectReader& r, std::string_view key) {
    // A missing list counts as empty, so "{}" is a valid cache with no candidates.
    if (!r.has(key)) return std::vector<DiscoveryCandidate>{};
    return r.field(key, [](const json::Json& v) { return json::read_array(v, read_candidate); });
}

Result<StagingMetadata> read_staging_metadata(std::string_view text) {
    const auto value = TRY(json::parse_last_wins_in(text, is_repo_map));
    const auto r = TRY(json::ObjectReader::open(value, "struct StagingMetadata"));
    StagingMetadata metadata;
    metadata.schema_version = TRY(r.u32("schemaVersion"));
    metadata.repos = TRY(r.field("repos", read_repos));
    metadata.updated_at = TRY(r.string("updatedAt"));
    return metadata;
}

Result<DiscoveryCache> read_discovery_cache(std::string_view text) {
    const auto value = TRY(json::parse(text));
    const auto r = TRY(json::ObjectReader::open(value, "struct DiscoveryCache"));
    DiscoveryCache cache;
    cache.trusted = TRY(read_candidates(r, "trusted"));
    cache.social = TRY(read_candidates(r, "social"));
    return cache;
}

} // namespace

nlohmann::ordered_json to_ordered_json(const ExternalRepoSummary& summary) {
    // Ordered JSON keeps insertion order, so the sequence of these assignments is the key order in
    // the output.
    json::OrderedJson j;
    j["id"] = summary.id;
    j["displayName"] = summary.display_name;
    j["sourceUrl"] = summary.source_url;
    j["trust"] = std::string(trust_name(summary.trust));
    j["discoverySource"] = summary.discovery_source;
    // Assigned without a condition, so the key appears even when the optional is empty.
    j["stagedPath"] = json::nullable<json::OrderedJson>(summary.staged_path);
    j["lastScannedAt"] = json::nullable<json::OrderedJson>(summary.last_scanned_at);
    j["enabled"] = summary.enabled;
    j["skillCount"] = summary.skill_count;
    return j;
}

nlohmann::ordered_json to_ordered_json(const ExternalSkillEntry& entry) {
    json::OrderedJson j;
    j["slug"] = entry.slug;
    j["name"] = entry.name;
    j["description"] = json::nullable<json::OrderedJson>(entry.description);
    j["repoId"] = entry.repo_id;
    j["stagedPath"] = entry.staged_path;
    j["hasSkillMd"] = entry.has_skill_md;
    j["trust"] = std::string(trust_name(entry.trust));
    j["verificationStatus"] = entry.verification_status;
    return j;
}

std::expected<StagingMetadata, std::string> staging_metadata_from_text(std::string_view text) {
    auto metadata = read_staging_metadata(text);
    // Only the text survives here; callers can't tell kinds of error apart.
    if (!metadata) return std::unexpected(metadata.error().to_string());
    return std::move(*metadata);
}

std::expected<DiscoveryCache, std::string> discovery_cache_from_text(std::string_view text) {
    auto cache = read_discovery_cache(text);
    if (!cache) return std::unexpected(cache.error().to_string());
    return std::move(*cache);
}

} // namespace tovalo::services::external::skill_repositories
