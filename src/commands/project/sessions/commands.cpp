/*
 * Turns session commands of the interface into calls to the session code, and the results into IPC
 * answers. A handler that takes arguments reads them first, then fetches the stores it needs or
 * hands over the app handle, awaits the work and answers with JSON text, null or the failure. Bad
 * arguments are reported under the argument's name, while an AppError from the work goes out
 * serialized. The handlers keep no state of their own: the stores and services live in the app
 * handle. One registration function maps command names to handlers, the other puts the services
 * into the handle.
 */
#include "commands/project/sessions/commands.hpp"

#include "chat/chat_settings/chat_settings_authority.hpp"
#include "chat/chat_settings/remembered.hpp"
#include "chat/chat_settings/session_chat_settings.hpp"
#include "commands/project/directory/directory.hpp"
#include "commands/project/sessions/deletion.hpp"
#include "commands/project/sessions/field_updates.hpp"
#include "commands/project/sessions/lifecycle/create_session.hpp"
#include "commands/project/sessions/lifecycle/get_session.hpp"
#include "commands/project/sessions/queries.hpp"
#include "commands/project/sessions/session_access.hpp"
#include "commands/project/sessions/workspace/chat_settings/reconciliation.hpp"
#include "commands/project/sessions/workspace/chat_settings/updates.hpp"
#include "commands/project/sessions/workspace/workspace_recovery.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace tovalo::commands::project::sessions {

namespace {

namespace reconciliation = workspace::chat_settings::reconciliation;
namespace remembered = workspace::chat_settings::remembered;
using platform::async::Task;

// The goal run's reconciliation, through the one the outbox uses.
class ReconcilingSessionChatSettingsEnsurer final : public SessionChatSettingsEnsurer {
public:
    // Takes both arguments by value and moves them on, so the coroutine owns them across the await
    // and the caller need not keep them alive.
    Task<Result<runtime::Session>> ensure_session_chat_settings(std::shared_ptr<platform::shell::AppHandle> app,
                                                                std::string base_session_id) override {
        auto session = co_await reconciliation::ensure_session_chat_settings(std::move(app), std::move(base_session_id));
        co_return session;
    }
};

// Shared by the two access mode commands. An unreadable argument and an unknown agent name both
// come back as an argument error, so the callers need a single CO_ARG_TRY for either case.
ipc::ArgsResult<runtime::ChatAgent> agent_arg(const ipc::CommandArgs& args) {
    auto text = args.string("agent");
    if (!text) return std::unexpected(std::move(text).error());
    auto agent = runtime::parse_chat_agent(*text);
    // The parser knows nothing of arguments; error_for attaches its detail to "agent" so that the
    // client sees which argument was wrong.
    if (!agent) return std::unexpected(args.error_for("agent", agent.error().detail()));
    return *agent;
}

Task<ipc::IpcAnswer> get_session_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto session_id = CO_ARG_TRY(args.string("sessionId"));
    auto session = co_await lifecycle::get_session(ctx.shell, std::move(session_id));
    if (!session) co_return ipc::answer_serializable(std::move(session).error());
    // The session is already rendered as JSON text, so it is passed through raw; encoding it again
    // would give the client a quoted string instead of an object.
    co_return ipc::IpcAnswer::resolved_raw(runtime::to_json_text(*session));
}

// Takes no arguments and so opens none. The session store is looked up before the await, and a
// failed lookup is answered without starting the query.
Task<ipc::IpcAnswer> get_all_sessions_command(ipc::CommandContext ctx) {
    auto sessions = session_access::registered_sessions(*ctx.shell);
    if (!sessions) co_return ipc::answer_serializable(std::move(sessions).error());
    auto summaries = co_await queries::get_all_session_summaries(std::move(*sessions));
    if (!summaries) co_return ipc::answer_serializable(std::move(summaries).error());
    co_return ipc::IpcAnswer::resolved_raw(runtime::to_json_text(*summaries));
}

// The directory is handed to the query exactly as the client sent it; any matching of different
// spellings is up to the query.
Task<ipc::IpcAnswer> get_sessions_for_project_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto project_directory = CO_ARG_TRY(args.string("projectDirectory"));
    auto sessions = session_access::registered_sessions(*ctx.shell);
    if (!sessions) co_return ipc::answer_serializable(std::move(sessions).error());
    auto found = co_await queries::get_sessions_for_project(std::move(*sessions), std::move(project_directory));
    if (!found) co_return ipc::answer_serializable(std::move(found).error());
    co_return ipc::IpcAnswer::resolved_raw(runtime::to_json_text(*found));
}

