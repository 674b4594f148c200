// The daily activity signal: the user's consent to a once-a-day, opt-in
// activity report identified only by a random installation id, that id, the
// report-day bookkeeping (all in the settings table) and the day of the last
// successful agent turn. This program sends no report: nothing runs the
// daily check, and on Linux the start-up step only says so.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::services::activity_signal {

inline constexpr std::string_view kConsentKey = "activity_signal.consent";
inline constexpr std::string_view kInstallIdKey = "activity_signal.install_id";
inline constexpr std::string_view kLastSentDayKey = "activity_signal.last_sent_day";

// Undecided is never stored: it is what an absent or unknown value reads as.
enum class ActivitySignalConsent { Undecided, Allowed, Declined };

std::string_view wire_name(ActivitySignalConsent consent); // "undecided", "allowed", "declined"

// "allowed" and "declined" exactly (case-sensitive, untrimmed); anything else
// is undecided.
Result<ActivitySignalConsent> read_consent(const db_utils::SettingsRepository& settings);

// The shared settings repository of the application, or
// db_utils::database_not_ready() before start-up registered it.
Result<std::shared_ptr<db_utils::SettingsRepository>> settings_of(const platform::shell::AppHandle& app);

// Declining deletes the installation id and the last sent day, then stores
// "declined"; allowing creates an installation id when none is stored (an
// existing one is kept), then stores "allowed". Saves never interleave; the
// first failing step ends the save, earlier steps stay done.
platform::async::Task<Result<void>> save_consent(std::shared_ptr<platform::shell::AppHandle> app, bool allowed,
                                                 platform::async::Runtime* runtime = nullptr);

// Called by the agent run code after every successful turn: records the UTC
// day (from the shared runtime's clock) and signals the turn.
void note_successful_agent_turn();
// The UTC day ("%Y-%m-%d") of the last successful turn, if any.
std::optional<std::string> last_successful_turn_day();
// How often a successful turn was signalled in this process.
std::uint64_t agent_turns_signalled();
#ifdef TOVALO_TEST_SEAMS
void reset_turn_state_for_tests();
#endif

// The deferred start-up phase's step: the daily usage signal does not run on
// this platform.
void start_daily_usage_signal();

} // namespace tovalo::services::activity_signal
