// The details of every signed-in Codex profile ("subscription"): who is
// signed in, the plan, the workspace and the plan's usage limits, each read
// from an app-server on that profile's own home, one profile after another,
// with error-free reads kept for 60 s.
#pragma once

#include "agents/codex/app_server/types/profile_account.hpp"
#include "chat/contracts/usage_limits.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::codex::auth::subscription_details {

inline constexpr std::chrono::seconds kSubscriptionReadLimit{45};
inline constexpr std::chrono::seconds kSubscriptionDetailsFreshFor{60};
inline constexpr std::string_view kSubscriptionReadTimeoutMessage = "Timed out reading this subscription.";

struct CodexSubscriptionDetails {
    std::string profile_id;
    std::optional<std::string> email;
    std::optional<std::string> display_name;
    std::optional<std::string> plan_type;
    std::optional<std::string> workspace_name;
    std::optional<std::string> workspace_kind;
    std::optional<chat::contracts::ChatUsageLimits> usage;
    std::optional<std::string> error_message;

    bool operator==(const CodexSubscriptionDetails&) const = default;
};

// Every key always present, in the order the page reads them; absent: null.
nlohmann::ordered_json to_ordered_json(const CodexSubscriptionDetails& details);
nlohmann::ordered_json to_ordered_json(const std::vector<CodexSubscriptionDetails>& details);

// ---- SUBSCRIPTION_DETAILS_CACHE (process-wide, on the global runtime's clock) ----

// Keeps a copy unless it carries an error.
void store_details(const CodexSubscriptionDetails& details);
// The entry stored fewer than 60 whole seconds ago.
std::optional<CodexSubscriptionDetails> cached_details(std::string_view profile_id);
void forget_subscription_details(std::string_view profile_id);
void clear_subscription_details_cache();

// The details of every "authenticated" profile in row order; a profile whose
// read fails (or takes 45 s) shows only its id and the error. Fails only
// when the rows cannot be listed. `refresh` true clears the cache first.
platform::async::Task<Result<std::vector<CodexSubscriptionDetails>>> read_codex_subscription_details(
    std::shared_ptr<platform::shell::AppHandle> app, std::optional<bool> refresh);

// One profile through its own app-server; persists the account identity.
platform::async::Task<Result<CodexSubscriptionDetails>> read_profile_snapshot(
    std::shared_ptr<platform::shell::AppHandle> app, std::string profile_id);

// Writes the account identity into the profile's row (stored values kept
// where the read gave none); failures are logged only.
platform::async::Task<void> persist_identity(std::shared_ptr<platform::shell::AppHandle> app, std::string profile_id,
                                             app_server::types::profile_account::CodexAppServerProfileAccount account);

} // namespace tovalo::agents::codex::auth::subscription_details
