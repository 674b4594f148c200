// The folders of the Claude accounts: the main folder of the default account,
// the added accounts' folders under the accounts root, and the sharing of the
// main folder's entries with an added account through symbolic links.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <compare>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace tovalo::agents::claude::runtime::accounts::folders {

// Entries of the main folder that stay separate per account.
inline constexpr std::string_view kUnsharedNames[] = {".claude.json", ".claude.json.lock", ".credentials.json",
                                                      "backups", "statsig"};

// When a folder was made: its creation time, else its modification time,
// else the Unix epoch.
struct FolderTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    auto operator<=>(const FolderTime&) const = default;
};

struct AccountFolder {
    std::filesystem::path path;
    FolderTime time;
};

// "CLAUDE_CONFIG_DIR" verbatim when set and not empty, else ~/.claude.
Result<std::filesystem::path> main_folder();

// The real directories in `root`, in listing order; a missing root has none.
Result<std::vector<AccountFolder>> account_folders(const std::filesystem::path& root);

// Makes `root` (and its missing parents) and then `root/name`, which must not
// exist yet. The folders are private to the user: they hold the accounts'
// credentials.
Result<std::filesystem::path> create_account_folder(const std::filesystem::path& root, std::string_view name);

// Links every shared entry of the main folder into `account_folder`.
platform::async::Task<Result<void>> share_main_folder(std::filesystem::path account_folder,
                                                      platform::async::Runtime* runtime = nullptr);
platform::async::Task<Result<void>> share_folder(std::filesystem::path main, std::filesystem::path account_folder,
                                                 platform::async::Runtime* runtime = nullptr);
// A symbolic link at `target` whose content is `source`; a target that
// exists already counts as made.
platform::async::Task<Result<void>> create_link(std::filesystem::path source, std::filesystem::path target,
                                                platform::async::Runtime* runtime = nullptr);

} // namespace tovalo::agents::claude::runtime::accounts::folders