Task<ipc::IpcAnswer> broadcast_project_directory_changed_body(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto project_directory = CO_ARG_TRY(args.string("projectDirectory"));
    auto emitted = directory::broadcast_project_directory_changed_command(*ctx.shell, project_directory);
    // This failure is plain text, not an AppError, hence the string answer where the other
    // handlers serialize.
    if (!emitted) co_return ipc::answer_string_error(emitted.error());
    co_return ipc::answer_null();
}

// Model, reasoning effort and access mode are optional and are passed on as absent when the client
// leaves them out. The expected revision is required: without it the command ends before the
// update is called. Its value is not compared here but goes to the update along with the changes.
Task<ipc::IpcAnswer> update_session_chat_settings_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto session_id = CO_ARG_TRY(args.string("sessionId"));
    auto model = CO_ARG_TRY(args.optional_string("model"));
    auto reasoning_effort = CO_ARG_TRY(args.optional_string("reasoningEffort"));
    auto access_mode = CO_ARG_TRY(args.optional_string("accessMode"));
    auto expected_revision = CO_ARG_TRY(args.i64("expectedRevision"));
    auto updated = co_await workspace::chat_settings::updates::update_session_chat_settings(
        ctx.shell, std::move(session_id), std::move(model), std::move(reasoning_effort), std::move(access_mode),
        expected_revision);
    if (!updated) co_return ipc::answer_serializable(std::move(updated).error());
    co_return ipc::IpcAnswer::resolved_raw(runtime::to_json_text(*updated));
}

// Needs both the session store and the settings store, and resolves them before the await, so that
// a failed lookup of either is answered before any reading starts.
Task<ipc::IpcAnswer> get_new_session_access_mode_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    const auto agent = CO_ARG_TRY(agent_arg(args));
    auto sessions = session_access::registered_sessions(*ctx.shell);
    if (!sessions) co_return ipc::answer_serializable(std::move(sessions).error());
    auto settings = db_utils::registered_settings(*ctx.shell);
    if (!settings) co_return ipc::answer_serializable(std::move(settings).error());
    auto mode = co_await remembered::new_session_access_mode(std::move(*sessions), std::move(*settings), agent);
    if (!mode) co_return ipc::answer_serializable(std::move(mode).error());
    // The wire name is a bare word and not valid JSON by itself, so it goes through answer_json,
    // which makes it a JSON string, instead of resolved_raw as in the handlers that answer
    // objects.
    co_return ipc::answer_json(std::string(runtime::wire_name(*mode)));
}

Task<ipc::IpcAnswer> set_new_session_access_mode_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    const auto agent = CO_ARG_TRY(agent_arg(args));
    auto mode_text = CO_ARG_TRY(args.string("accessMode"));
    auto mode = runtime::parse_chat_access_mode(mode_text);
    // The mode is parsed before the authority lock is taken, so a bad value is answered without
    // waiting behind another settings change.
    if (!mode) co_return args.error_for("accessMode", mode.error().detail()).answer();

    // Ordered with the update command, which writes the same key.
    auto authority = co_await chat_settings_authority_lock().lock();
    // Looked up while the lock is held; the early return on failure gives the lock up with the
    // coroutine frame.
    auto settings = db_utils::registered_settings(*ctx.shell);
    if (!settings) co_return ipc::answer_serializable(std::move(settings).error());
    // The guard itself is passed along to show that the caller holds the authority. It has to stay
    // held until this await is over, or a concurrent update command could interleave its write to
    // the same key.
    auto saved =
        co_await remembered::save_chosen_access_mode_under_authority(std::move(*settings), authority, agent, *mode);
    // The write is finished, so the lock is given up before the answer is built and does not
    // depend on when the frame is destroyed.
    authority.reset();
    if (!saved) co_return ipc::answer_serializable(std::move(saved).error());
    co_return ipc::answer_null();
}

Task<ipc::IpcAnswer> create_session_body(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto data = CO_ARG_TRY(args.value("sessionData"));
    // The argument is read as a JSON value and then checked against the request's shape. A wrong
    // shape is reported as a fault of "sessionData", and creation is not started.
    auto request = runtime::read_create_session_request(data);
    if (!request) co_return args.error_for("sessionData", request.error().detail()).answer();
    auto created = co_await lifecycle::create_session_command(ctx.shell, std::move(*request));
    if (!created) co_return ipc::answer_serializable(std::move(created).error());
    co_return ipc::IpcAnswer::resolved_raw(runtime::to_json_text(*created));
}

// The answer is null on success; the deleted session itself reaches listeners through the event
// that the deletion emits.
Task<ipc::IpcAnswer> delete_session_body(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto session_id = CO_ARG_TRY(args.string("sessionId"));
    auto deleted = co_await delete_session_command(ctx.shell, std::move(session_id));
    if (!deleted) co_return ipc::answer_serializable(std::move(deleted).error());
    co_return ipc::answer_null();
}

