/*
 * Keeps a process-wide map from profile id to that profile's tracked sign-in and answers status
 * and cancel requests from it. Both requests go through owned_login, which copies the entry under
 * the registry mutex. Reading or waiting then works on the copy with the mutex released, so a
 * cancel that waits long does not hold up other profiles.
 */
#include "agents/codex/auth/login_attempts.hpp"

#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"

#include <nlohmann/json.hpp>

#include <unordered_map>

namespace tovalo::agents::codex::auth::login_attempts {

using platform::async::Task;

namespace {

// LOGINS: held only to insert, look up and copy an entry.
struct LoginAttemptRegistry {
    platform::async::AsyncMutex mutex;
    std::unordered_map<std::string, TrackedLogin> entries;
};

LoginAttemptRegistry& login_attempt_registry() {
    // Lives as long as the process: a waiting sign-in may settle at exit.
    static auto* registry = new LoginAttemptRegistry();
    return *registry;
}

} // namespace

nlohmann::ordered_json to_ordered_json(const CodexLoginSettled& settled) {
    nlohmann::ordered_json out;
    out["profileId"] = settled.profile_id;
    out["loginId"] = settled.login_id;
    out["isAuthenticated"] = settled.is_authenticated;
    // Without an error the key stays in the object with the value null.
    out["errorMessage"] = settled.error_message ? nlohmann::ordered_json(*settled.error_message) : nullptr;
    return out;
}

Task<std::optional<CodexLoginSettled>> TrackedLogin::settled() {
    while (true) {
        // Looking before waiting returns a settlement that is already present at once. A change
        // that still carries no value sends the loop round again.
        if (auto value = settled_.borrow_and_update()) co_return value;
        if (!co_await settled_.changed()) {
            // The sender is gone; a value it published last still counts.
            co_return settled_.borrow();
        }
    }
}

Task<void> track_login(std::string profile_id, TrackedLogin login) {
    auto& registry = login_attempt_registry();
    auto guard = co_await registry.mutex.lock();
    // A plain insert would keep the earlier attempt, and owned_login would then refuse the new
    // login id.
    registry.entries.insert_or_assign(std::move(profile_id), std::move(login));
}

Task<Result<TrackedLogin>> owned_login(std::string profile_id, std::string login_id) {
    auto& registry = login_attempt_registry();
    auto guard = co_await registry.mutex.lock();
    auto it = registry.entries.find(profile_id);
    // Once profile "p" has moved from login "a" to login "b", a request for "p" with "a" fails
    // here, so an outdated page cannot cancel the newer attempt.
    if (it == registry.entries.end() || it->second.login_id() != login_id) {
        co_return Err(AppError::validation_error(std::string(kLoginAttemptGoneMessage)));
    }
    co_return it->second.copy();
}

Task<Result<std::optional<CodexLoginSettled>>> read_codex_login_status(std::string profile_id, std::string login_id) {
    auto owned = co_await owned_login(std::move(profile_id), std::move(login_id));
    if (!owned) co_return Err(std::move(owned).error());
    co_return owned->current();
}

Task<Result<void>> cancel_codex_login_for_profile(std::string profile_id, std::string login_id) {
    auto owned = co_await owned_login(std::move(profile_id), std::move(login_id));
    if (!owned) co_return Err(std::move(owned).error());
    owned->cancel();
    auto settled = co_await owned->settled();
    // Only a missing settlement is an error: an attempt that had already signed in before the
    // cancel also answers with success.
    if (!settled) co_return Err(AppError::external_service_error(std::string(kLoginStoppedMessage)));
    co_return Result<void>{};
}

} // namespace tovalo::agents::codex::auth::login_attempts
