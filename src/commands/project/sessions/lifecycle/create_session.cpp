/*
 * Takes a creation request through checks, a search for an existing session, insertion, agent
 * initialisation, a read back and an event. The order matters: nothing is inserted before the id,
 * the services and the workspace pair are known to be good, and a failed initialisation removes
 * the row again. The interface command and the agent tool differ only in the access mode and scope
 * they pass to the shared routine. A separate path derives a title from conversation text and
 * applies it to a session that still has a placeholder title.
 */
#include "commands/project/sessions/lifecycle/create_session.hpp"

#include "agents/dispatch/conversations.hpp"
#include "chat/chat_settings/remembered.hpp"
#include "commands/project/sessions/deletion.hpp"
#include "commands/project/sessions/session_access.hpp"
#include "commands/project/sessions/workspace/workspace_recovery.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"
#include "utils/content/hashing.hpp"
#include "utils/dates/formatting.hpp"
#include "utils/ids/uuid.hpp"
#include "utils/sessions/identifiers.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <utility>

namespace tovalo::commands::project::sessions::lifecycle {

namespace {

using platform::async::Task;

constexpr std::string_view kLogTarget = "commands::project::sessions::lifecycle";
constexpr std::size_t kMaxNameCharacters = 80;

// A derived id would share another session's run registry, outbox and ledger.
Result<void> check_requested_id(const std::optional<std::string>& id) {
    // No id is fine, since new_session then makes one. A supplied id passes only when
    // base_session_id gives it back unchanged.
    if (!id) return {};
    if (utils::text::is_blank(*id) || utils::sessions::base_session_id(*id) != *id) {
        return Err(AppError::validation_error(std::string(kSessionIdNotBase)));
    }
    return {};
}

// Moves the id, name, task description and prompt out of the request, so the caller must not read
// those fields afterwards.
runtime::Session new_session(runtime::CreateSessionRequest& request,
                             const workspace::workspace_recovery::ProjectWorkspacePair& workspace,
                             const std::optional<runtime::ChatAccessMode>& access_mode) {
    const std::int64_t now = utils::dates::get_timestamp();
    runtime::Session session;
    session.id = request.id ? std::move(*request.id) : fmt::format("session_{}_{}", now, utils::ids::new_v4_uuid());
    session.name = request.name ? std::move(*request.name) : std::string(kUntitledSession);
    session.title_source = request.title_source.value_or(runtime::SessionTitleSource::User);
    // Directories and hash come from the checked pair, not from the request, so the hash always
    // matches the stored directory.
    session.project_directory = workspace.project_directory;
    session.project_root_directory = workspace.project_root_directory;
    session.project_hash = utils::content::hash_string(workspace.project_directory);
    session.task_description = std::move(request.task_description);
    session.video_analysis_prompt = std::move(request.video_analysis_prompt);
    // The request may set the creation time but not the update time, so a session can start with a
    // creation time later than its update time.
    session.created_at = request.created_at.value_or(now);
    session.updated_at = now;
    session.agent = request.agent;
    // Without an access mode the field keeps the default of a new Session.
    if (access_mode) session.chat_settings.access_mode = std::string(runtime::wire_name(*access_mode));
    session.chat_settings.revision = 0;
    return session;
}

class StoredConversationSessionNamer final : public ConversationSessionNamer {
public:
    Task<Result<void>> name_session_from_conversation(std::shared_ptr<platform::shell::AppHandle> app,
                                                      std::string app_session_id,
                                                      std::optional<std::string> title) override {
        auto named =
            co_await name_session_from_stored_conversation(std::move(app), std::move(app_session_id), std::move(title));
        co_return named;
    }
};

} // namespace

// Walks the text line by line until one has content: "\r\n  Fix the build \nmore" skips the empty
// first line and gives "Fix the build".
std::optional<std::string> conversation_session_name(std::string_view text) {
    while (true) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = utils::text::trim(line);
        if (!line.empty()) {
            const auto chars = utils::text::decode_lossy(line);
            if (chars.size() <= kMaxNameCharacters) return std::string(line);
            // This is the 80th character, and its offset is where the first 79 end. Cutting there
            // keeps multi-byte characters whole: 80 characters stay as they are, while 81 become
            // 79 and the ellipsis, 80 again.
            const auto& cut = chars[kMaxNameCharacters - 1];
            std::string name(utils::text::trim_end(line.substr(0, cut.offset)));
            name += "\u2026";
            return name;
        }
        // Must come before the next step: npos + 1 wraps to 0, which would remove nothing and
        // repeat the last line for ever.
        if (end == std::string_view::npos) return std::nullopt;
        text.remove_prefix(end + 1);
    }
}

Task<Result<void>> name_session_from_stored_conversation(std::shared_ptr<platform::shell::AppHandle> app,
                                                         std::string session_id,
                                                         std::optional<std::string> conversation_text) {
    // Having no text, or below no usable line, counts as success and leaves the title alone.
    if (!conversation_text) co_return Result<void>{};
    auto name = conversation_session_name(*conversation_text);
    if (!name) co_return Result<void>{};
    auto sessions = session_access::registered_sessions(*app);
    if (!sessions) co_return Err(std::move(sessions).error());
    // The condition and the write are one statement, so a rename that lands just before it cannot
    // be overwritten. The update time always moves forward and never stays behind the creation
    // time: updated 1000 and created 2000 gives MAX(1001, 2000) = 2000.
    auto applied = co_await platform::async::spawn_blocking(
        [pool = (*sessions)->pool(), name = std::move(*name), session_id = std::move(session_id)]() -> Result<void> {
            // Only a placeholder title gives way: a name the user chose stays.
            auto r = pool->execute("UPDATE sessions SET name = $1, title_source = $2, "
                                   "updated_at = MAX(updated_at + 1, created_at) WHERE id = $3 AND title_source = $4",
                                   {name, "generated", session_id, "placeholder"});
            // Only a database failure is an error. An update that matches no row, because the
            // title is no longer a placeholder or the session is gone, still succeeds.
            if (!r) return Err(platform::sql::database_error("Failed to apply generated title", r.error()));
            return {};
        });
    co_return applied;
}

