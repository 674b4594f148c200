/*
 * Creates a new session from an existing one and lets the implementation be swapped at run time.
 * The free function asks a process-wide slot for the current duplication and forwards to it. The
 * program's own version reconciles the source's chat settings, builds the copy in memory, checks
 * its model pair, inserts the row, binds a Claude copy to a conversation and emits the creation
 * event. Checks come before the insert, because nothing afterwards removes the row again.
 */
#include "commands/project/sessions/duplication/duplication.hpp"

#include "agents/claude/pool.hpp"
#include "agents/claude/runtime/storage.hpp"
#include "chat/chat_settings/session_chat_settings.hpp"
#include "commands/project/sessions/session_access.hpp"
#include "db_utils/session_repository.hpp"
#include "events/session_events.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/dates/formatting.hpp"
#include "utils/ids/uuid.hpp"
#include "utils/seams/process_slot.hpp"

#include <fmt/format.h>

namespace tovalo::commands::project::sessions::duplication {

SessionDuplication::~SessionDuplication() = default;

namespace {

using platform::async::Task;

// The copy: the source's workspace, task and chat selection, nothing of its
// conversation, and a user-chosen title so that no conversation renames it.
runtime::Session copy_of(const runtime::Session& source, std::optional<std::string> name, std::int64_t now) {
    // Fields not assigned below keep their defaults, so a field newly added to Session is not
    // copied until it is listed here.
    runtime::Session copy;
    copy.agent = source.agent;
    // The timestamp and a random UUID together form the id, so two copies made at the same
    // timestamp still differ: with now = 1700 both start with "session_1700_" and end in different
    // UUIDs.
    copy.id = fmt::format("session_{}_{}", now, utils::ids::new_v4_uuid());
    // A given name is used as it is, even when empty. Without one, "Login" becomes "Login (Copy)",
    // and a copy of that copy "Login (Copy) (Copy)".
    copy.name = name ? std::move(*name) : fmt::format("{} (Copy)", source.name);
    copy.title_source = runtime::SessionTitleSource::User;
    copy.project_directory = source.project_directory;
    copy.project_root_directory = source.project_root_directory;
    copy.project_hash = source.project_hash;
    copy.task_description = source.task_description;
    copy.video_analysis_prompt = source.video_analysis_prompt;
    copy.chat_settings.model = source.chat_settings.model;
    copy.chat_settings.reasoning_effort = source.chat_settings.reasoning_effort;
    copy.chat_settings.access_mode = source.chat_settings.access_mode;
    // The copy starts its own revision count; the source's count belongs to changes the copy never
    // went through.
    copy.chat_settings.revision = 0;
    copy.created_at = now;
    copy.updated_at = now;
    return copy;
}

// A Claude copy starts a conversation of its own.
Task<Result<void>> bind_duplicated_session(std::shared_ptr<platform::shell::AppHandle> app, std::string session_id) {
    auto pool = agents::claude::pool(*app);
    if (!pool) co_return Err(std::move(pool).error());
    // A fresh UUID names the conversation, so the copy does not continue the source's.
    co_return co_await agents::claude::runtime::storage::create_binding(std::move(*pool), std::move(session_id),
                                                                        utils::ids::new_v4_uuid());
}

class ProgramSessionDuplication final : public SessionDuplication {
public:
    Task<Result<runtime::Session>> duplicate_session_command(std::shared_ptr<platform::shell::AppHandle> app,
                                                             std::string source_session_id,
                                                             std::optional<std::string> name) override {
        auto sessions = session_access::registered_sessions(*app);
        if (!sessions) co_return Err(std::move(sessions).error());
        // Reads the source with settled chat settings, so the copy takes over the reconciled
        // values and not stale ones.
        auto source = co_await ensure_session_chat_settings(app, std::move(source_session_id));
        if (!source) co_return Err(std::move(source).error());
        auto copy = copy_of(*source, std::move(name), utils::dates::get_timestamp());
        // Two failures are kept apart: the outer error means the settings do not form a valid
        // pair, while an empty pair means that none is chosen.
        auto pair = copy.chat_settings.canonical_pair();
        if (!pair) co_return Err(AppError::validation_error(std::move(pair).error()));
        if (!*pair) co_return Err(AppError::validation_error("New sessions require a chat model and reasoning effort"));
        // The task gets its own copy of the session, because the original is still needed for the
        // binding, the event and the result.
        auto inserted = co_await platform::async::spawn_blocking(
            [sessions = std::move(*sessions), copy, pair = std::move(*pair)] {
                return sessions->insert_session(copy, pair, true);
            });
        if (!inserted) co_return Err(std::move(inserted).error());
        // From here the row stays even when a later step fails.
        if (copy.agent == runtime::ChatAgent::Claude) {
            auto bound = co_await bind_duplicated_session(app, copy.id);
            if (!bound) co_return Err(std::move(bound).error());
        }
        // An error here reaches the caller although the session exists, so repeating the command
        // after it creates a second copy.
        if (auto emitted = events::emit_session_created(*app, copy); !emitted) {
            co_return Err(AppError::internal_error(fmt::format("Failed to emit session event: {}", emitted.error())));
        }
        co_return copy;
    }
};

using Slot = utils::seams::ProcessSlot<SessionDuplication, ProgramSessionDuplication>;

// A function-local static is built on first use, and C++ makes that initialization thread-safe, so
// callers do not depend on the order in which globals are set up.
Slot& duplication_slot() {
    static Slot slot;
    return slot;
}

} // namespace

Task<Result<runtime::Session>> duplicate_session_command(std::shared_ptr<platform::shell::AppHandle> app,
                                                         std::string source_session_id, std::optional<std::string> name) {
    // The pointer stays in this coroutine's frame until the await ends, so installing another
    // duplication meanwhile does not destroy the one at work.
    auto duplication = duplication_slot().current();
    co_return co_await duplication->duplicate_session_command(std::move(app), std::move(source_session_id),
                                                              std::move(name));
}

std::shared_ptr<SessionDuplication> install_session_duplication(std::shared_ptr<SessionDuplication> duplication) {
    return duplication_slot().install(std::move(duplication));
}

} // namespace tovalo::commands::project::sessions::duplication
