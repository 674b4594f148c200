/*
 * Serves the project folder settings: the current folder, two folder lists and the active session
 * of a project. Folders are reduced to one identity form before they are stored, compared or
 * hashed, so that different spellings of a folder can meet in the same entry. The commands check
 * their arguments first, then fetch the repository and run the blocking access through
 * run_with_settings. Both lists share one reading and one storing coroutine, which differ only in
 * key, argument name and lock; only the history is also bounded in size.
 */
#include "commands/settings/project_settings.hpp"

#include "commands/settings/json_settings.hpp"
#include "commands/settings/settings_pool.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/settings_repository.hpp"
#include "db_utils/settings_repository/setting_write_locks.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/sql/sql.hpp"
#include "utils/content/hashing.hpp"
#include "utils/paths/operations.hpp"
#include "utils/text/unicode.hpp"

#include <nlohmann/json.hpp>

#include <set>

namespace tovalo::commands::settings {

namespace {

using db_utils::setting_write_locks::kProjectDirectoryHistoryKey;

std::string project_directory_identity_or_empty(std::string_view directory) {
    // Turns a missing identity into empty text, for callers that need a plain string to store or
    // hash.
    return utils::paths::normalize_project_directory_for_identity(directory).value_or(std::string());
}

Result<std::optional<std::string>> read_project_directory(const db_utils::SettingsRepository& settings) {
    const auto stored = TRY(settings.get_setting(kProjectDirectoryKey));
    if (!stored) return std::optional<std::string>();
    // Normalised again on reading, so a row in another spelling still comes back in the identity
    // form. A stored text without an identity reads as no folder, just like a missing row.
    return utils::paths::normalize_project_directory_for_identity(*stored);
}

Result<std::optional<std::string>> read_active_session_id(const db_utils::SettingsRepository& settings,
                                                          const std::string& project_hash) {
    // Two layers come back: the outer one tells whether the query worked, the inner one whether a
    // row matched. Only the first is an error.
    auto row = settings.pool()->query_optional(
        "SELECT active_session_id FROM project_workspace_state WHERE project_hash = $1", {project_hash});
    if (!row) return Err(platform::sql::database_error("Failed to fetch project active session", row.error()));
    if (!*row) return std::optional<std::string>();
    const auto id = TRY((*row)->optional_text("active_session_id"));
    if (!id) return std::optional<std::string>();
    // A missing row, a NULL column and a blank text all mean that there is no active session.
    // Stored " s1 " gives "s1", and three spaces give nothing.
    const auto trimmed = utils::text::trim(*id);
    if (trimmed.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(trimmed));
}

nlohmann::json optional_text_json(const std::optional<std::string>& text) {
    // Absence reaches the page as JSON null, which keeps it distinct from an empty string.
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

platform::async::Task<ipc::IpcAnswer> get_project_directory_command(ipc::CommandContext ctx) {
    auto settings = db_utils::registered_settings(*ctx.shell);
    if (!settings) co_return ipc::answer_serializable(std::move(settings).error());
    auto directory = co_await run_with_settings(std::move(*settings), read_project_directory);
    if (!directory) co_return ipc::answer_serializable(std::move(directory).error());
    co_return ipc::answer_json(optional_text_json(*directory));
}

platform::async::Task<ipc::IpcAnswer> set_project_directory_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    const auto given = CO_ARG_TRY(args.string("projectDirectory"));
    auto directory = project_directory_identity_or_empty(given);
    auto settings = db_utils::registered_settings(*ctx.shell);
    if (!settings) co_return ipc::answer_serializable(std::move(settings).error());
    // The folder is moved into the closure, because the job runs on its own and must not refer to
    // this coroutine's locals.
    auto stored = co_await run_with_settings(std::move(*settings), [directory = std::move(directory)](const auto& s) {
        return s.set_setting(kProjectDirectoryKey, directory);
    });
    if (!stored) co_return ipc::answer_serializable(std::move(stored).error());
    co_return ipc::answer_null();
}

// `key` is only a view, kept across the wait and copied into the closure, so its text must outlive
// the whole operation. The callers pass constants.
platform::async::Task<ipc::IpcAnswer> answer_directory_list(ipc::CommandContext ctx, std::string_view key) {
    auto settings = db_utils::registered_settings(*ctx.shell);
    if (!settings) co_return ipc::answer_serializable(std::move(settings).error());
    auto list = co_await run_with_settings(std::move(*settings), [key](const auto& s) {
        return get_json_string_list(s, key);
    });
    if (!list) co_return ipc::answer_serializable(std::move(list).error());
    // Cleaning happens on the way out only: duplicates and entries without an identity are missing
    // from the answer, but the stored row is not rewritten.
    co_return ipc::answer_json(nlohmann::json(normalize_project_directories(std::move(*list))));
}

// `lock`: the document's write lock, when the remote handlers change it too.
platform::async::Task<ipc::IpcAnswer> store_directory_list(ipc::CommandContext ctx, std::string_view argument,
                                                           std::string_view key,
                                                           platform::async::AsyncMutex* lock) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto given = CO_ARG_TRY(args.string_array(argument));
    auto list = normalize_project_directories(std::move(given));
    // Bounded after normalising, so that lengths are measured on the form that gets stored and
    // duplicates do not use up places in the history.
    if (key == kProjectDirectoryHistoryKey) list = bounded_project_directory_history(std::move(list));
    auto settings = db_utils::registered_settings(*ctx.shell);
    if (!settings) co_return ipc::answer_serializable(std::move(settings).error());
    // Declared outside the `if` so that the lock, once taken, is held until the coroutine ends and
    // thus covers the whole write. With a null `lock` the guard stays empty.
    platform::async::AsyncMutexGuard guard;
    // Taken only after the arguments and the repository are in order, so a rejected request never
    // waits for it.
    if (lock) guard = co_await lock->lock();
    auto stored = co_await run_with_settings(std::move(*settings), [key, list = std::move(list)](const auto& s) {
        return set_json_string_list(s, key, list);
    });
    if (!stored) co_return ipc::answer_serializable(std::move(stored).error());
    co_return ipc::answer_null();
}

platform::async::Task<ipc::IpcAnswer> get_project_directory_history_command(ipc::CommandContext ctx) {
    // A plain function that hands on the helper's task; the context is moved into the helper's own
    // coroutine frame.
    return answer_directory_list(std::move(ctx), kProjectDirectoryHistoryKey);
}

platform::async::Task<ipc::IpcAnswer> get_disconnected_project_directories_command(ipc::CommandContext ctx) {
    return answer_directory_list(std::move(ctx), kDisconnectedProjectDirectoriesKey);
}

platform::async::Task<ipc::IpcAnswer> set_project_directory_history_command(ipc::CommandContext ctx) {
    // The history passes a lock because it has other writers; the disconnected list below passes
    // none.
    return store_directory_list(std::move(ctx), "history", kProjectDirectoryHistoryKey,
                                &db_utils::setting_write_locks::project_directory_history_lock());
}

platform::async::Task<ipc::IpcAnswer> set_disconnected_project_directories_command(ipc::CommandContext ctx) {
    return store_directory_list(std::move(ctx), "directories", kDisconnectedProjectDirectoriesKey, nullptr);
}

platform::async::Task<ipc::IpcAnswer> get_active_session_id_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto given = CO_ARG_TRY(args.string("projectDirectory"));
    auto settings = db_utils::registered_settings(*ctx.shell);
    if (!settings) co_return ipc::answer_serializable(std::move(settings).error());
    auto id = co_await get_active_session_id(std::move(*settings), std::move(given));
    if (!id) co_return ipc::answer_serializable(std::move(id).error());
    co_return ipc::answer_json(optional_text_json(*id));
}

} // namespace

