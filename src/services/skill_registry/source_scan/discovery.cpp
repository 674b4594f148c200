/*
 * Turns skill roots into skill records in three steps: the roots that are folders, the candidate
 * folders in each, then the candidates read in parallel and reduced to one record per name. Order
 * carries the precedence from step to step, so a project skill wins over a user skill of the same
 * name. Reading a candidate checks its SKILL.md first and hashes the whole folder last. The hash
 * goes through bounded_skill_hash, which takes the earlier of the skill's own time limit and the
 * deadline a ScopedSkillHashCallDeadline has set for the thread.
 */
#include "services/skill_registry/source_scan/discovery.hpp"

#include "platform/async/ordered_pool.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "services/skill_registry/file_reading.hpp"
#include "services/skill_registry/frontmatter.hpp"
#include "services/skill_registry/paths.hpp"
#include "services/skill_registry/source_scan/directory_hash.hpp"
#include "services/skill_registry/verification/verify_skill.hpp"
#include "utils/dates/formatting.hpp"
#include "utils/text/unicode.hpp"

#include <set>
#include <string>
#include <system_error>

namespace tovalo::services::skill_registry::source_scan {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "tovalo::services::skill_registry::source_scan";

// The last normal component of the path, as Path::file_name-like logic would
// give it: "." components are skipped, ".." or a bare root gives nothing.
std::optional<std::string> folder_name(const fs::path& dir) {
    // Walks backwards because a trailing slash gives an empty last component: "/skills/pdf/" skips
    // it and yields "pdf", while "/skills/.." yields nothing.
    for (auto it = dir.end(); it != dir.begin();) {
        const std::string& part = (--it)->native();
        if (part.empty() || part == ".") continue;
        if (part == ".." || part == "/") return std::nullopt;
        return part;
    }
    return std::nullopt;
}

bool is_valid_description(const std::string& description) {
    // Trimming serves only the emptiness test; the length is counted on the untrimmed text, so
    // surrounding blanks use up the limit.
    return !utils::text::trim(description).empty() &&
           frontmatter::count_characters(description) <= kMaxDescriptionCharacters;
}

} // namespace

std::vector<SkillRoot> skill_roots(const fs::path& project_root) {
    std::vector<SkillRoot> wanted;
    wanted.push_back({paths::project_skill_root(project_root), TrustLevel::Project});
    for (auto& root : paths::user_skill_roots()) wanted.push_back({std::move(root), TrustLevel::User});
    wanted.push_back({fs::path(paths::kAdminSkillRoot), TrustLevel::Admin});
    std::vector<SkillRoot> roots;
    // Filtering keeps the order of `wanted`, on which the precedence in read_skill_candidates
    // rests.
    for (auto& root : wanted) {
        std::error_code ec;
        if (fs::is_directory(root.path, ec)) roots.push_back(std::move(root));
    }
    return roots;
}

std::vector<SkillCandidate> list_skill_candidates(std::span<const SkillRoot> roots) {
    std::vector<SkillCandidate> candidates;
    for (const auto& root : roots) {
        std::error_code ec;
        fs::directory_iterator it(root.path, ec);
        // A listing error ends that root's listing; what was listed stays.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path skill_dir = root.path / it->path().filename();
            // A separate error code, because the loop ends on `ec`: one entry that cannot be
            // probed must not end the listing of its root.
            std::error_code probe;
            if (fs::is_directory(skill_dir, probe) && fs::is_regular_file(skill_dir / paths::kSkillFileName, probe))
                candidates.push_back({skill_dir, root.path, root.trust_level});
        }
    }
    return candidates;
}

std::vector<SkillRecord> discover_local_skills(const fs::path& project_root) {
    const auto roots = skill_roots(project_root);
    const auto candidates = list_skill_candidates(roots);
    auto records = read_skill_candidates(candidates);
    LOG_DEBUG(kLogTarget, "discover_local_skills: found {} skills in {} roots (parallel)", records.size(),
              roots.size());
    return records;
}

std::vector<SkillRecord> read_skill_candidates(std::span<const SkillCandidate> candidates) {
    auto read = platform::async::map_in_order(candidates, [](const SkillCandidate& candidate) {
        return read_skill_record(candidate.skill_dir, candidate.source_root, candidate.trust_level);
    });
    std::vector<SkillRecord> records;
    std::set<std::string> names;
    for (auto& result : read) {
        // The outer layer belongs to map_in_order, the inner one is read_skill_record's own "not a
        // valid skill".
        if (!result || !*result) continue;
        SkillRecord& record = **result;
        // Only readable records claim a name, so a broken project skill does not hide a valid user
        // skill of that name. The name is copied into the set before the record is moved from.
        if (!names.insert(record.name).second) continue;
        records.push_back(std::move(record));
    }
    return records;
}

