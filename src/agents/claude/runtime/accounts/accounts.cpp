/*
 * Treats the directories under one root as the list of added accounts and one setting as the
 * pointer to the active account. Id text has to pass parse_account_id before it becomes part of a
 * path; find and all then hand out ClaudeHome values, which activate and delete_account take back.
 * The setting is read and written on the blocking pool. A folder can disappear while the setting
 * still names it, so active falls back to the default account in that case instead of failing.
 */
#include "agents/claude/runtime/accounts/accounts.hpp"

#include "agents/claude/runtime/accounts/folders.hpp"
#include "agents/claude/runtime/accounts/snapshot.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/async/runtime.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/text/utf8.hpp"
#include "utils/ids/uuid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <sys/stat.h>

namespace tovalo::agents::claude::runtime::accounts {

namespace fs = std::filesystem;
using platform::async::Runtime;
using platform::async::Task;

namespace {

AppError invalid_id() { return AppError::validation_error("Invalid Claude account id."); }

// A plain function that returns the pool's task, so its parameters are gone once it returns. The
// lambda therefore owns the repository pointer and keeps the repository alive until the job has
// run. The two helpers below follow the same pattern.
Task<Result<std::optional<std::string>>> read_active_setting(Runtime& rt,
                                                             std::shared_ptr<db_utils::SettingsRepository> repo) {
    return platform::async::spawn_blocking(
        rt, [repo = std::move(repo)] { return repo->get_setting(kActiveAccountSettingKey); });
}

Task<Result<void>> write_active_setting(Runtime& rt, std::shared_ptr<db_utils::SettingsRepository> repo,
                                        std::optional<std::string> id) {
    return platform::async::spawn_blocking(rt, [repo = std::move(repo), id = std::move(id)]() -> Result<void> {
        if (!id) return repo->delete_setting(kActiveAccountSettingKey);
        return repo->set_setting(kActiveAccountSettingKey, *id);
    });
}

// Removes the folder without following its links; a folder already gone is
// removed. The operating system's text on failure.
Task<std::optional<std::string>> remove_folder(Runtime& rt, fs::path folder) {
    return platform::async::spawn_blocking(rt, [folder = std::move(folder)]() -> std::optional<std::string> {
        std::error_code ec;
        // An added account's folder is full of links into the main folder. remove_all deletes the
        // links themselves, so the sessions and settings they point to stay for the other
        // accounts.
        fs::remove_all(folder, ec);
        if (ec) return ec.message();
        return std::nullopt;
    });
}

} // namespace

// The object must outlive the returned task: a member coroutine keeps only a pointer to it, and
// folder_ is read when the body runs.
Task<Result<void>> ClaudeHome::prepare(Runtime* runtime) const {
    if (is_default()) co_return Result<void>{};
    auto shared = co_await folders::share_main_folder(folder_, runtime);
    co_return shared;
}

Result<std::string> parse_account_id(std::string_view text) {
    const auto uuid = utils::ids::parse_uuid(text);
    if (!uuid) return Err(invalid_id());
    std::string canonical = utils::ids::format_uuid(*uuid);
    // Parsing alone could accept other spellings of the same UUID. Formatting it again and
    // comparing admits one spelling, so an id in upper-case letters is refused and one UUID can
    // name only one folder. It also means that an accepted id holds no path separator when find
    // appends it to the root.
    if (canonical != text) return Err(invalid_id());
    return canonical;
}

// Only builds the path. Nothing is created or looked up on disk, so the result may name a
// directory that does not exist yet.
Result<fs::path> accounts_root(const platform::shell::AppHandle& app) {
    const fs::path& data = app.directories().local_data;
    if (data.empty()) {
        return Err(AppError::config_error(
            "Could not determine Tovalo application data: no local data directory is known"));
    }
    return data / "claude" / "accounts";
}

Result<std::vector<ClaudeHome>> all(const platform::shell::AppHandle& app) {
    const fs::path root = TRY(accounts_root(app));
    auto found = TRY(folders::account_folders(root));
    std::erase_if(found, [](const folders::AccountFolder& folder) {
        const std::string name = folder.path.filename().native();
        // Folder names are raw bytes, so the encoding is checked before the name is parsed as
        // text. Directories with other names are left out of the list without an error.
        return !platform::text::is_valid_utf8(name) || !parse_account_id(name);
    });
    // The directory listing has no useful order. Folders with equal times, such as those whose
    // time could not be read, keep their listing order.
    std::ranges::stable_sort(found, {}, &folders::AccountFolder::time);
    std::vector<ClaudeHome> homes{ClaudeHome::default_home()};
    for (auto& folder : found) {
        // The id is copied out of the path before the next statement moves that path away.
        std::string id = folder.path.filename().native();
        homes.push_back(ClaudeHome::added(std::move(folder.path), std::move(id)));
    }
    return homes;
}

Result<ClaudeHome> find(const platform::shell::AppHandle& app, std::string_view id) {
    if (id == kDefaultAccountId) return ClaudeHome::default_home();
    std::string canonical = TRY(parse_account_id(id));
    const fs::path folder = TRY(accounts_root(app)) / canonical;
    struct stat info {};
    // lstat does not follow links, so a symbolic link with a valid id as its name is refused, just
    // as account_folders skips it when listing.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return Err(AppError::validation_error("That Claude account no longer exists."));
    }
    return ClaudeHome::added(folder, std::move(canonical));
}

