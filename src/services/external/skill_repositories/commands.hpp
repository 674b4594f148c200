// The interface's two listings of Praxendo's skill repositories.
#pragma once

namespace tovalo::ipc {
class CommandRegistry;
}

namespace tovalo::services::external::skill_repositories {

// "list_external_repos_command" and "list_external_repo_skills_command".
void register_external_skill_repository_commands(ipc::CommandRegistry& registry);

} // namespace tovalo::services::external::skill_repositories