// Answers null instead of the renamed session. The stored result is published by the update event,
// so a client that shows the name has to take it from there.
Task<ipc::IpcAnswer> rename_session_body(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto session_id = CO_ARG_TRY(args.string("sessionId"));
    auto name = CO_ARG_TRY(args.string("name"));
    auto renamed = co_await rename_session_command(ctx.shell, std::move(session_id), std::move(name));
    if (!renamed) co_return ipc::answer_serializable(std::move(renamed).error());
    co_return ipc::answer_null();
}

// The client submits a whole session, but the answer is the row as read back after the update. It
// can differ from the submission: a changed name or agent, for example, is replaced by the stored
// one, so the client should adopt the answer.
Task<ipc::IpcAnswer> update_session_body(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto data = CO_ARG_TRY(args.value("sessionData"));
    auto submitted = runtime::read_session(data);
    if (!submitted) co_return args.error_for("sessionData", submitted.error().detail()).answer();
    auto updated = co_await update_session_command(ctx.shell, std::move(*submitted));
    if (!updated) co_return ipc::answer_serializable(std::move(updated).error());
    co_return ipc::IpcAnswer::resolved_raw(runtime::to_json_text(*updated));
}

// Works on a project's root directory, not on a session id, and answers with what the recovery
// reports, rendered by the db_utils overload of to_json_text.
Task<ipc::IpcAnswer> recover_missing_workspaces_body(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto root = CO_ARG_TRY(args.string("projectRootDirectory"));
    auto recovered = co_await workspace::workspace_recovery::recover_missing_workspaces(ctx.shell, std::move(root));
    if (!recovered) co_return ipc::answer_serializable(std::move(recovered).error());
    co_return ipc::IpcAnswer::resolved_raw(db_utils::to_json_text(*recovered));
}

} // namespace

// The quoted names are what clients call, so changing one breaks its callers, while a handler can
// be renamed freely. This function returns nothing, so a registration that fails is dealt with by
// MUST on the spot and not by the caller.
void register_session_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("get_session_command", ipc::SpawnedBody(get_session_command)));
    MUST(registry.set("get_all_sessions_command", ipc::SpawnedBody(get_all_sessions_command)));
    MUST(registry.set("get_sessions_for_project_command", ipc::SpawnedBody(get_sessions_for_project_command)));
    // The handler's name differs from the command's here, as it does for create, delete, rename,
    // update and recovery below; the string is what counts for dispatch.
    MUST(registry.set("broadcast_project_directory_changed_command",
                      ipc::SpawnedBody(broadcast_project_directory_changed_body)));
    MUST(registry.set("update_session_chat_settings_command", ipc::SpawnedBody(update_session_chat_settings_command)));
    MUST(registry.set("get_new_session_access_mode_command", ipc::SpawnedBody(get_new_session_access_mode_command)));
    MUST(registry.set("set_new_session_access_mode_command", ipc::SpawnedBody(set_new_session_access_mode_command)));
    MUST(registry.set("create_session_command", ipc::SpawnedBody(create_session_body)));
    MUST(registry.set("delete_session_command", ipc::SpawnedBody(delete_session_body)));
    MUST(registry.set("rename_session_command", ipc::SpawnedBody(rename_session_body)));
    MUST(registry.set("update_session_command", ipc::SpawnedBody(update_session_body)));
    MUST(registry.set("recover_missing_workspaces_command", ipc::SpawnedBody(recover_missing_workspaces_body)));
}

// The services are stored under their interface types, so code that looks one up does not depend
// on the implementation chosen here.
bool register_session_services(platform::shell::AppHandle& app) {
    bool all = app.manage<reconciliation::SessionChatSettingsReconciler>(
        std::make_shared<reconciliation::StoredSessionChatSettingsReconciler>());
    // The call stands left of "&& all" on purpose: with the operands swapped, one refusal would
    // short-circuit the later registrations. If the ensurer is already present, for instance, all
    // turns false here, yet the namer and the recorder are still registered and the function
    // returns false at the end.
    all = app.manage<SessionChatSettingsEnsurer>(std::make_shared<ReconcilingSessionChatSettingsEnsurer>()) && all;
    all = app.manage<lifecycle::ConversationSessionNamer>(lifecycle::stored_conversation_session_namer()) && all;
    all = app.manage<remembered::LastUsedChatSettingsRecorder>(
              std::make_shared<remembered::SettingsLastUsedChatSettingsRecorder>()) &&
          all;
    return all;
}

} // namespace tovalo::commands::project::sessions
