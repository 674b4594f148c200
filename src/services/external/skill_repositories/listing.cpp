/*
 * Lists the external skill repositories known to a project and the skills inside one of them. The
 * repository listing merges the discovery cache with the staging metadata, the cache's entries
 * first, and adds the path and skill count of those that have a staged folder. The skill listing
 * reads one staged folder directly. Both check that a repository id leads to a folder below the
 * staging root before they read it. Cache or metadata that cannot be used counts as absent and
 * does not fail a listing.
 */
#include "services/external/skill_repositories/skill_repositories.hpp"

#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "services/skill_registry/file_reading.hpp"
#include "services/skill_registry/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <system_error>

namespace tovalo::services::external::skill_repositories {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "services::external::skill_repositories";
// Praxendo's files have no size limit of their own; they are read whole.
constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max() - 1;

fs::path praxendo_dir(const fs::path& root) { return root / ".praxendo"; }
fs::path staging_root(const fs::path& root) { return praxendo_dir(root) / "external-skills"; }

// For display and answers: bytes that are not UTF-8 are replaced, so the text may not lead back to
// the folder.
std::string shown(const fs::path& path) { return platform::text::from_utf8_lossy(path.native()); }

// A file that cannot be read and one that is not UTF-8 give the same empty result, so callers
// treat both as absent.
std::optional<std::string> read_utf8_file(const fs::path& path) {
    auto text = skill_registry::read_regular_file(path, kUnlimited);
    if (!text || !platform::text::is_valid_utf8(*text)) return std::nullopt;
    return text;
}

// Judges the text alone and is stricter than needed: "a..b" is refused although it names a plain
// folder. "." passes, and the callers' check against the root itself deals with it.
bool may_climb(std::string_view repo_id) {
    return repo_id.find("..") != std::string_view::npos || repo_id.find_first_of("/\\") != std::string_view::npos;
}

// A repository folder lies strictly below the staging root: the root itself
// (reached through an empty id or ".") is no repository.
bool lies_strictly_under(const fs::path& canonical_repo, const fs::path& canonical_base) {
    return canonical_repo != canonical_base && skill_registry::paths::lies_under(canonical_repo, canonical_base);
}

// Checks the id as text, then the resolved folder, because a link with a harmless name can still
// lead elsewhere. If "tools" links to "/srv/other", the resolved path is not below the root and
// the result is empty.
std::optional<fs::path> staged_dir(const fs::path& root, const std::string& id) {
    if (id.empty() || may_climb(id)) return std::nullopt;
    const fs::path base = staging_root(root);
    const fs::path dir = base / id;
    std::error_code ec;
    // Comes before `canonical`, which fails on a path that does not exist.
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    const fs::path canonical_base = fs::canonical(base, ec);
    if (ec) return std::nullopt;
    const fs::path canonical_dir = fs::canonical(dir, ec);
    if (ec || !lies_strictly_under(canonical_dir, canonical_base)) return std::nullopt;
    // The path as built from the root, not the resolved one, so a link inside the staging root
    // keeps its own name.
    return dir;
}

// Without a usable folder the summary keeps its defaults, and the repository is still listed.
void fill_staged(ExternalRepoSummary& summary, const fs::path& root) {
    if (const auto dir = staged_dir(root, summary.id)) {
        summary.staged_path = shown(*dir);
        summary.skill_count = count_skill_subdirs(*dir);
    }
}

// A folder (links followed) that is not itself a link.
bool is_real_subdir(const fs::directory_entry& entry) {
    std::error_code ec;
    // `is_directory` follows links, so the link test has to be made separately. Each call resets
    // `ec`, hence a check after each.
    return !entry.is_symlink(ec) && !ec && entry.is_directory(ec) && !ec;
}

// A missing cache is ordinary and logged at debug level; one that does not parse is a warning.
// Either way the listing goes on with the staging metadata alone.
std::optional<DiscoveryCache> load_discovery_cache(const fs::path& root) {
    const fs::path path = praxendo_dir(root) / "skills-discovery" / "latest_discovery.json";
    const auto text = read_utf8_file(path);
    if (!text) {
        LOG_DEBUG(kLogTarget, "no discovery cache at {}", shown(path));
        return std::nullopt;
    }
    auto cache = discovery_cache_from_text(*text);
    if (!cache) {
        LOG_WARN(kLogTarget, "failed to parse discovery cache: {}", cache.error());
        return std::nullopt;
    }
    return std::move(*cache);
}

ExternalSkillEntry skill_entry(const fs::directory_entry& entry, std::string folder, std::string_view repo_id,
                               RepoTrust trust) {
    ExternalSkillEntry skill;
    const fs::path skill_file = entry.path() / "SKILL.md";
    std::error_code ec;
    skill.has_skill_md = fs::is_regular_file(skill_file, ec);
    // The folder name stands in until SKILL.md supplies a name. Folder "pdf-tools" with the name
    // "PDF Tools" gives that name and the slug "pdf-tools"; without a readable SKILL.md both are
    // "pdf-tools".
    skill.name = folder;
    if (skill.has_skill_md) {
        if (const auto text = read_utf8_file(skill_file)) {
            auto [name, description] = parse_skill_md_name_description(*text);
            if (name) skill.name = std::move(*name);
            skill.description = std::move(description);
        }
    }
    // The last use of `folder`, which is moved from here on.
    skill.slug = std::move(folder);
    skill.repo_id = std::string(repo_id);
    skill.staged_path = shown(entry.path());
    skill.trust = trust;
    // A fixed value; nothing here works it out.
    skill.verification_status = "pending";
    return skill;
}

} // namespace

