/*
 * Decodes the params of the "files" methods into records, hands requests to the shared namespace
 * dispatcher, and answers the listing of a project's skills. Each read_field stores one value by
 * its index in the record's kFields, and a value of the wrong type ends the decoding with an
 * error. The skills handler shows the usual order of a call: obtain the exclusions, validate the
 * project, ask the desktop service, then filter its result by the remote read rules.
 */
#include "remote_api/handlers/files/dispatch_and_workspace.hpp"

#include "commands/project/skills/commands.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "platform/shell/app_handle.hpp"
#include "remote_api/handlers/files/path_access.hpp"
#include "remote_api/handlers/files/project_validation.hpp"
#include "remote_api/handlers/remote_methods.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <algorithm>

namespace tovalo::remote_api::handlers::files {

namespace {

using platform::json::Json;
using platform::json::read_bool;
using platform::json::read_string;
using platform::json::read_u64;
namespace async = platform::async;

} // namespace

// The record has one field, so the index needs no check.
Result<void> ProjectDirectoryRpcParams::read_field(std::size_t, const Json& value) {
    project_directory = TRY(read_string(value));
    return {};
}

// Here the path comes first and the project second, the reverse of the other records. The indexes
// must follow kFields, or positional params land in the wrong member.
Result<void> FolderPathRpcParams::read_field(std::size_t index, const Json& value) {
    if (index == 0) path = TRY(read_string(value));
    else project_directory = TRY(read_string(value));
    return {};
}

Result<void> ProjectDirectoryPathRpcParams::read_field(std::size_t index, const Json& value) {
    if (index == 0) project_directory = TRY(read_string(value));
    else if (index == 1) path = TRY(read_string(value));
    else include_line_counts = TRY(read_bool(value));
    return {};
}

// The default branch takes the last field, so a field added to kFields needs its own case before
// it.
Result<void> FileReadContentRpcParams::read_field(std::size_t index, const Json& value) {
    switch (index) {
    case 0: project_directory = TRY(read_string(value)); break;
    case 1: path = TRY(read_string(value)); break;
    case 2: encoding = TRY(read_string(value)); break;
    default: allow_external_file = TRY(read_bool(value)); break;
    }
    return {};
}

Result<void> FileReadBinaryRpcParams::read_field(std::size_t index, const Json& value) {
    switch (index) {
    case 0: project_directory = TRY(read_string(value)); break;
    case 1: path = TRY(read_string(value)); break;
    case 2: offset = TRY(read_u64(value)); break;
    case 3: allow_external_media = TRY(read_bool(value)); break;
    default: mime_type = TRY(read_string(value)); break;
    }
    return {};
}

Result<void> GitFileDiffPatchRpcParams::read_field(std::size_t index, const Json& value) {
    if (index == 0) project_directory = TRY(read_string(value));
    else if (index == 1) path = TRY(read_string(value));
    else max_bytes = TRY(read_u64(value));
    return {};
}

// -32603 is the JSON-RPC code for an internal error.
RpcError internal_failure(std::string message) { return RpcError{-32603, std::move(message), std::nullopt}; }

// Not a coroutine itself: it returns the inner task, which receives the arguments by move.
async::Task<DispatchResult> dispatch(RpcRequest request, std::shared_ptr<platform::shell::AppHandle> app,
                                     std::optional<std::string> durable_mutation_ownership) {
    return dispatch_in_namespace("files", std::move(request), std::move(app), std::move(durable_mutation_ownership));
}

// Takes shared ownership of the exclusions, so the caller can keep its own pointer and use the
// same object in later steps.
async::Task<std::expected<std::string, RpcError>> validate_remote_project_directory(
    std::shared_ptr<const CallExclusions> exclusions, std::string project_directory) {
    co_return co_await async::spawn_blocking([exclusions = std::move(exclusions),
                                              project_directory = std::move(project_directory)] {
        return canonicalize_remote_project_directory(*exclusions, project_directory);
    });
}

async::Task<DispatchResult> handle_files_list_project_skills(std::shared_ptr<platform::shell::AppHandle> app,
                                                             ProjectDirectoryRpcParams params) {
    const auto exclusions = call_exclusions(app);
    auto project = co_await validate_remote_project_directory(exclusions, std::move(params.project_directory));
    if (!project) co_return std::unexpected(std::move(project).error());
    auto listed = co_await commands::project::skills::list_cached_project_skills_command(
        app, std::filesystem::path(*project), commands::project::skills::cases::project_skill_dir::SkillReader::Remote);
    // The service reports plain text, which is wrapped to fit the RPC answer.
    if (!listed) co_return std::unexpected(internal_failure(std::move(listed).error()));
    // A skill file that a read refuses, through a linked folder, is none of
    // the phone's to name.
    auto shown = co_await async::spawn_blocking([app, exclusions, root = std::filesystem::path(*project),
                                                 all = std::move(listed->skills)]() mutable {
        // Built once and used for the whole list. O_PATH, a Linux flag, locates a file without
        // opening it for reading, which is enough to learn whether a read would be refused.
        const auto places = RemotePlaces::for_reads(*app, exclusions->get(), root, false);
        // Only a refusal as outside drops a skill. One that fails for another reason, such as a
        // missing file, stays listed.
        std::erase_if(all, [&](const auto& skill) {
            auto reached = resolve_remote_path(places, std::filesystem::path(skill.path), O_PATH);
            return !reached && is_outside_refusal(reached.error());
        });
        // `all` is a capture, not a local, so without the move it would be copied; moving from it
        // is why the lambda is mutable.
        return std::move(all);
    });
    // Created as an array so that a project without skills answers [] and not null.
    nlohmann::json skills = nlohmann::json::array();
    for (const auto& skill : shown)
        skills.push_back({{"slug", skill.slug}, {"name", skill.name}, {"path", skill.path}});
    co_return nlohmann::json{{"skills", std::move(skills)}};
}

} // namespace tovalo::remote_api::handlers::files
