/*
 * Keeps the consent to a usage signal in the settings, and the day and count of successful agent
 * turns in memory. save_consent finds the settings, then does the blocking writes on the pool
 * under an async lock, so one save finishes before the next starts. The turn functions don't touch
 * the settings and may be called from several threads; what they hold is gone when the process
 * ends.
 */
#include "services/activity_signal/activity_signal.hpp"

#include "db_utils/registered_settings.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/sync.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/ids/uuid.hpp"
#include "platform/async/runtime.hpp"

#include <fmt/format.h>

#include <chrono>

#include <atomic>
#include <mutex>

namespace tovalo::services::activity_signal {

namespace {

constexpr std::string_view kLogTarget = "app::services::activity_signal";

// Allocated once and never destroyed, so the lock stays usable for code still running while the
// process exits.
platform::async::AsyncMutex& signal_lock() {
    static auto* lock = new platform::async::AsyncMutex();
    return *lock;
}

// The mutex covers last_day; the counter is atomic and is read without it.
struct TurnState {
    std::mutex mutex;
    std::optional<std::string> last_day;
    std::atomic<std::uint64_t> signalled{0};
};

TurnState& turn_state() {
    static TurnState state;
    return state;
}

// Each failed step returns at once, so the order matters. "declined" is stored only after the
// install id and last sent day are deleted, and "allowed" only once an install id is in place.
Result<void> save_blocking(const db_utils::SettingsRepository& settings, bool allowed) {
    if (!allowed) {
        TRY(settings.delete_setting(kInstallIdKey));
        TRY(settings.delete_setting(kLastSentDayKey));
        TRY(settings.set_setting(kConsentKey, "declined"));
        return {};
    }
    // An existing id is kept, so allowing twice changes nothing. Declining and then allowing again
    // creates a new id.
    if (!TRY(settings.get_setting(kInstallIdKey))) TRY(settings.set_setting(kInstallIdKey, utils::ids::new_v4_uuid()));
    TRY(settings.set_setting(kConsentKey, "allowed"));
    return {};
}

// A plain function, not a coroutine: g++ 12 lets a lambda inside a coroutine
// capture a parameter from the caller's argument instead of the frame's copy.
platform::async::Task<Result<void>> save_on_pool(platform::async::Runtime& rt,
                                                 std::shared_ptr<db_utils::SettingsRepository> settings, bool allowed) {
    // The closure owns a reference to the repository, which therefore lives until the pool has run
    // the work.
    return platform::async::spawn_blocking(rt, [settings = std::move(settings), allowed] {
        return save_blocking(*settings, allowed);
    });
}

} // namespace

std::string_view wire_name(ActivitySignalConsent consent) {
    switch (consent) {
        case ActivitySignalConsent::Undecided: return "undecided";
        case ActivitySignalConsent::Allowed: return "allowed";
        case ActivitySignalConsent::Declined: return "declined";
    }
    // Reached only by a value outside the enumerators.
    return "undecided";
}

Result<ActivitySignalConsent> read_consent(const db_utils::SettingsRepository& settings) {
    auto stored = TRY(settings.get_setting(kConsentKey));
    // The comparison is exact and false for a missing setting, so both no value and a text such as
    // "Allowed" end as Undecided. A failed read is an error, not Undecided.
    if (stored == "allowed") return ActivitySignalConsent::Allowed;
    if (stored == "declined") return ActivitySignalConsent::Declined;
    return ActivitySignalConsent::Undecided;
}

Result<std::shared_ptr<db_utils::SettingsRepository>> settings_of(const platform::shell::AppHandle& app) {
    auto settings = app.try_state<db_utils::SettingsRepository>();
    if (!settings) return Err(db_utils::database_not_ready());
    return settings;
}

platform::async::Task<Result<void>> save_consent(std::shared_ptr<platform::shell::AppHandle> app, bool allowed,
                                                 platform::async::Runtime* runtime) {
    auto& rt = platform::async::Runtime::or_global(runtime);
    // Held until the coroutine returns, across the wait for the pool. A std::mutex would not do,
    // since it must be released by the thread that locked it, and a coroutine may resume on
    // another.
    auto guard = co_await signal_lock().lock();
    auto settings = settings_of(*app);
    if (!settings) co_return Err(std::move(settings).error());
    auto saved = co_await save_on_pool(rt, std::move(*settings), allowed);
    co_return saved;
}

void note_successful_agent_turn() {
    const auto now = platform::async::Runtime::global().clock().wall_now();
    // Cuts the time down to its calendar day. The format below pads with zeros, so month 3 and day
    // 5 become "03" and "05".
    const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(now)};
    auto day = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                           static_cast<unsigned>(ymd.day()));
    auto& state = turn_state();
    {
        std::lock_guard lock(state.mutex);
        state.last_day = std::move(day);
    }
    // Raised after the day is stored, so a reader that sees the new count also finds this day or
    // one stored later.
    state.signalled.fetch_add(1);
}

std::optional<std::string> last_successful_turn_day() {
    auto& state = turn_state();
    std::lock_guard lock(state.mutex);
    // A copy made under the lock; empty until the first turn is noted in this process.
    return state.last_day;
}

std::uint64_t agent_turns_signalled() { return turn_state().signalled.load(); }

#ifdef TOVALO_TEST_SEAMS
void reset_turn_state_for_tests() {
    auto& state = turn_state();
    std::lock_guard lock(state.mutex);
    state.last_day.reset();
    state.signalled.store(0);
}
#endif

void start_daily_usage_signal() { LOG_INFO(kLogTarget, "Daily usage signal is not available on this platform"); }

} // namespace tovalo::services::activity_signal