namespace {
// Per thread: bounded_skill_hash sees only a scope opened on the very thread it runs on.
thread_local std::optional<ScopedSkillHashCallDeadline::Call> t_call;
} // namespace

ScopedSkillHashCallDeadline::ScopedSkillHashCallDeadline(std::chrono::steady_clock::time_point deadline)
    : previous_(t_call) {
    // A later deadline leaves the outer call in place, start included: inside a scope ending in 10
    // seconds, one ending in 30 changes nothing. The previous value is saved either way, so scopes
    // must end in reverse order of their creation.
    if (!previous_ || deadline < previous_->deadline) t_call = Call{std::chrono::steady_clock::now(), deadline};
}

ScopedSkillHashCallDeadline::~ScopedSkillHashCallDeadline() { t_call = previous_; }

std::expected<std::string, HashRefusal> bounded_skill_hash(const fs::path& skill_dir) {
    const verification::VerificationLimits limits;
    // Filled by position: file size, deadline, `remembered`, `remember_out_of_time`. With no call
    // deadline in force, `out_of_time_after` stays zero, so a folder that uses up its own limit is
    // remembered.
    HashBounds bounds{limits.max_file_bytes, std::chrono::steady_clock::now() + limits.max_time, true, true};
    if (t_call && t_call->deadline < bounds.deadline) {
        bounds.deadline = t_call->deadline;
        // A call that had no time at all was spent by no skill.
        const auto call_time = t_call->deadline - t_call->start;
        // For a call of 8 seconds the threshold is 4: a skill begun 3 seconds in has hashed for 5
        // when the call ends and is remembered, one begun 7 seconds in has hashed for 1 and is
        // not.
        if (call_time > std::chrono::steady_clock::duration::zero()) bounds.out_of_time_after = call_time / 2;
        else bounds.remember_out_of_time = false;
    }
    return hash_skill_directory(skill_dir, bounds);
}

std::optional<SkillRecord> read_skill_record(const fs::path& skill_dir, const fs::path& source_root,
                                             TrustLevel trust_level) {
    // The checks on this one small file come before the hash, which may have to read every file of
    // the folder.
    auto content = read_regular_file(skill_dir / paths::kSkillFileName, kMaxSkillFileBytes);
    if (!content || !platform::text::is_valid_utf8(*content)) return std::nullopt;
    auto front = frontmatter::parse_frontmatter(*content);
    if (!front || !front->name || front->name->empty()) return std::nullopt;
    const auto folder = folder_name(skill_dir);
    // The name must match the folder byte for byte: "pdf" inside a folder "pdf-tools" is refused.
    if (!folder || !platform::text::is_valid_utf8(*folder) || !is_valid_skill_slug(*front->name) ||
        *front->name != *folder)
        return std::nullopt;
    if (!front->description || !is_valid_description(*front->description)) return std::nullopt;
    // Hashed within the bounds a verification hashes it in, and left out past
    // them as a verification refuses it: a huge or sparse file in a skill
    // folder would otherwise be read whole at every discovery.
    const verification::VerificationLimits limits;
    // bounded_skill_hash builds its own default limits; those above only supply the numbers for
    // the warnings.
    auto hash = bounded_skill_hash(skill_dir);
    if (!hash) {
        if (hash.error() == HashRefusal::FileTooLarge) {
            LOG_WARN(kLogTarget, "skipping skill folder {}: a file exceeds the {}-byte limit of one skill file",
                     platform::text::from_utf8_lossy(skill_dir.native()), limits.max_file_bytes);
        } else if (hash.error() == HashRefusal::OutOfTime) {
            LOG_WARN(kLogTarget, "skipping skill folder {}: hashing it exceeded its {:g}-second limit",
                     platform::text::from_utf8_lossy(skill_dir.native()),
                     std::chrono::duration<double>(limits.max_time).count());
        }
        // An unhashable folder gets here without a warning; only the two refusals by a bound are
        // logged.
        return std::nullopt;
    }

    // From here on nothing can refuse the skill, so the front matter and the hash can be moved
    // out. The paths become display text: bytes that are not UTF-8 are replaced and cannot be
    // recovered from the record.
    SkillRecord record;
    record.name = std::move(*front->name);
    record.description = std::move(*front->description);
    record.source_path = platform::text::from_utf8_lossy(skill_dir.native());
    record.source_root = platform::text::from_utf8_lossy(source_root.native());
    record.sha256 = std::move(*hash);
    record.classification = classification_for(trust_level);
    record.verified_at = utils::dates::rfc3339_utc_now();
    record.trust_level = trust_level;
    return record;
}

} // namespace tovalo::services::skill_registry::source_scan
