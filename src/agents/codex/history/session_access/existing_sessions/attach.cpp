/*
 * Binds an existing thread to an app session in a fixed order: read and check the thread,
 * reconcile the session's chat settings, store the link and the profile route, then name the
 * session. The app-server lease and the chat-settings authority each live inside a helper, so both
 * are released before the main function takes the history source locks. The reading helper hands
 * over plain copies, which is all the later steps need once the lease has ended. Each step returns
 * at its first error, and nothing here undoes an earlier step when a later one fails.
 */
#include "agents/codex/history/session_access/existing_sessions/attach.hpp"

#include "agents/codex/app_server/client.hpp"
#include "agents/codex/app_server/json_members.hpp"
#include "agents/codex/app_server/registry/client_lifecycle.hpp"
#include "agents/codex/auth/history_source_registry_lock.hpp"
#include "agents/codex/auth/service.hpp"
#include "agents/codex/history/restart_source_locks.hpp"
#include "agents/codex/history/session_access/existing_sessions/exact_path_checks.hpp"
#include "agents/codex/history/session_access/existing_sessions/preview.hpp"
#include "agents/codex/models/catalog.hpp"
#include "agents/codex/models/chat_settings.hpp"
#include "chat/chat_settings/chat_settings_authority.hpp"
#include "chat/sessions/conversation_naming.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "utils/dates/formatting.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

#include <filesystem>
#include <utility>