// Missing or malformed metadata gives an empty record without a log line. Cached repositories are
// then shown as not enabled, and skills get the Advisory trust.
StagingMetadata load_staging_metadata(const fs::path& root) {
    const auto text = read_utf8_file(staging_root(root) / "staging-metadata.json");
    if (!text) return {};
    auto metadata = staging_metadata_from_text(*text);
    if (!metadata) return {};
    return std::move(*metadata);
}

// Counts real folders whether or not they hold a SKILL.md. A folder that cannot be opened counts
// 0, and an error midway ends the loop with the count so far.
std::uint64_t count_skill_subdirs(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return 0;
    std::uint64_t count = 0;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (is_real_subdir(*it)) ++count;
    }
    return count;
}

std::vector<ExternalRepoSummary> list_discovered_repos(const fs::path& root) {
    const auto cache = load_discovery_cache(root);
    const StagingMetadata metadata = load_staging_metadata(root);
    std::vector<ExternalRepoSummary> repos;
    // Ids already listed. The first source to claim an id keeps it, so the order of the passes
    // below decides between duplicates.
    std::set<std::string> taken;

    const auto add_candidates = [&](const std::vector<DiscoveryCandidate>& candidates, RepoTrust trust) {
        for (const auto& candidate : candidates) {
            if (candidate.type != "directory") continue;
            std::string id = slug_from_name(candidate.name);
            // Must run before `id` is moved into the summary. A repository that yields the same id
            // in both cache lists appears once, as Trusted, because that list is added first.
            if (!taken.insert(id).second) continue;
            ExternalRepoSummary summary;
            summary.id = std::move(id);
            summary.display_name = candidate.name;
            summary.source_url = candidate.url;
            summary.trust = trust;
            summary.discovery_source = candidate.source;
            summary.last_scanned_at = candidate.discovered_at;
            const auto staged = metadata.repos.find(summary.id);
            // Enabled only when the metadata has an entry that says so. The other details stay
            // those of the cache.
            summary.enabled = staged != metadata.repos.end() && staged->second.enabled;
            fill_staged(summary, root);
            repos.push_back(std::move(summary));
        }
    };
    if (cache) {
        add_candidates(cache->trusted, RepoTrust::Trusted);
        add_candidates(cache->social, RepoTrust::Advisory);
    }
    // Adds the staged repositories that the cache did not give, with the trust and names recorded
    // at staging. Without a cache these are the whole listing.
    for (const auto& [id, entry] : metadata.repos) {
        if (!taken.insert(id).second) continue;
        ExternalRepoSummary summary;
        summary.id = id;
        summary.display_name = entry.display_name;
        summary.source_url = entry.source_url;
        summary.trust = entry.trust;
        summary.discovery_source = "staged";
        summary.last_scanned_at = entry.staged_at;
        summary.enabled = entry.enabled;
        fill_staged(summary, root);
        repos.push_back(std::move(summary));
    }

    // Compares bytes, so "Zeta" comes before "alpha". Equal names keep the order in which they
    // were added: trusted, social, then staged.
    std::stable_sort(repos.begin(), repos.end(),
                     [](const auto& a, const auto& b) { return a.display_name < b.display_name; });
    LOG_DEBUG(kLogTarget, "list_discovered_repos: found {} repos from discovery cache", repos.size());
    return repos;
}

