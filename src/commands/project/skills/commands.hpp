// The project skill and skill file commands of the interface. The entry points
// take the application handle, resolve its local data folder before any lock
// and run the bodies; the remote API lists a project's skills through
// list_cached_project_skills_command. Every failure is a plain text.
#pragma once

#include "commands/project/skills/cases/project_skill_dir/project_skill_dir.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::commands::project::skills {

using cases::project_skill_dir::SkillListResult;
using cases::project_skill_dir::SkillTaskResult;

// The shell's local data folder; an empty one counts as unresolved:
// "failed to resolve app data dir: {}".
std::expected<std::filesystem::path, std::string> app_local_data_dir(const platform::shell::AppHandle& app);

platform::async::Task<SkillTaskResult<SkillListResult>> list_cached_project_skills_command(
    std::shared_ptr<platform::shell::AppHandle> app, std::filesystem::path project_dir,
    cases::project_skill_dir::SkillReader reader = cases::project_skill_dir::SkillReader::Desktop);

void register_project_skill_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::commands::project::skills
