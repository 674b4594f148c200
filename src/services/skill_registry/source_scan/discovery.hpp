// Local skill discovery: every skill folder directly below the project's, the
// user's and the administrator's skill roots, read in parallel into one
// record per skill name. Never fails: what cannot be read is left out.
// Blocks the calling thread; callers on the asynchronous runtime run it as a
// blocking job.
#pragma once

#include "services/skill_registry/source_scan/directory_hash.hpp"
#include "services/skill_registry/types.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace tovalo::services::skill_registry::source_scan {

inline constexpr std::uint64_t kMaxSkillFileBytes = 1'000'000;
inline constexpr std::size_t kMaxDescriptionCharacters = 1024;

struct SkillRoot {
    std::filesystem::path path;
    TrustLevel trust_level;
};

// A folder that looks like a skill, still to be read.
struct SkillCandidate {
    std::filesystem::path skill_dir;    // root / folder name, not canonicalised
    std::filesystem::path source_root;
    TrustLevel trust_level;
};

// The roots that are folders (links followed), in the order they are searched:
// the project's, each user root, the administrator's.
std::vector<SkillRoot> skill_roots(const std::filesystem::path& project_root);

// The direct children of each root that are folders holding a regular
// SKILL.md (links followed), root by root, each root in listing order.
// Unlistable roots and unreadable entries are skipped.
std::vector<SkillCandidate> list_skill_candidates(std::span<const SkillRoot> roots);

// Every skill of the project's roots; the first record of a name wins.
std::vector<SkillRecord> discover_local_skills(const std::filesystem::path& project_root);

// Reads the candidates on a bounded set of threads: at most one record per
// name, in candidate order, the first candidate of a name winning.
std::vector<SkillRecord> read_skill_candidates(std::span<const SkillCandidate> candidates);

// The folder's hash within the bounds a verification hashes it in (the size
// of any one file, the time), saying why when there is none: what discovery
// records, and what a listing compares with a recorded hash, so that a huge or
// sparse file put into a skill folder is refused by its size, never read.
// Taken from the process's memory of the folder when nothing in it changed
// (HashBounds::remembered), so that listing after listing reads only what changed.
std::expected<std::string, HashRefusal> bounded_skill_hash(const std::filesystem::path& skill_dir);

// While alive on this thread, every bounded_skill_hash made on it ends by
// `deadline` too: the bound of one whole call (a listing), not only of each
// skill in it. A skill cut short by the call's bound is remembered as out of
// time (as one cut by its own) when it was hashed for at least half of the
// call's time: it, not the skills read before it, spent the call, and the
// next call would spend it again. A skill the call left less time is not.
// Scopes nest; the earliest deadline holds, with the start of its scope.
class ScopedSkillHashCallDeadline {
public:
    explicit ScopedSkillHashCallDeadline(std::chrono::steady_clock::time_point deadline);
    ~ScopedSkillHashCallDeadline();
    ScopedSkillHashCallDeadline(const ScopedSkillHashCallDeadline&) = delete;
    ScopedSkillHashCallDeadline& operator=(const ScopedSkillHashCallDeadline&) = delete;

    struct Call {
        std::chrono::steady_clock::time_point start;
        std::chrono::steady_clock::time_point deadline;
    };

private:
    std::optional<Call> previous_;
};

// One skill folder, or nothing when it is not a readable, valid skill: a
// regular UTF-8 SKILL.md of at most 1,000,000 bytes whose front matter names
// the folder itself (a valid slug) and describes it in 1 to 1024 characters,
// and a folder that can be hashed.
std::optional<SkillRecord> read_skill_record(const std::filesystem::path& skill_dir,
                                             const std::filesystem::path& source_root, TrustLevel trust_level);

} // namespace tovalo::services::skill_registry::source_scan
