/*
 * Connects the Git services to the IPC layer. Each body opens its arguments, reads them by key,
 * awaits the service and turns the outcome into an answer; a bad argument ends the body early,
 * before any Git work starts. The three view commands share one way of answering, while the
 * worktree list does the same steps by hand because its records have their own JSON writer.
 */
#include "commands/filesystem/git_command_bodies.hpp"

#include "commands/filesystem/content/path_resolution.hpp"
#include "commands/filesystem/git_commands/git_commands.hpp"
#include "commands/filesystem/project/worktrees/worktrees.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovalo::commands::filesystem {

namespace async = platform::async;

namespace {

// The record is already JSON text when it arrives here, so it is passed on raw; encoding it again
// would give the page a quoted string in place of an object. T must be a record that git_types can
// write as text.
template <class T>
ipc::IpcAnswer answer(const git_commands::GitResult<T>& result) {
    if (!result) return ipc::answer_string_error(result.error());
    return ipc::IpcAnswer::resolved_raw(git::git_types::to_json_text(*result));
}

// Absent or null: none.
ipc::ArgsResult<std::optional<std::uint64_t>> optional_u64(const ipc::CommandArgs& args, std::string_view key) {
    const auto& object = args.object();
    const auto it = object.find(key);
    // An absent key and an explicit null both give no limit, but 0 is a value: {"maxLines": 0}
    // hands 0 to the service, while {} and {"maxLines": null} hand it none. Anything else is left
    // to the argument reader, whose refusal becomes the result.
    if (it == object.end() || it->is_null()) return std::nullopt;
    return args.u64(key);
}

} // namespace

// The context is taken by value so that the coroutine frame owns it across suspensions; a
// reference could dangle once the caller has returned.
async::Task<ipc::IpcAnswer> get_git_status_snapshot_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto project_directory = CO_ARG_TRY(args.string("projectDirectory"));
    auto max_lines = CO_ARG_TRY(optional_u64(args, "maxLines"));
    auto result = co_await git_commands::get_git_status_snapshot_command(std::move(project_directory), max_lines);
    co_return answer(result);
}

async::Task<ipc::IpcAnswer> get_git_diff_detail_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto project_directory = CO_ARG_TRY(args.string("projectDirectory"));
    auto result = co_await git_commands::get_git_diff_detail_command(std::move(project_directory));
    co_return answer(result);
}

async::Task<ipc::IpcAnswer> get_git_file_diff_patch_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto project_directory = CO_ARG_TRY(args.string("projectDirectory"));
    auto path = CO_ARG_TRY(args.string("path"));
    auto max_bytes = CO_ARG_TRY(optional_u64(args, "maxBytes"));
    auto result =
        co_await git_commands::get_git_file_diff_patch_command(std::move(project_directory), std::move(path), max_bytes);
    co_return answer(result);
}

async::Task<ipc::IpcAnswer> list_git_worktrees_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto project_directory = CO_ARG_TRY(args.string("projectDirectory"));
    // Checked before the directory is moved into the service. A NUL would end the path early in a
    // system call that takes a C string, so another directory than the one named could be used.
    if (auto nul = content::refuse_nul(project_directory); !nul) co_return ipc::answer_string_error(nul.error().detail());
    auto workspaces = co_await project::worktrees::list_git_worktrees(std::move(project_directory));
    if (!workspaces) co_return ipc::answer_string_error(workspaces.error());
    co_return ipc::IpcAnswer::resolved_raw(project::worktrees::to_json_text(*workspaces));
}

void register_git_commands(ipc::CommandRegistry& registry) {
    // The names are what the page calls, so renaming one breaks its callers. These bodies are
    // coroutines and are therefore wrapped as spawned ones.
    MUST(registry.set("get_git_status_snapshot_command", ipc::SpawnedBody(get_git_status_snapshot_command)));
    MUST(registry.set("get_git_diff_detail_command", ipc::SpawnedBody(get_git_diff_detail_command)));
    MUST(registry.set("get_git_file_diff_patch_command", ipc::SpawnedBody(get_git_file_diff_patch_command)));
    MUST(registry.set("list_git_worktrees_command", ipc::SpawnedBody(list_git_worktrees_command)));
}

} // namespace tovalo::commands::filesystem