// An id that could climb or a folder that resolves outside the root is an error; an empty id or a
// missing folder is an empty list.
std::expected<std::vector<ExternalSkillEntry>, std::string> list_external_repo_skills(const fs::path& root,
                                                                                       std::string_view repo_id) {
    // Has to precede the join below: appending an absolute path with `/` discards the left side,
    // so an id such as "/srv" would replace the staging root.
    if (may_climb(repo_id)) return std::unexpected("invalid repo_id: path traversal not allowed");
    if (repo_id.empty()) return std::vector<ExternalSkillEntry>{};
    const fs::path base = staging_root(root);
    const fs::path repo = base / std::string(repo_id);
    std::error_code ec;
    if (!fs::is_directory(repo, ec)) return std::vector<ExternalSkillEntry>{};
    const fs::path canonical_base = fs::canonical(base, ec);
    if (ec) return std::unexpected(fmt::format("cannot resolve external root: {}", ec.message()));
    const fs::path canonical_repo = fs::canonical(repo, ec);
    if (ec) return std::unexpected(fmt::format("cannot resolve repo dir: {}", ec.message()));
    if (!skill_registry::paths::lies_under(canonical_repo, canonical_base))
        return std::unexpected("repo directory escapes external-skills root");
    // The id "." arrives here: it resolves to the staging root, whose folders are repositories,
    // not skills.
    if (canonical_repo == canonical_base) return std::vector<ExternalSkillEntry>{};

    const StagingMetadata metadata = load_staging_metadata(root);
    const auto staged = metadata.repos.find(std::string(repo_id));
    // Trust comes from the staging metadata alone; a folder without an entry there is Advisory.
    const RepoTrust trust = staged == metadata.repos.end() ? RepoTrust::Advisory : staged->second.trust;

    fs::directory_iterator it(repo, ec);
    // Only failing to open the folder is an error. A failure during the walk ends it and returns
    // the skills found so far.
    if (ec) return std::unexpected(fmt::format("failed to read repo dir: {}", ec.message()));
    std::vector<ExternalSkillEntry> skills;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::string folder = it->path().filename().native();
        // Names that are not UTF-8 are skipped, since the slug is the folder name itself and goes
        // out as JSON text.
        if (!is_real_subdir(*it) || !platform::text::is_valid_utf8(folder)) continue;
        skills.push_back(skill_entry(*it, std::move(folder), repo_id, trust));
    }
    // Directory iteration has no specified order. Slugs are folder names and so differ within one
    // repository, which makes a stable sort unnecessary.
    std::sort(skills.begin(), skills.end(), [](const auto& a, const auto& b) { return a.slug < b.slug; });
    return skills;
}

} // namespace tovalo::services::external::skill_repositories
