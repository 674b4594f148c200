/*
 * Gives a new session a title in two stages: a local one stored at once, then a generated one from
 * a detached task. schedule_session_title_generation() marks the base id in a process-wide set
 * before its first suspension, stores and publishes the provisional title, and starts the task.
 * The mark passes from one to the other: until the task is spawned each early exit has to erase
 * it, afterwards run_title_generation() does so as its last step.
 */
#include "chat/sessions/titles/lifecycle.hpp"

#include "chat/sessions/titles/generation.hpp"
#include "chat/sessions/titles/text.hpp"
#include "db_utils/error_log_writer.hpp"
#include "db_utils/session_repository.hpp"
#include "events/session_events.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"
#include "utils/sessions/identifiers.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <set>
#include <utility>

namespace tovalo::chat::sessions::titles::lifecycle {

using platform::async::Task;

namespace {

constexpr std::string_view kTitleLifecycleLogTarget = "app::chat::sessions::titles::lifecycle";

// TITLE_GENERATION_IN_FLIGHT: base session ids whose generation is scheduled or running.
struct TitleGenerationInFlight {
    std::mutex mutex;
    // std::less<> lets contains() look up a string_view without building a string.
    std::set<std::string, std::less<>> ids;

    // Tests and marks under one lock, so of two simultaneous callers with the same id only one
    // gets true.
    bool insert(const std::string& id) {
        std::lock_guard lock(mutex);
        return ids.insert(id).second;
    }
    void erase(const std::string& id) {
        std::lock_guard lock(mutex);
        ids.erase(id);
    }
    bool contains(std::string_view id) {
        std::lock_guard lock(mutex);
        return ids.contains(id);
    }
};

TitleGenerationInFlight& title_generation_in_flight_set() {
    // Detached tasks may still erase their id while the process exits, which a destroyed set would
    // not survive.
    static auto* in_flight = new TitleGenerationInFlight();  // process-wide, never destroyed
    return *in_flight;
}

// The number of rows changed.
Result<std::uint64_t> store_provisional_title(const db_utils::SessionRepository& repo, const std::string& base_id,
                                              const std::string& provisional_title) {
    // A name equal to the new title also counts as a match, so the same message sent again after a
    // failed generation gets another try. If "Fix login bug" is stored and a different message
    // arrives, no row matches and no generation starts.
    auto changed = repo.pool()->execute(
        "\n            UPDATE sessions SET name = $1, updated_at = MAX(updated_at + 1, created_at)\n"
        "            WHERE id = $2 AND title_source = $3\n"
        "              AND (name = $1 OR name IN ('Fresh chat', 'Untitled Session'))\n            ",
        {provisional_title, base_id, "placeholder"});
    if (!changed) {
        return Err(AppError::database_error(
            fmt::format("Failed to apply provisional session title: {}", platform::sql::error_text(changed.error()))));
    }
    return *changed;
}

// Takes its arguments by value because it outlives the caller that spawned it.
Task<void> run_title_generation(std::string base_session_id, std::string source, std::string provisional_title,
                                std::shared_ptr<platform::shell::AppHandle> app) {
    auto generated =
        co_await generation::generate_and_apply_title(app, base_session_id, std::move(source), std::move(provisional_title));
    if (!generated) {
        // The error is read for the log line before the next statement moves it away.
        LOG_WARN(kTitleLifecycleLogTarget, "Session title generation failed for session '{}'; keeping provisional title: {}",
                 base_session_id, generated.error().to_string());
        co_await db_utils::log_error_to_db(
            std::move(generated).error(), std::string(kTitleGenerationErrorContext),
            nlohmann::json{{"sessionId", base_session_id}, {"keptProvisionalTitle", true}});
    }
    // Success and failure both arrive here. An early return added above would leave the session
    // marked as in flight, and later messages could not start a generation for it.
    title_generation_in_flight_set().erase(base_session_id);
}

} // namespace

bool title_generation_in_flight(std::string_view base_session_id) {
    return title_generation_in_flight_set().contains(base_session_id);
}

// Sets no in-flight mark itself; schedule_session_title_generation() has done so before calling
// it.
void spawn_title_generation(std::string base_session_id, std::string source, std::string provisional_title,
                            std::shared_ptr<platform::shell::AppHandle> app) {
    platform::async::spawn(
        run_title_generation(std::move(base_session_id), std::move(source), std::move(provisional_title), std::move(app)));
}

Task<void> schedule_session_title_generation(std::shared_ptr<platform::shell::AppHandle> app, std::string session_id,
                                             std::string message_text) {
    std::string source = text::title_source_text(message_text);
    // Nothing is marked yet, so a message without usable text can simply leave.
    if (source.empty()) co_return;
    std::string base_id(utils::sessions::base_session_id(session_id));
    auto& in_flight = title_generation_in_flight_set();
    // Comes before the first co_await, so a second message sent while the first is still being
    // stored stops here.
    if (!in_flight.insert(base_id)) co_return;

    std::string provisional = text::local_title_from_first_message(source);
    auto repo = app->try_state<db_utils::SessionRepository>();
    // Starting with an error sends a missing repository through the same logging and clean-up as a
    // failed update.
    Result<std::uint64_t> changed = Err(AppError::internal_error("The session repository is not initialized."));
    if (repo) {
        changed = co_await platform::async::spawn_blocking(
            [repo, base_id, provisional] { return store_provisional_title(*repo, base_id, provisional); });
    }
    if (!changed) {
        LOG_WARN(kTitleLifecycleLogTarget, "Could not persist provisional title for session '{}': {}", base_id,
                 changed.error().to_string());
        in_flight.erase(base_id);
        co_return;
    }
    // No row matched: the session is gone, its title is no longer a placeholder, or it already
    // shows another name.
    if (*changed == 0) {
        in_flight.erase(base_id);
        co_return;
    }

    // The read-back serves only the event. If it or the emit fails, that is logged and the
    // generation still starts, because the provisional title is already stored.
    auto session = co_await platform::async::spawn_blocking([repo, base_id] { return repo->get_session_by_id(base_id); });
    std::optional<std::string> publish_failure;
    if (!session) {
        publish_failure = session.error().to_string();
    } else if (*session) {
        if (auto emitted = events::emit_session_updated_from_model(*app, **session); !emitted) {
            publish_failure =
                AppError::internal_error(fmt::format("Failed to emit session event: {}", emitted.error())).to_string();
        }
    }
    if (publish_failure) {
        LOG_WARN(kTitleLifecycleLogTarget, "Persisted provisional title for session '{}' but could not publish it: {}",
                 base_id, *publish_failure);
    }
    // The provisional text must be exactly what was stored, since the generated title replaces
    // only a name equal to it.
    spawn_title_generation(std::move(base_id), std::move(source), std::move(provisional), std::move(app));
}

} // namespace tovalo::chat::sessions::titles::lifecycle
