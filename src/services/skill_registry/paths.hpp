// Where skills are looked for, and where a project's verified skill cache lives.
// Nothing here writes; the only system calls are the home-directory lookup and
// the canonicalisation of a project root.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace tovalo::services::skill_registry::paths {

inline constexpr std::string_view kSkillFileName = "SKILL.md";
inline constexpr std::string_view kAdminSkillRoot = "/etc/codex/skills";

// The project's own skill root: project root / ".agents" / "skills".
std::filesystem::path project_skill_root(const std::filesystem::path& project_root);

// Exactly one path: home / ".agents" / "skills", with "." in place of a home
// directory that cannot be determined. Not checked to exist.
std::vector<std::filesystem::path> user_skill_roots();

// cache root / "skill-cache" / the project key: the SHA-256 (64 lower-case
// hexadecimal digits) of the project root's canonical path as text, or of the
// path as given when it cannot be canonicalised (a missing folder). Creates nothing.
std::filesystem::path project_cache_dir(const std::filesystem::path& cache_root,
                                        const std::filesystem::path& project_root);

// project_cache_dir / "skills": the verified copies, one folder per skill name.
std::filesystem::path project_skills_dir(const std::filesystem::path& cache_root,
                                         const std::filesystem::path& project_root);

// Component-wise: "/a/bc" does not lie under "/a/b"; the root lies under itself.
bool lies_under(const std::filesystem::path& target, const std::filesystem::path& root);

} // namespace tovalo::services::skill_registry::paths
