// The files of one accepted skill folder and their text, as the interface
// shows them. Synchronous and lock-free: each call stands alone.
#pragma once

#include "commands/project/skills/cases/project_skill_dir/project_skill_dir.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tovalo::commands::project::skills::cases::resolve_skill_target_file {

using project_skill_dir::SkillRegistry;

struct SkillFileEntry {
    std::string relative_path; // components joined by "/", lossy UTF-8
    std::uint64_t size_bytes = 0;
    bool is_markdown = false;  // ends with ".md" or ".markdown", ASCII case-insensitively

    bool operator==(const SkillFileEntry&) const = default;
};

nlohmann::ordered_json to_ordered_json(const SkillFileEntry& entry);

// Appends every file below `directory` (recursively, hidden ones included) with
// its path relative to `root`. Links are kept only when they resolve to a
// regular file inside `root`, under their own path; links to folders are never
// followed. "failed to read {}: {}", "failed to stat {}: {}".
std::expected<void, std::string> collect_skill_files(const std::filesystem::path& root,
                                                     const std::filesystem::path& directory,
                                                     std::vector<SkillFileEntry>& entries);

// Every file of the skill, sorted by relative path bytes.
std::expected<std::vector<SkillFileEntry>, std::string> list_skill_files_command(
    const SkillRegistry& registry, const std::filesystem::path& project_dir, const std::filesystem::path& skill_path);

// One file of the skill as text, invalid UTF-8 replaced by U+FFFD.
std::expected<std::string, std::string> read_skill_file_command(const SkillRegistry& registry,
                                                                const std::filesystem::path& project_dir,
                                                                const std::filesystem::path& skill_path,
                                                                const std::string& relative_path);

} // namespace tovalo::commands::project::skills::cases::resolve_skill_target_file
