/*
 * Connects three named commands to the process-wide entry store. Each body opens the arguments,
 * reads them one by one and hands them to a store method; the first bad argument ends the command
 * before the store is touched. All three answer with the session's whole list as it stands
 * afterwards, or with the error, through one shared helper.
 */
#include "commands/media/video_analysis/persistence/commands.hpp"

#include "commands/media/video_analysis/persistence/entries.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"

#include <nlohmann/json.hpp>

namespace tovalo::commands::media::video_analysis::persistence {

namespace {

using ipc::CommandContext;
using platform::async::Task;
using platform::shell::IpcAnswer;

// The list is already JSON text when it leaves here, so it is resolved raw; an error goes through
// the general serializer instead.
IpcAnswer answer_entries(Result<std::vector<WorkspaceVideoAnalysisEntry>> entries) {
    if (!entries) return ipc::answer_serializable(std::move(entries).error());
    return IpcAnswer::resolved_raw(to_json_text(*entries));
}

Task<IpcAnswer> workspace_video_analysis_entries_load_command(CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto session_id = CO_ARG_TRY(args.string("sessionId"));
    co_return answer_entries(workspace_video_analysis_entries().load(session_id));
}

Task<IpcAnswer> workspace_video_analysis_entry_save_command(CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto session_id = CO_ARG_TRY(args.string("sessionId"));
    auto value = CO_ARG_TRY(args.value("entry"));
    auto entry = read_workspace_video_analysis_entry(value);
    // A malformed entry is reported as an error of the argument "entry", with the reader's detail
    // inside. Rules about its content, such as the status or the matching session, are checked
    // later by the store's `save`.
    if (!entry) co_return args.error_for("entry", entry.error().detail()).answer();
    co_return answer_entries(workspace_video_analysis_entries().save(session_id, std::move(*entry)));
}

Task<IpcAnswer> workspace_video_analysis_entry_remove_command(CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto session_id = CO_ARG_TRY(args.string("sessionId"));
    auto entry_id = CO_ARG_TRY(args.string("entryId"));
    // Removing an unknown id is no error: the answer is then the unchanged list.
    co_return answer_entries(workspace_video_analysis_entries().remove(session_id, entry_id));
}

} // namespace

void register_video_analysis_entry_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("workspace_video_analysis_entries_load_command",
                      ipc::SpawnedBody(workspace_video_analysis_entries_load_command)));
    MUST(registry.set("workspace_video_analysis_entry_save_command",
                      ipc::SpawnedBody(workspace_video_analysis_entry_save_command)));
    MUST(registry.set("workspace_video_analysis_entry_remove_command",
                      ipc::SpawnedBody(workspace_video_analysis_entry_remove_command)));
}

} // namespace tovalo::commands::media::video_analysis::persistence
