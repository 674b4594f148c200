/*
 * Repairs a session's link in stages, and a failed check ends the repair before the row is
 * written. The start/cancel scope is taken first and active runs are ruled out, then the link and
 * its project are read into one RepairSubject. The candidate file is checked against that
 * snapshot, and the final repoint call receives the same snapshot for its comparison, so it must
 * stay unaltered in between. Running servers let go of the thread before the registry lock and the
 * history boundary are taken.
 */
#include "agents/codex/session/linked_rollout_repair.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/json_members.hpp"
#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/app_server/registry/isolated_clients.hpp"
#include "agents/codex/auth/history_source_registry_lock.hpp"
#include "agents/codex/auth/service.hpp"
#include "agents/codex/history/restart_source_locks.hpp"
#include "agents/codex/history/session_access/existing_sessions/exact_path_checks.hpp"
#include "agents/codex/session/mapping.hpp"
#include "chat/runs/registry/active_runs.hpp"
#include "chat/runs/registry/start_cancel.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/dates/formatting.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <utility>

namespace tovalo::agents::codex::session::linked_rollout_repair {

using platform::async::Task;
namespace exact = history::session_access::existing_sessions;

namespace {

// The row read for the repair, with the session whose project the new file must belong to.
struct RepairSubject {
    // The id the link is stored under. It can be the base session's id when the caller named a
    // derived session, because the mapping falls back to the base link.
    std::string owner;
    // The row exactly as read, kept whole because the repoint call takes it as the expected old
    // state.
    db_utils::CodexSessionLink link;
    std::string project_directory;
};

// Lets the link's plain string columns share the blank check made for optional text. Both uses
// below ignore the returned copy and care only about the error.
Result<std::string> required_link_field(const std::string& text, std::string_view message) {
    return required_linked_repair_value(std::optional<std::string>(text), message);
}

// Steps before the file is looked at: which row, as it is now, of which project.
Task<Result<RepairSubject>> repair_subject(std::shared_ptr<platform::shell::AppHandle> app,
                                           std::shared_ptr<db_utils::SettingsRepository> settings,
                                           std::string app_session_id) {
    // The mapping is used just to find the owner. Its other fields may be trimmed, so the row
    // itself is read again below to get the stored text that the later comparison needs.
    auto resolution = co_await mapping::resolve_codex_session_mapping(app, settings, std::move(app_session_id));
    if (!resolution) co_return Err(std::move(resolution).error());
    // The built-in mapping sets an owner only when a link row exists, so a missing owner means
    // there is nothing to repair.
    if (!resolution->app_session_id || utils::text::is_blank(*resolution->app_session_id)) {
        co_return Err(AppError::validation_error("This session has no linked Codex conversation to repair"));
    }
    RepairSubject subject;
    subject.owner = *resolution->app_session_id;
    // Links are looked up by the owner id but session rows by the base id, so both are needed.
    const std::string base(utils::sessions::base_session_id(subject.owner));
    auto sessions = app->try_state<db_utils::SessionRepository>();
    if (!sessions) co_return Err(db_utils::database_not_ready());
    // Both reads share one blocking task. A missing link skips the session read, and the checks
    // after it report the link first for the same reason: without it the session does not matter.
    auto read = co_await platform::async::spawn_blocking(
        [settings, sessions, owner = subject.owner, base]()
            -> Result<std::pair<std::optional<db_utils::CodexSessionLink>, std::optional<runtime::Session>>> {
            auto link = TRY(settings->get_codex_session_link(owner));
            if (!link) return std::pair{std::move(link), std::optional<runtime::Session>()};
            auto session = TRY(sessions->get_session_by_id(base));
            return std::pair{std::move(link), std::move(session)};
        });
    if (!read) co_return Err(std::move(read).error());
    auto& [link, session] = *read;
    // The mapping has just reported this row, so its absence now means that it went away in
    // between. That is a conflict, not invalid input.
    if (!link) co_return Err(AppError::conflict("The linked Codex conversation disappeared before it could be repaired"));
    // The repair does not choose a profile. The stored one is returned to the caller at the end,
    // so a blank one has to stop here.
    if (utils::text::is_blank(link->profile_id)) {
        co_return Err(AppError::validation_error("The linked conversation has no Codex profile"));
    }
    CO_TRY(required_link_field(link->codex_thread_id, "The linked conversation has no source thread"));
    CO_TRY(required_link_field(link->status, "The linked conversation has no attachment status"));
    if (!session) co_return Err(AppError::validation_error(fmt::format("App session '{}' does not exist", base)));
    if (utils::text::is_blank(session->project_directory)) {
        co_return Err(AppError::validation_error(fmt::format("App session '{}' has no project directory", base)));
    }
    subject.link = std::move(*link);
    subject.project_directory = std::move(session->project_directory);
    co_return subject;
}

// Reads the thread at the canonical file through a storage-neutral app-server
// and checks it; the lease ends with this call. The thread id the file holds.
Task<Result<std::string>> read_repaired_source(std::shared_ptr<platform::shell::AppHandle> app,
                                               std::shared_ptr<db_utils::SettingsRepository> settings,
                                               const RepairSubject& subject, std::string canonical) {
    using app_server::json_members::string_member;
    auto runtime = co_await auth::resolve_storage_neutral_agent_chat_codex_runtime(app);
    if (!runtime) co_return Err(std::move(runtime).error());
    auto leased = co_await app_server::registry::client_lifecycle::lease_codex_app_server_for_runtime(
        app_server::registry::codex_app_server_registry(*app), std::move(*runtime));
    if (!leased) co_return Err(std::move(leased).error());
    const std::string base(utils::sessions::base_session_id(subject.owner));
    // The history sources are looked up by base session and thread, not by the link owner's id,
    // and are handed to the server together with the path.
    auto sources = co_await platform::async::spawn_blocking(
        [settings, base, thread = subject.link.codex_thread_id] {
            return settings->load_codex_history_sources(base, thread);
        });
    if (!sources) co_return Err(std::move(sources).error());
    auto thread = co_await leased->client->read_thread_at_path(subject.link.codex_thread_id, canonical,
                                                               std::move(*sources));
    if (!thread) co_return Err(std::move(thread).error());
    // The id comes from the reply, not from the request, because the comparison at the end has to
    // test what the file really holds.
    const std::string* id = string_member(*thread, "id");
    if (!id || utils::text::is_blank(*id)) {
        co_return Err(AppError::external_service_error(
            "thread/source/read returned no thread id for the linked conversation"));
    }
    std::string returned(utils::text::trim(*id));
    // The protocol check is given the id the server returned, so it does not prove that this is
    // the linked thread. The separate comparison below does that, after the project and the path
    // have been checked.
    CO_TRY(exact::validate_attachable_protocol_thread(*thread, returned, subject.project_directory));
    CO_TRY(exact::validate_exact_rollout_path(*thread, canonical));
    if (returned != subject.link.codex_thread_id) {
        co_return Err(AppError::conflict("The linked Codex JSONL source resolved to a different thread"));
    }
    co_return returned;
}

// The inner steps, from the new path to the compare-and-swap.
Task<Result<CodexAttachExistingSessionResult>> repair_linked_codex_rollout_for_app_session(
    std::shared_ptr<platform::shell::AppHandle> app, std::shared_ptr<db_utils::SettingsRepository> settings,
    RepairSubject subject, std::string rollout_path) {
    if (utils::text::is_blank(rollout_path)) {
        co_return Err(AppError::validation_error("A Codex JSONL source is required to repair this linked conversation"));
    }
    // From here on the canonical form is used for the read, the recheck and the stored value, so
    // the path that was checked is also the one that is saved.
    auto canonical = exact::canonical_exact_rollout_path(rollout_path);
    if (!canonical) co_return Err(std::move(canonical).error());
    auto thread = co_await read_repaired_source(app, settings, subject, *canonical);
    if (!thread) co_return Err(std::move(thread).error());

    // This waits until the file has passed its checks, so a rejected file does not make running
    // servers drop the thread. It precedes the row change, so that they no longer hold the old
    // source when the link moves.
    auto released = co_await app_server::registry::client_lifecycle::release_thread_from_all_profile_servers(
        app_server::registry::codex_app_server_registry(*app), subject.link.codex_thread_id);
    if (!released) co_return Err(std::move(released).error());

    auto registry_guard = co_await auth::lock_codex_history_source_registry();
    // Reading the thread and releasing it took time without the registry lock, and the file may
    // have been moved or replaced meanwhile. The path is therefore checked again once the lock is
    // held.
    if (auto unchanged = exact::require_unchanged_canonical_rollout_path(*canonical); !unchanged) {
        co_return Err(std::move(unchanged).error());
    }
    auto boundary = co_await history::lock_restart_history_source_mutation_for_session(subject.owner);
    // A relative path must not reach the row: the mapping checks for loading and sending refuse a
    // link whose rollout path is not absolute.
    if (!std::filesystem::path(*canonical).is_absolute()) {
        co_return Err(AppError::external_service_error("Codex returned a non-absolute JSONL source path"));
    }
    // Owner, link and path are copied into the task, as subject is still needed for the conflict
    // message and the result.
    auto changed = co_await platform::async::spawn_blocking(
        [settings, owner = subject.owner, link = subject.link, path = *canonical] {
            return settings->repoint_codex_session_rollout(owner, link, path, utils::dates::get_timestamp());
        });
    if (!changed) co_return Err(std::move(changed).error());
    // Zero means that no row matched the snapshot, for example because the link was changed or
    // removed after it was read. It is reported as a conflict so that the caller does not take the
    // repair as done.
    if (*changed == 0) {
        co_return Err(AppError::conflict(
            fmt::format("Linked Codex rollout for '{}' changed before it could be repaired", subject.owner)));
    }
    // Leaving the frame releases the boundary, then the registry lock (the
    // reverse of their declaration); the caller's outbox guard goes last.
    co_return CodexAttachExistingSessionResult{subject.link.profile_id, std::move(*thread)};
}

} // namespace

// Absent and blank text fail alike, so neither an empty optional nor one holding just spaces gets
// through.
Result<std::string> required_linked_repair_value(const std::optional<std::string>& text, std::string_view message) {
    if (!text || utils::text::is_blank(*text)) return Err(AppError::validation_error(std::string(message)));
    return *text;
}

Task<Result<CodexAttachExistingSessionResult>> repair_linked_rollout(std::shared_ptr<platform::shell::AppHandle> app,
                                                                     std::string app_session_id,
                                                                     std::string rollout_path) {
    // Held for the whole repair: no send or cancellation of the scope starts meanwhile.
    auto outbox = co_await ::tovalo::chat::runs::registry::lock_outbox_start_cancel_scope(app_session_id);
    const std::string_view base = utils::sessions::base_session_id(app_session_id);
    // Runs are compared by base id, so a run in another session derived from the same base blocks
    // the repair too. The scope has to be held before this scan, or a send could start between the
    // scan and the repair.
    for (const auto& run : ::tovalo::chat::runs::registry::list_active_chat_runs()) {
        if (utils::sessions::base_session_id(run.app_session_id) == base) {
            co_return Err(AppError::conflict("The linked conversation cannot be repaired while a task is active"));
        }
    }
    auto settings = db_utils::registered_settings(*app);
    if (!settings) co_return Err(std::move(settings).error());
    // app and settings are passed as copies here because the next call still needs them; that call
    // is the last use and may move them.
    auto subject = co_await repair_subject(app, *settings, app_session_id);
    if (!subject) co_return Err(std::move(subject).error());
    auto repaired = co_await repair_linked_codex_rollout_for_app_session(std::move(app), std::move(*settings),
                                                                         std::move(*subject), std::move(rollout_path));
    co_return repaired;
}

} // namespace tovalo::agents::codex::session::linked_rollout_repair