std::shared_ptr<ConversationSessionNamer> stored_conversation_session_namer() {
    return std::make_shared<StoredConversationSessionNamer>();
}

// The session is already stored at this point; an error here would tell the caller that nothing
// had been created.
runtime::Session finish_session_creation(runtime::Session session, const events::EmitResult& published) {
    if (!published) {
        LOG_WARN(kLogTarget, "Created session '{}' but failed to publish its creation event: {}", session.id,
                 published.error());
    }
    return session;
}

Task<Result<void>> initialize_created_session(std::shared_ptr<platform::shell::AppHandle> app,
                                              runtime::Session session, std::optional<std::string> conversation_id) {
    auto initialized = co_await agents::dispatch::conversations::initialize_new_session(
        std::move(app), std::move(session), std::move(conversation_id));
    co_return initialized;
}

Task<Result<runtime::Session>> create_session(std::shared_ptr<platform::shell::AppHandle> app,
                                              runtime::CreateSessionRequest request,
                                              std::optional<runtime::ChatAccessMode> access_mode,
                                              std::optional<utils::git::ViewScope> scope) {
    if (auto checked = check_requested_id(request.id); !checked) co_return Err(std::move(checked).error());
    auto sessions = session_access::registered_sessions(*app);
    if (!sessions) co_return Err(std::move(sessions).error());
    // Needed only to remove the session if initialisation fails, but fetched now so that its
    // absence stops the creation before a row exists.
    auto settings = db_utils::registered_settings(*app);
    if (!settings) co_return Err(std::move(settings).error());
    // A blank conversation id counts as none: "  " gives no id, " abc " gives "abc".
    std::optional<std::string> conversation_id;
    if (request.conversation_id) {
        auto trimmed = utils::text::trim(*request.conversation_id);
        if (!trimmed.empty()) conversation_id = std::string(trimmed);
    }

    // Runs before the conversation search because both the search and the new row use the pair it
    // returns, not the paths as requested.
    auto workspace = co_await workspace::workspace_recovery::require_project_workspace(
        request.project_root_directory, request.project_directory, std::move(scope));
    if (!workspace) co_return Err(std::move(workspace).error());

    auto existing = co_await agents::dispatch::conversations::existing_session_for_conversation(
        app, request.agent, conversation_id, workspace->project_root_directory, workspace->project_directory);
    if (!existing) co_return Err(std::move(existing).error());
    // An existing session is answered as it is: the requested name, id and access mode are not
    // applied, and no creation event is sent.
    if (*existing) co_return std::move(**existing);

    runtime::Session session = new_session(request, *workspace, access_mode);
    // The closure takes a copy of the session, since its id and contents are still needed below.
    auto inserted = co_await platform::async::spawn_blocking([sessions = *sessions, session] {
        return sessions->insert_session(session, std::nullopt, false);
    });
    if (!inserted) co_return Err(std::move(inserted).error());

    // The handle and the session are copied in, because the cleanup and the read back need them
    // afterwards.
    auto initialized = co_await initialize_created_session(app, session, std::move(conversation_id));
    if (!initialized) {
        // Undoes the insertion. If that fails too, it is only logged, so the caller still gets the
        // initialisation error that started it.
        auto removed = co_await delete_session_storage(app, std::move(*settings), session.id);
        if (!removed) {
            LOG_WARN(kLogTarget, "Failed to delete session after chat settings initialization failure for '{}': {}",
                     session.id, removed.error().to_string());
        }
        co_return Err(std::move(initialized).error());
    }

    // The local copy dates from before initialisation, so the answer and the event use the row as
    // it is now stored.
    auto stored = co_await session_access::require_session(std::move(*sessions), session.id);
    if (!stored) co_return Err(std::move(stored).error());
    // Kept as its own statement: inside the next call, the session could be moved away before the
    // event had read it.
    auto published = events::emit_session_created(*app, *stored);
    co_return finish_session_creation(std::move(*stored), published);
}

Task<Result<runtime::Session>> create_session_for_agent_tool(std::shared_ptr<platform::shell::AppHandle> app,
                                                             runtime::CreateSessionRequest request) {
    auto created = co_await create_session(std::move(app), std::move(request), std::nullopt);
    co_return created;
}

Task<Result<runtime::Session>> create_session_command(std::shared_ptr<platform::shell::AppHandle> app,
                                                      runtime::CreateSessionRequest request,
                                                      std::optional<utils::git::ViewScope> scope) {
    auto sessions = session_access::registered_sessions(*app);
    if (!sessions) co_return Err(std::move(sessions).error());
    auto settings = db_utils::registered_settings(*app);
    if (!settings) co_return Err(std::move(settings).error());
    const runtime::ChatAgent agent = request.agent;
    // Settled before creation because the mode is part of the inserted row; a failure here leaves
    // nothing behind.
    auto mode = co_await workspace::chat_settings::remembered::new_session_access_mode(std::move(*sessions),
                                                                                       std::move(*settings), agent);
    if (!mode) co_return Err(std::move(mode).error());
    auto created = co_await create_session(std::move(app), std::move(request), *mode, std::move(scope));
    co_return created;
}

} // namespace tovalo::commands::project::sessions::lifecycle
