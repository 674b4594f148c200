#include "agents/claude/runtime/accounts/accounts.hpp"

#include "agents/claude/runtime/accounts/folders.hpp"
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

constexpr std::string_view kDatabaseNotReady = "The desktop database is not ready.";

AppError invalid_id() { return AppError::validation_error("Invalid Claude account id."); }

Task<Result<std::optional<std::string>>> read_active_setting(Runtime& rt,
                                                             std::shared_ptr<db_utils::SettingsRepository> repo) {
    return platform::async::spawn_blocking(
        rt, [repo = std::move(repo)] { return repo->get_setting(kActiveAccountSettingKey); });
}

} // namespace

Task<Result<void>> ClaudeHome::prepare(Runtime* runtime) const {
    if (is_default()) co_return Result<void>{};
    auto shared = co_await folders::share_main_folder(folder_, runtime);
    co_return shared;
}

Result<std::string> parse_account_id(std::string_view text) {
    const auto uuid = utils::ids::parse_uuid(text);
    if (!uuid) return Err(invalid_id());
    std::string canonical = utils::ids::format_uuid(*uuid);
    if (canonical != text) return Err(invalid_id());
    return canonical;
}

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
        return !platform::text::is_valid_utf8(name) || !parse_account_id(name);
    });
    std::ranges::stable_sort(found, {}, &folders::AccountFolder::time);
    std::vector<ClaudeHome> homes{ClaudeHome::default_home()};
    for (auto& folder : found) {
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
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return Err(AppError::validation_error("That Claude account no longer exists."));
    }
    return ClaudeHome::added(folder, std::move(canonical));
}

Result<std::shared_ptr<db_utils::SettingsRepository>> settings(const platform::shell::AppHandle& app) {
    auto repo = app.try_state<db_utils::SettingsRepository>();
    if (!repo) return Err(AppError::database_error(std::string(kDatabaseNotReady)));
    return repo;
}

Task<Result<ClaudeHome>> active(std::shared_ptr<platform::shell::AppHandle> app, Runtime* runtime) {
    Runtime& rt = runtime ? *runtime : Runtime::global();
    auto repo = settings(*app);
    if (!repo) co_return Err(std::move(repo).error());
    auto stored = co_await read_active_setting(rt, std::move(*repo));
    if (!stored) co_return Err(std::move(stored).error());
    if (!*stored) co_return ClaudeHome::default_home();
    // A setting naming a removed or invalid account reads as the default
    // account; it stays as it is until the user changes it.
    auto home = find(*app, **stored);
    co_return home ? std::move(*home) : ClaudeHome::default_home();
}

} // namespace tovalo::agents::claude::runtime::accounts
