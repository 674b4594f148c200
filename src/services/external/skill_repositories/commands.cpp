/*
 * Exposes the skill repository listings as two IPC commands. Each opens its arguments, runs the
 * listing for the given project directory and answers with a JSON array; an argument that cannot
 * be read ends the command before the listing starts.
 */
#include "services/external/skill_repositories/commands.hpp"

#include "error/app_error.hpp"
#include "ipc/command_context.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/json/json.hpp"
#include "services/external/skill_repositories/skill_repositories.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::services::external::skill_repositories {

using ipc::CommandContext;
using ipc::IpcAnswer;

namespace {

// Writes the items in the order given, as text that is already JSON. With no items the answer is
// `[]`, because the value starts as an array.
template <class T>
IpcAnswer answer_array(const std::vector<T>& items) {
    platform::json::OrderedJson array = platform::json::OrderedJson::array();
    for (const auto& item : items) array.push_back(to_ordered_json(item));
    return IpcAnswer::resolved_raw(platform::json::dump(array));
}

IpcAnswer list_external_repos_command(CommandContext& ctx) {
    auto args = ARG_TRY(ipc::CommandArgs::open(ctx));
    auto project_directory = ARG_TRY(args.string("projectDirectory"));
    return answer_array(list_discovered_repos(project_directory));
}

// Refusals reach the page as a bare JSON string.
IpcAnswer list_external_repo_skills_command(CommandContext& ctx) {
    auto args = ARG_TRY(ipc::CommandArgs::open(ctx));
    auto project_directory = ARG_TRY(args.string("projectDirectory"));
    auto repo_id = ARG_TRY(args.string("repoId"));
    auto skills = list_external_repo_skills(project_directory, repo_id);
    // Only a refusal takes this path. A repository that has no staged folder yields an empty list
    // and is answered as `[]`.
    if (!skills) return ipc::answer_string_error(skills.error());
    return answer_array(*skills);
}

} // namespace

void register_external_skill_repository_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("list_external_repos_command", ipc::DirectBody(list_external_repos_command)));
    MUST(registry.set("list_external_repo_skills_command", ipc::DirectBody(list_external_repo_skills_command)));
}

} // namespace tovalo::services::external::skill_repositories
