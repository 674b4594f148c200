// Claude accounts: the configuration folder of each account (`ClaudeHome`)
// and the active account.
//
// The account service is found in the application handle's shared state;
// until the Claude accounts are registered there, a placeholder answers with
// NOT_IMPLEMENTED "Claude accounts are not available yet.".
#pragma once

#include "error/app_error.hpp"
#include "platform/async/runtime.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::agents::claude::runtime::accounts {

inline constexpr std::string_view kDefaultAccountId = "default";

// The default account (no folder of its own) or an added account (its folder
// and its id, a canonical lower-case UUID). Plain value.
class ClaudeHome {
public:
    static ClaudeHome default_home() { return ClaudeHome({}, {}); }
    static ClaudeHome added(std::filesystem::path folder, std::string account_uuid) {
        return ClaudeHome(std::move(folder), std::move(account_uuid));
    }

    bool is_default() const { return uuid_.empty(); }
    // "default", or the account's UUID text.
    std::string account_id() const { return is_default() ? std::string(kDefaultAccountId) : uuid_; }
    const std::filesystem::path& folder() const { return folder_; }

    bool operator==(const ClaudeHome&) const = default;

private:
    ClaudeHome(std::filesystem::path folder, std::string uuid) : folder_(std::move(folder)), uuid_(std::move(uuid)) {}
    std::filesystem::path folder_;
    std::string uuid_;
};

class ClaudeAccounts {
public:
    virtual ~ClaudeAccounts();

    // The home of the account named by "agent.chat.claude_account_id", or the
    // default home when the setting is unset or names no known account; fails
    // only when the settings cannot be read.
    virtual platform::async::Task<Result<ClaudeHome>> active(std::shared_ptr<platform::shell::AppHandle> app) = 0;
};

platform::async::Task<Result<ClaudeHome>> active(std::shared_ptr<platform::shell::AppHandle> app);

} // namespace tovalo::agents::claude::runtime::accounts
