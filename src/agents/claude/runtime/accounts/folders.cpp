/*
 * Gives an added account its own private directory and fills it with symbolic links to the entries
 * of the main folder, except for the names that must stay separate. create_account_folder makes
 * the directory, and share_folder can then run before every start: it links what is still missing
 * and leaves existing entries alone. File calls made by the sharing coroutines run one by one on
 * the blocking pool, so another process or task can change the folders between two steps; the link
 * step allows for that.
 */
#include "agents/claude/runtime/accounts/folders.hpp"

#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "utils/filesystem/operations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovalo::agents::claude::runtime::accounts::folders {

namespace fs = std::filesystem;
using platform::async::Runtime;
using platform::async::Task;

namespace {

constexpr std::string_view kTarget = "app::agents::claude::runtime::accounts::folders";
constexpr mode_t kPrivateFolderMode = 0700;

AppError io_error(const std::error_code& ec) { return AppError::io_error(ec.message()); }
AppError errno_io_error(int err) { return AppError::io_error(std::system_category().message(err)); }

// Not every filesystem records a creation time, so stx_mask is checked to see which fields were
// really filled in. When statx fails the result is zero seconds, which sorts before folders with a
// real, later time.
FolderTime folder_time(const fs::path& path) {
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &info) != 0) return {};
    if (info.stx_mask & STATX_BTIME) return {info.stx_btime.tv_sec, info.stx_btime.tv_nsec};
    if (info.stx_mask & STATX_MTIME) return {info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec};
    return {};
}

// mkdir with the private mode; an existing directory is fine when `existing_ok`.
Result<void> make_private_dir(const fs::path& path, bool existing_ok) {
    if (::mkdir(path.c_str(), kPrivateFolderMode) == 0) return {};
    // errno is saved at once, because the is_directory call below can overwrite it before the
    // error is built.
    const int err = errno;
    if (err == EEXIST && existing_ok) {
        std::error_code ec;
        // A directory that was already there keeps its own mode; only those made by mkdir above
        // get the private one.
        if (fs::is_directory(path, ec)) return {};
    }
    return Err(errno_io_error(err));
}

// Compares whole names: ".claude.json.lock" stays separate because it is listed itself, while a
// name such as ".claude.json.old" would be shared.
bool is_unshared(std::string_view name) {
    return std::ranges::find(kUnsharedNames, name) != std::end(kUnsharedNames);
}

// The listing of the main folder: the names read before a failure to read the
// next entry, and that failure.
struct Listing {
    std::vector<fs::path> names;
    std::optional<AppError> failure;
};

Result<Listing> list_names(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return Err(io_error(ec));
    Listing listing;
    // A failed increment turns the iterator into the end iterator, so the loop stops and the check
    // after it picks up the error. The names read so far are kept, and share_folder links them
    // before it reports the failure.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        listing.names.push_back(it->path().filename());
    }
    if (ec) listing.failure = io_error(ec);
    return listing;
}

Task<Result<Listing>> list_on_pool(Runtime& rt, fs::path folder) {
    return platform::async::spawn_blocking(rt, [folder = std::move(folder)] { return list_names(folder); });
}

Task<Result<void>> create_projects_on_pool(Runtime& rt, fs::path projects) {
    return platform::async::spawn_blocking(rt, [projects = std::move(projects)]() -> Result<void> {
        std::error_code ec;
        fs::create_directories(projects, ec);
        if (ec) return Err(io_error(ec));
        return {};
    });
}

// True when anything (even a dangling link) is at `path`.
Task<bool> exists_on_pool(Runtime& rt, fs::path path) {
    return platform::async::spawn_blocking(rt, [path = std::move(path)] {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0;
    });
}

Task<Result<void>> link_on_pool(Runtime& rt, fs::path source, fs::path target) {
    return platform::async::spawn_blocking(rt, [source = std::move(source), target = std::move(target)]() -> Result<void> {
        if (::symlink(source.c_str(), target.c_str()) == 0) return {};
        const int err = errno;
        // Another preparation of the same account made it first.
        if (err == EEXIST) return {};
        return Err(errno_io_error(err));
    });
}

} // namespace

Result<fs::path> main_folder() {
    // The value is used as it stands and may be relative; share_folder deals with that. An empty
    // variable counts as unset.
    if (const char* configured = std::getenv("CLAUDE_CONFIG_DIR"); configured && *configured) {
        return fs::path(configured);
    }
    auto home = utils::filesystem::get_home_directory();
    if (!home) return Err(AppError::config_error("Could not find the home folder."));
    return fs::path(*home) / ".claude";
}