Result<std::shared_ptr<db_utils::SettingsRepository>> settings(const platform::shell::AppHandle& app) {
    auto repo = app.try_state<db_utils::SettingsRepository>();
    if (!repo) return Err(db_utils::database_not_ready());
    return repo;
}

Task<Result<ClaudeHome>> active(std::shared_ptr<platform::shell::AppHandle> app, Runtime* runtime) {
    Runtime& rt = Runtime::or_global(runtime);
    auto repo = settings(*app);
    if (!repo) co_return Err(std::move(repo).error());
    auto stored = co_await read_active_setting(rt, std::move(*repo));
    if (!stored) co_return Err(std::move(stored).error());
    // No setting is the normal state for the default account, since activate deletes the setting
    // for it.
    if (!*stored) co_return ClaudeHome::default_home();
    // A setting naming a removed or invalid account reads as the default
    // account; it stays as it is until the user changes it.
    auto home = find(*app, **stored);
    co_return home ? std::move(*home) : ClaudeHome::default_home();
}

} // namespace tovalo::agents::claude::runtime::accounts

namespace tovalo::agents::claude::runtime::accounts {

Task<Result<void>> activate(std::shared_ptr<platform::shell::AppHandle> app, ClaudeHome home, Runtime* runtime) {
    Runtime& rt = Runtime::or_global(runtime);
    auto repo = settings(*app);
    if (!repo) co_return Err(std::move(repo).error());
    // The default account is never stored.
    std::optional<std::string> id;
    // An id left empty makes write_active_setting delete the setting. Whether the account's folder
    // still exists is not checked here.
    if (!home.is_default()) id = home.account_id();
    auto written = co_await write_active_setting(rt, std::move(*repo), std::move(id));
    co_return written;
}

Task<Result<ClaudeHome>> create(std::shared_ptr<platform::shell::AppHandle> app, Runtime* runtime) {
    auto created = co_await create_account(std::move(app), runtime);
    // Only the error is passed on; the home in `made` is dropped, so a caller that wants to clean
    // up has to use create_account.
    if (!created) co_return Err(std::move(created.error().error));
    co_return std::move(*created);
}

Task<std::expected<ClaudeHome, CreateFailure>> create_account(std::shared_ptr<platform::shell::AppHandle> app,
                                                              Runtime* runtime) {
    std::string id = utils::ids::new_v4_uuid();
    auto root = accounts_root(*app);
    if (!root) co_return std::unexpected(CreateFailure{std::move(root).error(), std::nullopt});
    auto folder = folders::create_account_folder(*root, id);
    if (!folder) co_return std::unexpected(CreateFailure{std::move(folder).error(), std::nullopt});
    ClaudeHome home = ClaudeHome::added(std::move(*folder), std::move(id));
    auto prepared = co_await home.prepare(runtime);
    // From here on the folder exists, so the failure carries its home. The two earlier failures
    // carry none, because no account folder was made for the caller to remove.
    if (!prepared) co_return std::unexpected(CreateFailure{std::move(prepared).error(), std::move(home)});
    co_return home;
}

Task<Result<void>> delete_account(std::shared_ptr<platform::shell::AppHandle> app, ClaudeHome home, Runtime* runtime) {
    if (home.is_default()) co_return Err(AppError::validation_error("The default Claude account cannot be removed."));
    Runtime& rt = Runtime::or_global(runtime);
    auto current = co_await active(app, runtime);
    if (!current) co_return Err(std::move(current).error());
    // The switch comes before the removal, so a failed switch leaves the folder in place. If the
    // removal fails after it, the default account stays active. An account whose folder has
    // already gone does not match here, because active has read it as the default.
    if (*current == home) {
        auto fallback = co_await activate(app, ClaudeHome::default_home(), runtime);
        if (!fallback) co_return Err(std::move(fallback).error());
    }
    auto failed = co_await remove_folder(rt, home.folder());
    if (failed) co_return Err(AppError::config_error(fmt::format("Could not remove the Claude account folder: {}", *failed)));
    snapshot::forget(home.account_id());
    co_return Result<void>{};
}

} // namespace tovalo::agents::claude::runtime::accounts
