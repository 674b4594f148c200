/*
 * Compares the access of the session that receives a message with the access the sending turn had,
 * and gives a reason to hold the message when the recipient ranks higher. A recipient's access
 * comes from its running turn if it has one, else from its settings. The check of a queued entry
 * answers with a hold reason, the check just before sending with an error. Both load the session
 * again, so a change of access in between counts.
 */
#include "chat/session_messages/policy/policy.hpp"

#include "chat/runs/registry/active_runs.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/session_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/sessions/identifiers.hpp"

#include <utility>

namespace tovalo::chat::session_messages::policy {

int access_rank(WorkspaceChatAccessMode mode) {
    switch (mode) {
    case WorkspaceChatAccessMode::Unrestricted: return 3;
    case WorkspaceChatAccessMode::FullAccess: return 2;
    case WorkspaceChatAccessMode::FullAuto: return 1;
    case WorkspaceChatAccessMode::ReadOnly: return 0;
    }
    // Reached with a value outside the four named modes, which then ranks with read-only.
    return 0;
}

WorkspaceChatAccessMode access_mode_named(std::optional<std::string_view> text) {
    // An empty optional equals no text, so it falls through all three tests to read-only, as an
    // unknown name does.
    if (text == "unrestricted") return WorkspaceChatAccessMode::Unrestricted;
    if (text == "full-access") return WorkspaceChatAccessMode::FullAccess;
    if (text == "full-auto") return WorkspaceChatAccessMode::FullAuto;
    return WorkspaceChatAccessMode::ReadOnly;
}

platform::async::Task<Result<std::optional<runtime::Session>>> recipient(std::shared_ptr<platform::shell::AppHandle> app,
                                                                         std::string session_id) {
    auto sessions = app->try_state<db_utils::SessionRepository>();
    if (!sessions) co_return Err(db_utils::database_not_ready());
    std::string base(utils::sessions::base_session_id(session_id));
    // The repository call blocks, so it runs off the coroutine's thread; the lambda owns the
    // repository handle and the id until it is done.
    auto loaded = co_await platform::async::spawn_blocking(
        [sessions = std::move(sessions), base = std::move(base)] { return sessions->get_session_by_id(base); });
    co_return loaded;
}

std::expected<RecipientAccess, std::string> recipient_access(const runtime::Session& recipient) {
    const auto run_id = runs::registry::active_chat_run_id(recipient.id);
    if (!run_id) {
        std::optional<std::string_view> mode;
        if (recipient.chat_settings.access_mode) mode = *recipient.chat_settings.access_mode;
        return RecipientAccess{recipient.project_directory, access_mode_named(mode)};
    }
    // A running turn has its own recorded access, which may differ from the session's settings, so
    // a missing record is an error and not a fall back to the settings.
    auto access = runs::registry::active_chat_run_access(recipient.id, *run_id);
    if (!access) return std::unexpected(std::string(kRunAccessUnconfirmed));
    return RecipientAccess{std::move(access->project_directory), access_mode_named(access->access_mode)};
}

std::optional<std::string> recipient_hold_reason(const SessionMessageOrigin& origin, const runtime::Session& recipient) {
    // Approval comes first, so an approved message passes here even when the recipient's access
    // cannot be confirmed.
    if (origin.approved) return std::nullopt;
    const auto access = recipient_access(recipient);
    if (!access) return access.error();
    // Equal ranks pass: full-auto (1) to full-auto goes through, full-auto to full-access (2 > 1)
    // is held.
    if (access_rank(access->mode) > access_rank(origin.sender_access_mode)) return std::string(kMoreAccess);
    return std::nullopt;
}

platform::async::Task<Result<std::optional<WorkspaceChatOutboxEntry>>> delivery_update(
    std::shared_ptr<platform::shell::AppHandle> app, WorkspaceChatOutboxEntry entry) {
    if (!entry.session_message) co_return std::optional<WorkspaceChatOutboxEntry>{};
    auto loaded = co_await recipient(std::move(app), entry.session_id);
    if (!loaded) co_return Err(std::move(loaded).error());
    std::optional<std::string> reason;
    // A session that is gone holds the entry here, while `recipient_access_mode` turns the same
    // case into an error.
    if (!*loaded) {
        reason = std::string(kSessionUnreadable);
    } else {
        reason = recipient_hold_reason(*entry.session_message, **loaded);
    }
    if (!reason) co_return std::optional<WorkspaceChatOutboxEntry>{};
    entry.hold_reason = std::move(reason);
    co_return std::optional<WorkspaceChatOutboxEntry>(std::move(entry));
}

platform::async::Task<Result<WorkspaceChatAccessMode>> recipient_access_mode(
    std::shared_ptr<platform::shell::AppHandle> app, WorkspaceChatOutboxEntry entry) {
    auto loaded = co_await recipient(std::move(app), entry.session_id);
    if (!loaded) co_return Err(std::move(loaded).error());
    if (!*loaded) co_return Err(AppError::validation_error(std::string(kRecipientGone)));
    const auto access = recipient_access(**loaded);
    // Unlike in `recipient_hold_reason`, approval does not help here: without a confirmed access
    // there is no mode to return.
    if (!access) co_return Err(AppError::validation_error(access.error()));
    // An entry without an origin has no sender to compare with; only the
    // recipient's own access counts.
    const auto& origin = entry.session_message;
    if (origin && !origin->approved && access_rank(access->mode) > access_rank(origin->sender_access_mode)) {
        co_return Err(AppError::validation_error(std::string(kMoreAccess)));
    }
    co_return access->mode;
}

} // namespace tovalo::chat::session_messages::policy
