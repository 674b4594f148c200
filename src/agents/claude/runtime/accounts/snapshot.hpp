// The Claude account snapshot: for every account, whether it is the default
// and the active one, its sign-in, plan and usage windows. Each account's
// reading (the tool's sign-in status, then the host's usage answer when
// signed in) is kept for 60 seconds in the process-wide cache READINGS.
#pragma once

#include "agents/claude/runtime/accounts/accounts.hpp"
#include "agents/claude/runtime/accounts/sign_in.hpp"
#include "agents/claude/runtime/accounts/usage.hpp"
#include "agents/claude/runtime/paths.hpp"
#include "agents/claude/runtime/process.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::claude::runtime::accounts::snapshot {

inline constexpr std::chrono::seconds kReadingLifetime{60};

// One account as the interface and the remote API receive it.
struct ClaudeAccount {
    std::string account_id;
    bool is_default = false;
    bool is_active = false;
    bool signed_in = false;
    std::optional<std::string> email;
    std::optional<std::string> organization;
    std::optional<std::string> plan_type;
    std::vector<ClaudeUsageWindow> usage_windows;
    std::optional<std::string> error_message;

    bool operator==(const ClaudeAccount&) const = default;
};

// Always all nine members, in declared order, nulls written.
nlohmann::ordered_json to_ordered_json(const ClaudeAccount& account);
std::string to_json_text(const ClaudeAccount& account);

// What was learnt about one account at one time; failures are kept as their
// display texts.
struct Reading {
    std::expected<sign_in::ClaudeSignIn, std::string> status;
    std::expected<std::vector<ClaudeUsageWindow>, std::string> usage;
    std::chrono::steady_clock::time_point at;  // the runtime clock's monotonic time
};

struct SnapshotOptions {
    // Its clock ages the cache; it runs the settings read and the usage history.
    platform::async::Runtime* runtime = nullptr;
    sign_in::ToolLimits tool;
    process::ClaudeHostOptions host;
};

// One account per home, in the order of `accounts::all`; the readings run
// at the same time. Fails only when the active home or the homes cannot be
// determined.
platform::async::Task<Result<std::vector<ClaudeAccount>>> list(std::shared_ptr<platform::shell::AppHandle> app,
                                                               paths::ClaudePaths paths, SnapshotOptions options = {});
// The cached reading while younger than 60 seconds, else a new one (stored,
// and its usage windows handed to the usage history). Never fails.
platform::async::Task<Reading> reading(paths::ClaudePaths paths, ClaudeHome home, SnapshotOptions options = {});
ClaudeAccount account(const ClaudeHome& home, bool is_active, Reading reading);
// Drops the cached reading of the account, if any.
void forget(std::string_view account_id);

#ifdef TOVALO_TEST_SEAMS
// Empties READINGS, so that each test starts as at launch.
void reset_readings_for_tests();
#endif

} // namespace tovalo::agents::claude::runtime::accounts::snapshot