platform::async::Task<Result<std::optional<std::string>>> get_active_session_id(
    std::shared_ptr<db_utils::SettingsRepository> settings, std::string project_directory) {
    // The hash is computed here, before the job is queued, and the closure carries it by value.
    // Since it is taken from the identity form, two spellings with the same identity find the same
    // session row.
    return run_with_settings(std::move(settings),
                             [hash = utils::content::hash_string(project_directory_identity_or_empty(project_directory))](
                                 const auto& s) { return read_active_session_id(s, hash); });
}

std::vector<std::string> normalize_project_directories(std::vector<std::string> directories) {
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (auto& directory : directories) {
        auto identity = utils::paths::normalize_project_directory_for_identity(directory);
        // `insert` reports false for an identity already seen, so the first occurrence wins and
        // the order is kept: folders A, B, A become A, B. An entry without an identity is dropped
        // without an error.
        if (!identity || !seen.insert(*identity).second) continue;
        kept.push_back(std::move(*identity));
    }
    return kept;
}

std::vector<std::string> bounded_project_directory_history(std::vector<std::string> directories) {
    // Overlong entries go first, so they do not take places from valid ones when the list is cut.
    // `size()` counts bytes, not characters.
    std::erase_if(directories, [](const std::string& directory) { return directory.size() > kMaxProjectDirectoryBytes; });
    // Cuts from the end, so the entries at the front survive. The check matters: on a shorter
    // list, `resize` would add empty strings up to the limit.
    if (directories.size() > kMaxProjectDirectoryHistoryEntries) directories.resize(kMaxProjectDirectoryHistoryEntries);
    return directories;
}

void register_project_settings_commands(ipc::CommandRegistry& registry) {
    // The registered names include the suffix "_command"; callers must use them exactly so.
    MUST(registry.set("get_project_directory_command", ipc::SpawnedBody(get_project_directory_command)));
    MUST(registry.set("set_project_directory_command", ipc::SpawnedBody(set_project_directory_command)));
    MUST(registry.set("get_project_directory_history_command", ipc::SpawnedBody(get_project_directory_history_command)));
    MUST(registry.set("set_project_directory_history_command", ipc::SpawnedBody(set_project_directory_history_command)));
    MUST(registry.set("get_disconnected_project_directories_command",
                      ipc::SpawnedBody(get_disconnected_project_directories_command)));
    MUST(registry.set("set_disconnected_project_directories_command",
                      ipc::SpawnedBody(set_disconnected_project_directories_command)));
    MUST(registry.set("get_active_session_id_command", ipc::SpawnedBody(get_active_session_id_command)));
}

} // namespace tovalo::commands::settings
