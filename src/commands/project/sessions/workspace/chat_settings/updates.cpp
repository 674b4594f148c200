/*
 * Changes a session's model, reasoning effort or access mode, provided its revision is still the
 * one the caller saw. The request is validated first, then a requested model is resolved against
 * the agent's catalog, and then the authority is taken for the write and its follow-up steps.
 * Failures up to and including the write and its read-back are returned. Once the session is
 * stored, trouble with the access mode setting or the event is logged and the call still succeeds.
 */
#include "commands/project/sessions/workspace/chat_settings/updates.hpp"

#include "agents/dispatch/selection/models.hpp"
#include "chat/chat_settings/catalog.hpp"
#include "chat/chat_settings/chat_settings_authority.hpp"
#include "chat/chat_settings/remembered.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "error/app_error.hpp"
#include "events/session_events.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

namespace tovalo::commands::project::sessions::workspace::chat_settings::updates {

namespace {

constexpr std::string_view kUpdatesLogTarget = "app::commands::project::sessions::workspace::chat_settings::updates";

using runtime::ChatAccessMode;
using runtime::SessionChatSettingsPair;

// The request after checking: texts trimmed and not blank, the access mode turned from wire name
// to enum. An empty field means the caller did not ask for that change.
struct ValidatedUpdate {
    std::optional<std::string> model;
    std::optional<std::string> reasoning_effort;
    std::optional<ChatAccessMode> access_mode;
};

// Checks run in a fixed order and the first failure is reported: a blank model together with
// revision -1 yields the message about the model.
Result<ValidatedUpdate> validate(std::optional<std::string> model, std::optional<std::string> reasoning_effort,
                                 const std::optional<std::string>& access_mode, std::int64_t expected_revision) {
    ValidatedUpdate out;
    if (model) out.model = TRY(required_chat_setting(std::move(*model), "model"));
    if (reasoning_effort) out.reasoning_effort = TRY(required_chat_setting(std::move(*reasoning_effort), "reasoningEffort"));
    if (expected_revision < 0) return Err(AppError::validation_error("expectedRevision must not be negative"));
    if (access_mode) {
        auto mode = runtime::access_mode_from_optional_wire_name(std::string_view(*access_mode));
        if (!mode) return Err(AppError::validation_error(mode.error()));
        out.access_mode = *mode;
    }
    // An effort has meaning only beside a model. A model alone passes and so does an access mode
    // alone; an effort alone, an effort with an access mode but no model, and an empty request are
    // refused.
    if (!out.model && (!out.access_mode || out.reasoning_effort)) {
        return Err(AppError::validation_error("Provide a model with optional reasoning, an access mode, or both"));
    }
    return out;
}

// The compare-and-swap write and what it leaves: the session as stored, or
// why no row changed.
Result<runtime::Session> write_at_revision(const db_utils::SessionRepository& sessions, const std::string& session_id,
                                           std::int64_t expected_revision,
                                           const std::optional<SessionChatSettingsPair>& pair,
                                           const std::optional<ChatAccessMode>& access_mode, std::int64_t now_ms) {
    // Without a pair both stay empty, so model and effort are passed on together or not at all.
    std::optional<std::string> model;
    std::optional<std::string> effort;
    if (pair) {
        model = pair->model;
        effort = pair->reasoning_effort;
    }
    const auto changed =
        TRY(sessions.update_chat_settings(session_id, expected_revision, model, effort, access_mode, now_ms));
    // The session is read back rather than assembled here, so the caller gets what the database
    // now holds, including its revision.
    if (changed > 0) return sessions.require_session(session_id);
    // No row changed for one of two reasons, and this second read tells them apart. With expected
    // revision 4 and a stored 5 the caller gets a conflict naming 5; with no such session it gets
    // not found.
    auto current = TRY(sessions.get_session_by_id(session_id));
    if (!current) return Err(AppError::not_found_error(fmt::format("Session not found: {}", error::cap_input(session_id))));
    return Err(AppError::conflict(
        fmt::format("Session chat settings changed at revision {}", current->chat_settings.revision)));
}

platform::async::Task<Result<runtime::Session>> write_on_pool(std::shared_ptr<db_utils::SessionRepository> sessions,
                                                             std::string session_id, std::int64_t expected_revision,
                                                             std::optional<SessionChatSettingsPair> pair,
                                                             std::optional<ChatAccessMode> access_mode,
                                                             std::int64_t now_ms) {
    // The remaining parameters are captured by copy, because this plain function returns while the
    // worker may still need them.
    return platform::async::spawn_blocking([=, sessions = std::move(sessions)] {
        return write_at_revision(*sessions, session_id, expected_revision, pair, access_mode, now_ms);
    });
}

// Wall-clock time as whole milliseconds since the epoch. A clock set before 1970 gives 0 instead
// of a negative time.
std::int64_t epoch_millis(const platform::async::Clock& clock) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

} // namespace

// Surrounding whitespace is dropped and the inner text kept: " high " becomes "high", while "  "
// is refused under the given field name.
Result<std::string> required_chat_setting(std::string value, std::string_view field) {
    const std::string owned = std::move(value);
    const auto trimmed = utils::text::trim(owned);
    if (trimmed.empty()) return Err(AppError::validation_error(fmt::format("{} must not be blank", field)));
    return std::string(trimmed);
}

platform::async::Task<Result<runtime::Session>> update_session_chat_settings(
    std::shared_ptr<platform::shell::AppHandle> app, std::string session_id, std::optional<std::string> model,
    std::optional<std::string> reasoning_effort, std::optional<std::string> access_mode,
    std::int64_t expected_revision) {
    // Validation comes before the first wait, so a malformed request never reaches an agent or the
    // lock.
    auto update = CO_TRY(validate(std::move(model), std::move(reasoning_effort), access_mode, expected_revision));

    // The catalog is read before the authority is taken: it may wait on an agent.
    std::optional<SessionChatSettingsPair> pair;
    // An access mode change on its own skips the catalog, so it works without asking the agent for
    // models. The pair then stays empty and no model or effort is written.
    if (update.model) {
        auto options = co_await agents::dispatch::selection::list_models(app, session_id);
        if (!options) co_return Err(std::move(options).error());
        pair = CO_TRY(catalog::resolve_requested_catalog_chat_pair(*options, *update.model, update.reasoning_effort));
    }

    auto sessions = app->try_state<db_utils::SessionRepository>();
    if (!sessions) co_return Err(AppError::internal_error("The session repository is not initialized."));
    auto clock = co_await platform::async::current_clock();

    // One hold for the write, the read-back, the remembered pair, the chosen
    // access mode and the event: all of them belong to the revision written.
    auto authority = co_await chat_settings_authority_lock().lock();
    // The pair is copied because it is remembered further down. The time is read here, with the
    // authority already held, so waiting for the lock does not make it stale.
    auto stored = co_await write_on_pool(std::move(sessions), session_id, expected_revision, pair, update.access_mode,
                                         epoch_millis(*clock));
    if (!stored) co_return Err(std::move(stored).error());

    // Runs after the write has succeeded, so a pair rejected by a revision conflict is not
    // remembered. The agent is taken from the stored session.
    if (pair) co_await remembered::record_selected_chat_settings_under_authority(app, authority, *stored, *pair);
    if (update.access_mode) {
        auto settings = db_utils::registered_settings(*app);
        Result<void> saved;
        if (settings) {
            saved = co_await remembered::save_chosen_access_mode_under_authority(std::move(*settings), authority, stored->agent,
                                                                          *update.access_mode);
        } else {
            saved = Err(std::move(settings).error());
        }
        // Covers both a missing settings repository and a failed save. The session row is already
        // written, so returning an error here would report a change that did happen as failed.
        if (!saved) {
            LOG_WARN(kUpdatesLogTarget, "Could not save the chosen access mode for {}: {}",
                     runtime::display_name(stored->agent), saved.error().to_string());
        }
    }
    if (auto emitted = events::emit_session_updated_from_model(*app, *stored); !emitted) {
        LOG_WARN(kUpdatesLogTarget, "Session chat settings were saved, but the session-updated event could not be "
                                    "emitted: {}",
                 emitted.error());
    }
    // The guard goes before the result is handed over, so whoever resumes with the session does
    // not find the authority still held by this call.
    authority.reset();
    co_return std::move(*stored);
}

} // namespace tovalo::commands::project::sessions::workspace::chat_settings::updates