Result<std::vector<AccountFolder>> account_folders(const fs::path& root) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    // A root that does not exist yet means that no account has been added, which is not an error.
    if (ec == std::errc::no_such_file_or_directory) return std::vector<AccountFolder>{};
    if (ec) return Err(io_error(ec));
    std::vector<AccountFolder> folders;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return Err(io_error(ec));
        const fs::file_status status = it->symlink_status(ec);
        if (ec) return Err(io_error(ec));
        // symlink_status looks at the entry itself, so a link to a directory is skipped as well.
        if (status.type() != fs::file_type::directory) continue;
        folders.push_back({it->path(), folder_time(it->path())});
    }
    if (ec) return Err(io_error(ec));
    return folders;
}

Result<fs::path> create_account_folder(const fs::path& root, std::string_view name) {
    // Every missing parent up to the root is made private too: "claude" and
    // "claude/accounts" exist only for the accounts' folders.
    std::vector<fs::path> missing;
    // Walks up from the root and collects what is missing, deepest first. For /d/claude/accounts
    // with only /d present, the list is /d/claude/accounts, /d/claude, and the loop below goes
    // through it backwards so that each parent exists before its child. The last check ends the
    // walk at "/", whose parent is itself.
    for (fs::path dir = root; !dir.empty(); dir = dir.parent_path()) {
        std::error_code ec;
        if (fs::exists(dir, ec)) break;
        missing.push_back(dir);
        if (dir == dir.parent_path()) break;
    }
    // Existing directories are accepted here because another creation may have made the same
    // parent since the walk.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) TRY(make_private_dir(*it, true));
    const fs::path folder = root / name;
    // An existing account folder is an error, so a new account cannot take over the contents of
    // another.
    TRY(make_private_dir(folder, false));
    return folder;
}

Task<Result<void>> share_main_folder(fs::path account_folder, Runtime* runtime) {
    auto main = main_folder();
    if (!main) co_return Err(std::move(main).error());
    auto shared = co_await share_folder(std::move(*main), std::move(account_folder), runtime);
    co_return shared;
}

Task<Result<void>> share_folder(fs::path main, fs::path account_folder, Runtime* runtime) {
    Runtime& rt = Runtime::or_global(runtime);
    // Must come before the listing. In a new main folder "projects" would otherwise be absent from
    // the names and get no link, and the account would keep its sessions apart.
    auto projects = co_await create_projects_on_pool(rt, main / "projects");
    if (!projects) co_return Err(std::move(projects).error());

    // A relative main folder would give links relative to the account folder,
    // which never resolve: they are written from the main folder made absolute
    // against our working directory.
    std::error_code ec;
    const fs::path absolute_main = fs::absolute(main, ec);
    // For a main folder "cfg" and the working directory /home/u, the links point to
    // /home/u/cfg/<name>. If no absolute path can be formed, the path is used as given.
    const fs::path link_base = ec ? main : absolute_main;

    auto listing = co_await list_on_pool(rt, main);
    if (!listing) co_return Err(std::move(listing).error());
    for (const fs::path& name : listing->names) {
        const std::string& text = name.native();
        if (is_unshared(text)) continue;
        const fs::path target = account_folder / name;
        const bool taken = co_await exists_on_pool(rt, target);
        // Whatever the account already has under this name wins, be it a link from an earlier run
        // or a file of its own. This is why repeated preparation adds only new entries.
        if (taken) continue;
        auto linked = co_await create_link(link_base / name, target, &rt);
        if (linked) continue;
        const std::string reason = linked.error().detail();
        // Without the shared sessions the account is not usable as intended, so this failure ends
        // the preparation. For other names the loss is logged and the loop goes on.
        if (text == "projects") {
            co_return Err(AppError::config_error(
                fmt::format("Could not share Claude sessions with an added account: {}", reason)));
        }
        LOG_WARN(kTarget, "Claude account {} does not share {}: {}", account_folder.string(),
                 platform::text::from_utf8_lossy(text), reason);
    }
    // Reported only now, after the entries that could be read have been linked.
    if (listing->failure) co_return Err(std::move(*listing->failure));
    co_return Result<void>{};
}

Task<Result<void>> create_link(fs::path source, fs::path target, Runtime* runtime) {
    Runtime& rt = Runtime::or_global(runtime);
    auto linked = co_await link_on_pool(rt, std::move(source), std::move(target));
    co_return linked;
}

} // namespace tovalo::agents::claude::runtime::accounts::folders