namespace tovalo::agents::codex::history::session_access::existing_sessions {

using platform::async::Task;

namespace {

using app_server::json_members::string_member;

// The first of the thread's "name" and "preview" with content, trimmed.
std::optional<std::string> conversation_title(const nlohmann::json& thread) {
    // The order of the keys is the preference: a blank "name" falls through to "preview", and with
    // neither the title stays unset, which is no error.
    for (const char* key : {"name", "preview"}) {
        const std::string* text = string_member(thread, key);
        if (text && !utils::text::is_blank(*text)) return std::string(utils::text::trim(*text));
    }
    return std::nullopt;
}

Result<std::string> absolute_thread_path(const nlohmann::json& thread) {
    const std::string* path = string_member(thread, "path");
    // A missing path becomes an empty view, so that missing, blank and relative paths all meet the
    // same error below; "sessions/a.jsonl", for example, is refused. The view points into
    // `thread`, hence the copy on return.
    const std::string_view trimmed = path ? utils::text::trim(*path) : std::string_view();
    if (trimmed.empty() || !std::filesystem::path(std::string(trimmed)).is_absolute()) {
        return Err(AppError::external_service_error(
            "thread/read returned no absolute JSONL path for the selected conversation"));
    }
    return std::string(trimmed);
}

// Holds owned strings, so nothing in it refers to the thread's JSON, which is gone when the helper
// returns.
struct ReadConversation {
    std::optional<std::string> title;
    std::string rollout_path;
};

// Steps that need the app-server: its lease ends with this call.
Task<Result<ReadConversation>> read_attachable_conversation(std::shared_ptr<platform::shell::AppHandle> app,
                                                            auth::owned_runtime::AppOwnedCodexRuntime runtime,
                                                            std::string thread_id,
                                                            std::optional<std::string> project_directory) {
    auto leased = co_await app_server::registry::client_lifecycle::lease_codex_app_server_for_runtime(
        app_server::registry::codex_app_server_registry(*app), std::move(runtime));
    if (!leased) co_return Err(std::move(leased).error());
    auto thread = co_await leased->client->read_thread(thread_id, false);
    if (!thread) co_return Err(std::move(thread).error());
    // Runs before the title and the path are taken, so a refused thread yields neither. CO_TRY
    // ends the coroutine with the error.
    CO_TRY(validate_attachable_protocol_thread(*thread, thread_id, project_directory));
    ReadConversation read;
    read.title = conversation_title(*thread);
    read.rollout_path = CO_TRY(absolute_thread_path(*thread));
    co_return read;
}

// The session's model pair made valid for the profile's catalog, under the
// chat-settings authority, which is released before any source lock is taken.
Task<Result<void>> reconcile_chat_settings(std::shared_ptr<platform::shell::AppHandle> app,
                                           auth::owned_runtime::AppOwnedCodexRuntime runtime, std::string session_id) {
    // Loaded before the authority is locked, so other users of that lock do not wait for the
    // catalog. The runtime is copied here because the call under the lock takes it over.
    auto catalog = co_await models::catalog::load_chat_model_catalog(app, runtime);
    if (!catalog) co_return Err(std::move(catalog).error());
    // The guard is a local of this helper: returning is what releases it. Moving this step inline
    // into the attachment would keep it held while the source locks are taken.
    auto authority = co_await commands::project::sessions::chat_settings_authority_lock().lock();
    auto ensured = co_await models::chat_settings::ensure_session_chat_settings_with_catalog(
        std::move(app), std::move(session_id), std::nullopt, std::move(runtime), std::move(*catalog));
    if (!ensured) co_return Err(std::move(ensured).error());
    co_return Result<void>{};
}

} // namespace

std::string to_json_text(const CodexAttachExistingSessionResult& result) {
    // OrderedJson keeps the order of insertion, so the order of these two assignments is the order
    // in the text.
    platform::json::OrderedJson out;
    out["profileId"] = result.profile_id;
    out["nativeSessionId"] = result.native_session_id;
    return platform::json::dump(out);
}

Task<Result<CodexAttachExistingSessionResult>> attach_existing_codex_app_server_session_to_app_session(
    std::shared_ptr<platform::shell::AppHandle> app, std::string app_session_id, std::string thread_id,
    std::optional<std::string> project_directory) {
    const std::string thread(utils::text::trim(thread_id));
    if (thread.empty()) co_return Err(AppError::validation_error(std::string(kCodexSessionIdRequired)));

    auto runtime = co_await auth::resolve_agent_chat_codex_runtime(app);
    if (!runtime) co_return Err(std::move(runtime).error());
    // Copied now because the runtime is moved away further down, while the profile id is still
    // needed for the attachment and for the result.
    const std::string profile_id = runtime->storage_profile_id;
    auto read = co_await read_attachable_conversation(app, *runtime, thread, std::move(project_directory));
    if (!read) co_return Err(std::move(read).error());

    // Chat settings live on the base session's row, which an alias id shares.
    const std::string base_session(utils::sessions::base_session_id(app_session_id));
    // The last use of the runtime, so it is moved; the read above had to be given a copy.
    auto reconciled = co_await reconcile_chat_settings(app, std::move(*runtime), base_session);
    if (!reconciled) co_return Err(std::move(reconciled).error());

    // The route key is built from the session id as given, not from the base id used for the chat
    // settings. It is made before any source lock is taken, so an id that yields no key fails
    // without waiting for one.
    auto route_key = auth::session_codex_profile_setting_key(app_session_id);
    if (!route_key) co_return Err(std::move(route_key).error());
    auto settings = db_utils::registered_settings(*app);
    if (!settings) co_return Err(std::move(settings).error());

    // Lock order: registry, then the session's boundary; both held to the end.
    auto registry_guard = co_await auth::lock_codex_history_source_registry();
    // Resolved under the registry lock, so the path check and the stored link fall within one hold
    // of it.
    auto canonical = canonical_exact_rollout_path(read->rollout_path);
    if (!canonical) co_return Err(std::move(canonical).error());
    // Declared after the registry guard and therefore released before it, the reverse of the order
    // in which they were taken.
    auto boundary = co_await lock_restart_history_source_mutation_for_session(app_session_id);

    // Carries both session ids, since the link and the route are stored together. `thread` is
    // copied because the result returns it too, and `read->title` is left untouched for the naming
    // step.
    db_utils::CodexSessionAttachment attachment{
        .app_session_id = app_session_id,
        .base_session_id = base_session,
        .profile_id = profile_id,
        .codex_thread_id = thread,
        .rollout_path = std::move(*canonical),
        .now = utils::dates::get_timestamp(),
        .profile_route_key = std::move(*route_key),
    };
    // The closure owns all it uses, while the two guards stay in this frame across the wait, so
    // the locks are still held when the write reports back.
    auto stored = co_await platform::async::spawn_blocking(
        [settings = std::move(*settings), attachment = std::move(attachment)] {
            return settings->attach_codex_session(attachment);
        });
    if (!stored) co_return Err(std::move(stored).error());

    // Comes after the store, so a session is not named after a thread whose link could not be
    // written. An absent title is passed on as absent.
    auto named = co_await commands::project::sessions::lifecycle::name_session_from_conversation(
        app, app_session_id, std::move(read->title));
    if (!named) co_return Err(std::move(named).error());
    // Returns the trimmed id, the same text that was stored: " abc " comes back as "abc".
    co_return CodexAttachExistingSessionResult{profile_id, thread};
}

} // namespace tovalo::agents::codex::history::session_access::existing_sessions
