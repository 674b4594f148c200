// The latest browser sign-in attempt of each profile, kept in memory so that
// the page can read its outcome and cancel it by profile id and login id.
// An entry is only ever replaced by the next sign-in of the same profile.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"
#include "platform/async/watch.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tovalo::agents::codex::auth::login_attempts {

inline constexpr std::string_view kLoginAttemptGoneMessage = "This sign-in attempt is no longer available. Try again.";
inline constexpr std::string_view kLoginStoppedMessage = "The sign-in operation stopped unexpectedly. Try again.";

// The outcome of one sign-in: the payload of "codex-login-settled" and of the
// attempt's settlement channel.
struct CodexLoginSettled {
    std::string profile_id;
    std::string login_id;
    bool is_authenticated = false;
    std::optional<std::string> error_message;

    bool operator==(const CodexLoginSettled&) const = default;
};

// {"profileId", "loginId", "isAuthenticated", "errorMessage"} in that order.
nlohmann::ordered_json to_ordered_json(const CodexLoginSettled& settled);

// The settlement channel: no value until the waiting task settles once.
using SettlementSender = platform::async::WatchSender<std::optional<CodexLoginSettled>>;
using SettlementReceiver = platform::async::WatchReceiver<std::optional<CodexLoginSettled>>;
inline std::pair<SettlementSender, SettlementReceiver> settlement_channel() {
    return platform::async::watch_channel<std::optional<CodexLoginSettled>>(std::nullopt);
}
// The waiting task keeps the receiving side of its token; the sender
// cancels (sends true).
using CancellationSender = platform::async::WatchSender<bool>;

class TrackedLogin {
public:
    TrackedLogin(std::string login_id, CancellationSender cancel, SettlementReceiver settled)
        : login_id_(std::move(login_id)), cancel_(std::move(cancel)), settled_(std::move(settled)) {}
    TrackedLogin(TrackedLogin&&) noexcept = default;
    TrackedLogin& operator=(TrackedLogin&&) noexcept = default;

    // Shares the token and the channel; dropping the copy changes neither.
    TrackedLogin copy() const { return TrackedLogin(login_id_, cancel_.clone(), settled_.clone()); }

    const std::string& login_id() const { return login_id_; }
    void cancel() { cancel_.send(true); }
    std::optional<CodexLoginSettled> current() const { return settled_.borrow(); }
    // Waits until a settlement is present; none when the sender went without one.
    platform::async::Task<std::optional<CodexLoginSettled>> settled();

private:
    std::string login_id_;
    CancellationSender cancel_;
    SettlementReceiver settled_;
};

// Records the attempt under `profile_id` (the canonical id the start
// resolved), dropping, not cancelling, any earlier entry of the profile.
platform::async::Task<void> track_login(std::string profile_id, TrackedLogin login);
// A copy of the entry whose login id equals `login_id` byte for byte; else
// VALIDATION_ERROR kLoginAttemptGoneMessage. `profile_id` is used as given.
platform::async::Task<Result<TrackedLogin>> owned_login(std::string profile_id, std::string login_id);
// None while the attempt runs, its settlement afterwards.
platform::async::Task<Result<std::optional<CodexLoginSettled>>> read_codex_login_status(std::string profile_id,
                                                                                        std::string login_id);
// Cancels the attempt and answers once it has settled (however it settled);
// EXTERNAL_SERVICE_ERROR kLoginStoppedMessage when its task ended without
// settling.
platform::async::Task<Result<void>> cancel_codex_login_for_profile(std::string profile_id, std::string login_id);

} // namespace tovalo::agents::codex::auth::login_attempts
