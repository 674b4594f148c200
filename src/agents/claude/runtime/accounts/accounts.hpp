// Claude accounts: the configuration folder of each account (`ClaudeHome`),
// account ids, listing and finding the accounts, the active account and the
// preparation of an added account's folder before a host or tool starts.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::db_utils {
class SettingsRepository;
}

namespace tovalo::agents::claude::runtime::accounts {

inline constexpr std::string_view kDefaultAccountId = "default";
inline constexpr std::string_view kActiveAccountSettingKey = "agent.chat.claude_account_id";

// The default account (no folder of its own: the main folder at the time of
// use) or an added account (its folder and its id, a canonical lower-case
// UUID). Plain value.
class ClaudeHome {
public:
    static ClaudeHome default_home() { return ClaudeHome({}, {}); }
    static ClaudeHome added(std::filesystem::path folder, std::string account_uuid) {
        return ClaudeHome(std::move(folder), std::move(account_uuid));
    }

    bool is_default() const { return uuid_.empty(); }
    // "default", or the account's UUID text.
    std::string account_id() const { return is_default() ? std::string(kDefaultAccountId) : uuid_; }
    // Empty for the default account.
    const std::filesystem::path& folder() const { return folder_; }

    // Readies the folder for a host or tool start: an added account gets a
    // link to every shared entry of the main folder that it lacks; the
    // default account is left untouched. File work runs on the blocking pool
    // of `runtime` (null: the shared runtime).
    platform::async::Task<Result<void>> prepare(platform::async::Runtime* runtime = nullptr) const;

    bool operator==(const ClaudeHome&) const = default;

private:
    ClaudeHome(std::filesystem::path folder, std::string uuid) : folder_(std::move(folder)), uuid_(std::move(uuid)) {}
    std::filesystem::path folder_;
    std::string uuid_;
};

// Only the canonical text of a UUID is an account id: VALIDATION_ERROR
// "Invalid Claude account id." for anything else.
Result<std::string> parse_account_id(std::string_view text);

// <local data dir>/claude/accounts.
Result<std::filesystem::path> accounts_root(const platform::shell::AppHandle& app);

// The default account first, then the added accounts by folder time.
Result<std::vector<ClaudeHome>> all(const platform::shell::AppHandle& app);

// The account with this id; its folder must be a real directory.
Result<ClaudeHome> find(const platform::shell::AppHandle& app, std::string_view id);

// The settings repository registered in the application state.
Result<std::shared_ptr<db_utils::SettingsRepository>> settings(const platform::shell::AppHandle& app);

// The account named by the active-account setting; the default account when
// the setting is absent or names no usable account. Fails only when the
// settings cannot be read.
platform::async::Task<Result<ClaudeHome>> active(std::shared_ptr<platform::shell::AppHandle> app,
                                                 platform::async::Runtime* runtime = nullptr);

// Makes `home` the active account: the default account by removing the
// setting, an added account by storing its id.
platform::async::Task<Result<void>> activate(std::shared_ptr<platform::shell::AppHandle> app, ClaudeHome home,
                                             platform::async::Runtime* runtime = nullptr);

// A new added account under a fresh v4 UUID, its folder made and prepared.
// A folder whose preparation failed stays, and lists like any account.
platform::async::Task<Result<ClaudeHome>> create(std::shared_ptr<platform::shell::AppHandle> app,
                                                 platform::async::Runtime* runtime = nullptr);

// How `create_account` failed: its error, and the home whose folder was made
// before its preparation failed (none when no folder was made), so that the
// caller can remove it again.
struct CreateFailure {
    AppError error;
    std::optional<ClaudeHome> made;
};
// `create`, telling the caller of a folder left behind.
platform::async::Task<std::expected<ClaudeHome, CreateFailure>> create_account(
    std::shared_ptr<platform::shell::AppHandle> app, platform::async::Runtime* runtime = nullptr);

// Removes an added account: the default account becomes active first when
// the account was active, then its folder goes (its links as links; a folder
// already gone counts as removed) and its cached reading is forgotten. The
// default account cannot be removed. Callers check first that no live run
// uses the account.
platform::async::Task<Result<void>> delete_account(std::shared_ptr<platform::shell::AppHandle> app, ClaudeHome home,
                                                   platform::async::Runtime* runtime = nullptr);

} // namespace tovalo::agents::claude::runtime::accounts
