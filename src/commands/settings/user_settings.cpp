/*
 * Stores and answers the user's own settings: external folders per project, personal vocabulary,
 * the onboarding flag, the session sidebar order and the appearance document. Most commands follow
 * one path: open the arguments, check them, fetch the registered repository, run the blocking
 * database work through run_with_settings and turn the result into an answer. External folders
 * have their own table row, keyed by a project hash; the rest goes through the repository's
 * settings calls. The onboarding flag also lives in AppState, which serves while no repository is
 * registered. Writes of the sidebar order hold a lock shared with the remote session handlers.
 */
#include "commands/settings/user_settings.hpp"

#include "commands/settings/json_settings.hpp"
#include "commands/settings/settings_pool.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/settings_repository.hpp"
#include "db_utils/settings_repository/setting_write_locks.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/json/json.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/sql/sql.hpp"
#include "platform/text/utf8.hpp"
#include "runtime/app_state.hpp"
#include "runtime/user_records.hpp"
#include "utils/content/hashing.hpp"
#include "utils/paths/operations.hpp"
#include "utils/text/characters.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <system_error>

namespace tovalo::commands::settings {

namespace {

using db_utils::setting_write_locks::kSessionSidebarOrderKey;

// The project of an external-folders command: its identity form and hash.
struct ExternalFoldersProject {
    std::string directory;
    // The hash of the identity form above, and the key of the project's row; the two must be made
    // together.
    std::string hash;
};

// A directory without an identity form is refused here, before any database work. Both
// external-folders commands come through this function, so different spellings with the same
// identity form reach the same row.
Result<ExternalFoldersProject> external_folders_project(std::string_view project_directory) {
    auto identity = utils::paths::normalize_project_directory_for_identity(project_directory);
    if (!identity) return Err(AppError::validation_error("projectDirectory is required"));
    // Must come before the return below, which moves the identity text away.
    auto hash = utils::content::hash_string(*identity);
    return ExternalFoldersProject{std::move(*identity), std::move(hash)};
}

// A system clock set before 1970 would give a negative count; it is stored as 0 instead.
std::int64_t user_settings_epoch_millis() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// Blocking: it resolves each folder in the file system and then writes, so it must run on the
// blocking pool. The given list replaces the stored one as a whole, and an empty list is stored as
// an empty list.
Result<void> save_external_folders(const db_utils::SettingsRepository& settings,
                                   const ExternalFoldersProject& project, const std::vector<std::string>& folders) {
    // Checked before the write: one bad folder fails the whole call, and the list stored earlier
    // stays.
    const auto canonical = TRY(normalize_external_folders(project.directory, folders));
    const std::string text = json_string_list_text(canonical);
    const std::int64_t now = user_settings_epoch_millis();
    // The first save inserts the row with both times equal. A later save for the same hash leaves
    // created_at out of the update, so it keeps the time of the insert while updated_at moves on.
    // Other columns of an existing row are not touched either.
    auto written = settings.pool()->execute(
        "INSERT INTO project_workspace_state (project_hash, project_directory, external_folders_json, created_at, "
        "updated_at) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (project_hash) DO UPDATE SET "
        "project_directory = excluded.project_directory, external_folders_json = excluded.external_folders_json, "
        "updated_at = excluded.updated_at",
        {project.hash, project.directory, text, now, now});
    if (!written) return Err(platform::sql::database_error("Failed to save external folders", written.error()));
    return {};
}

// Answers the list as it was saved, without asking the file system again, so a folder deleted
// since then is still in it.
Result<std::vector<std::string>> load_external_folders(const db_utils::SettingsRepository& settings,
                                                       const ExternalFoldersProject& project) {
    auto row = settings.pool()->query_optional(
        "SELECT external_folders_json FROM project_workspace_state WHERE project_hash = $1", {project.hash});
    if (!row) return Err(platform::sql::database_error("Failed to fetch external folders", row.error()));
    // A project without a row and a row whose column is NULL both mean that no folders were
    // chosen, which is an empty list and not an error. Text that is present but unreadable is a
    // database error, so damage is not mistaken for an empty choice.
    if (!*row) return std::vector<std::string>{};
    const auto text = TRY((*row)->optional_text("external_folders_json"));
    if (!text) return std::vector<std::string>{};
    auto folders = read_json_string_list(*text);
    if (!folders) {
        return Err(AppError::database_error(
            fmt::format("Invalid project external folders state: {}", folders.error().detail())));
    }
    return std::move(*folders);
}

// An object whose every value is an array of strings; else the JSON error.
Result<void> check_session_sidebar_order(std::string_view text) {
    const auto document = TRY(platform::json::parse(text));
    // The top level must be an object: {"p1": ["s1", "s2"]} passes, while [] fails here and {"p1":
    // [1]} fails in the loop. An empty object passes, since the loop has nothing to check. Neither
    // the project keys nor the session ids are compared with real ones.
    if (!document.is_object()) return Err(platform::json::invalid_type(document, "a map"));
    for (const auto& [project, sessions] : document.items()) {
        TRY(platform::json::read_array(sessions, platform::json::read_string));
    }
    return {};
}

// The stored document goes out as one JSON string, not as parsed JSON: the stored text {"a":1}
// reaches the page as a string it must parse itself. A missing row becomes null, so it differs
// from a stored empty text.
nlohmann::json optional_setting_json(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

platform::async::Task<ipc::IpcAnswer> set_external_folders_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    const auto directory = CO_ARG_TRY(args.string("projectDirectory"));
    auto folders = CO_ARG_TRY(args.string_array("folders"));
    auto project = external_folders_project(directory);
    if (!project) co_return ipc::answer_serializable(std::move(project).error());
    auto settings = db_utils::registered_settings(*ctx.shell);
    if (!settings) co_return ipc::answer_serializable(std::move(settings).error());
    // The file system checks and the write share one pool job, and the closure owns the project
    // and the folders it works on.
    auto saved = co_await run_with_settings(
        std::move(*settings), [project = std::move(*project), folders = std::move(folders)](const auto& s) {
            return save_external_folders(s, project, folders);
        });
    if (!saved) co_return ipc::answer_serializable(std::move(saved).error());
    co_return ipc::answer_null();
}

platform::async::Task<ipc::IpcAnswer> get_external_folders_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    const auto directory = CO_ARG_TRY(args.string("projectDirectory"));
    auto project = external_folders_project(directory);
    if (!project) co_return ipc::answer_serializable(std::move(project).error());
    auto settings = db_utils::registered_settings(*ctx.shell);
    if (!settings) co_return ipc::answer_serializable(std::move(settings).error());
    auto folders = co_await run_with_settings(std::move(*settings), [project = std::move(*project)](const auto& s) {
        return load_external_folders(s, project);
    });
    if (!folders) co_return ipc::answer_serializable(std::move(folders).error());
    co_return ipc::answer_json(nlohmann::json(*folders));
}

platform::async::Task<ipc::IpcAnswer> update_personal_vocabulary_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto content = CO_ARG_TRY(args.string("content"));
    auto directory = CO_ARG_TRY(args.optional_string("projectDirectory"));
    // A text of exactly the limit is accepted. The check comes before the repository is fetched,
    // so a text that is too long changes nothing.
    if (utils::text::char_count(content) > kPersonalVocabularyMaxChars) {
        co_return ipc::answer_serializable(
            AppError::validation_error("Personal vocabulary must be 100000 characters or less"));
    }
    auto settings = db_utils::registered_settings(*ctx.shell);
    if (!settings) co_return ipc::answer_serializable(std::move(settings).error());
    // Not the repository's byte-limited update: the limit here is in characters.
    auto updated = co_await run_with_settings(
        std::move(*settings), [content = std::move(content), directory = std::move(directory)](const auto& s)
                                  -> Result<runtime::PersonalVocabulary> {
            // A failed write returns here, before the read. After a good write the record is read
            // back through the repository, so the page gets the same shape as from the get
            // command. The optional directory must be the same in both calls, because it selects
            // which vocabulary is written and read.
            TRY(s.set_setting(db_utils::personal_vocabulary_setting_key(directory), content));
            return s.get_project_personal_vocabulary(directory);
        });
    if (!updated) co_return ipc::answer_serializable(std::move(updated).error());
    co_return ipc::answer_json(runtime::to_json_value(*updated));
}

platform::async::Task<ipc::IpcAnswer> get_personal_vocabulary_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto directory = CO_ARG_TRY(args.optional_string("projectDirectory"));
    auto settings = db_utils::registered_settings(*ctx.shell);
    if (!settings) co_return ipc::answer_serializable(std::move(settings).error());
    auto vocabulary = co_await run_with_settings(std::move(*settings), [directory = std::move(directory)](const auto& s) {
        return s.get_project_personal_vocabulary(directory);
    });
    if (!vocabulary) co_return ipc::answer_serializable(std::move(vocabulary).error());
    co_return ipc::answer_json(runtime::to_json_value(*vocabulary));
}

// Shared by the set and reset commands so that both write the same two texts. The is command
// counts only the exact text "true" as completed, so a change of spelling here must be made there
// too.
platform::async::Task<Result<void>> store_onboarding_completed(std::shared_ptr<db_utils::SettingsRepository> settings,
                                                               bool completed) {
    return run_with_settings(std::move(settings), [completed](const auto& s) {
        return s.set_setting(kOnboardingCompletedKey, completed ? "true" : "false");
    });
}

platform::async::Task<ipc::IpcAnswer> set_onboarding_completed_command(ipc::CommandContext ctx) {
    // Memory is changed first, so the flag is known even when there is no repository yet. If the
    // write further down fails, the page gets the error while the flag in memory stays true.
    if (auto state = ctx.shell->try_state<runtime::AppState>()) state->set_onboarding_completed(true);
    // Before start-up registered the repository nothing is stored: start-up
    // copies the flag into the table later.
    auto settings = ctx.shell->try_state<db_utils::SettingsRepository>();
    if (!settings) co_return ipc::answer_null();
    auto stored = co_await store_onboarding_completed(std::move(settings), true);
    if (!stored) co_return ipc::answer_serializable(std::move(stored).error());
    co_return ipc::answer_null();
}

platform::async::Task<ipc::IpcAnswer> reset_onboarding_completed_command(ipc::CommandContext ctx) {
    if (auto state = ctx.shell->try_state<runtime::AppState>()) state->set_onboarding_completed(false);
    // Unlike the set command, a reset needs the repository: without it the command answers the
    // error, though the flag in memory is already false.
    auto settings = db_utils::registered_settings(*ctx.shell);
    if (!settings) co_return ipc::answer_serializable(std::move(settings).error());
    auto stored = co_await store_onboarding_completed(std::move(*settings), false);
    if (!stored) co_return ipc::answer_serializable(std::move(stored).error());
    co_return ipc::answer_null();
}

// Once the repository is registered the table alone decides, and the AppState flag is not
// consulted even when the row is missing.
platform::async::Task<ipc::IpcAnswer> is_onboarding_completed_command(ipc::CommandContext ctx) {
    auto settings = ctx.shell->try_state<db_utils::SettingsRepository>();
    if (!settings) {
        auto state = ctx.shell->try_state<runtime::AppState>();
        // A missing AppState and a flag that was never set both count as not completed.
        const bool completed = state && state->get_onboarding_completed().value_or(false);
        co_return ipc::answer_json(nlohmann::json(completed));
    }
    auto stored = co_await run_with_settings(std::move(settings),
                                             [](const auto& s) { return s.get_setting(kOnboardingCompletedKey); });
    if (!stored) co_return ipc::answer_serializable(std::move(stored).error());
    // The read gives an optional text, so a missing row compares unequal and answers false, as
    // does any text other than "true".
    co_return ipc::answer_json(nlohmann::json(*stored == std::optional<std::string>("true")));
}

// The common body of the two document getters. The key is held as a view across the wait for the
// pool, so callers must pass text that outlives the task, as the key constants below do.
platform::async::Task<ipc::IpcAnswer> answer_stored_document(ipc::CommandContext ctx, std::string_view key) {
    auto settings = db_utils::registered_settings(*ctx.shell);
    if (!settings) co_return ipc::answer_serializable(std::move(settings).error());
    auto stored = co_await run_with_settings(std::move(*settings), [key](const auto& s) { return s.get_setting(key); });
    if (!stored) co_return ipc::answer_serializable(std::move(stored).error());
    co_return ipc::answer_json(optional_setting_json(*stored));
}

// Not a coroutine itself: it hands back the shared body's task, which owns the moved context. The
// appearance getter works the same way.
platform::async::Task<ipc::IpcAnswer> get_session_sidebar_order_command(ipc::CommandContext ctx) {
    return answer_stored_document(std::move(ctx), kSessionSidebarOrderKey);
}

platform::async::Task<ipc::IpcAnswer> get_appearance_settings_json_command(ipc::CommandContext ctx) {
    return answer_stored_document(std::move(ctx), kAppearanceSettingsKey);
}

platform::async::Task<ipc::IpcAnswer> set_session_sidebar_order_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto order = CO_ARG_TRY(args.string("orderJson"));
    // Checked before the repository and the lock are taken, so a malformed document neither waits
    // for other writers nor replaces the stored order.
    if (auto checked = check_session_sidebar_order(order); !checked) {
        co_return ipc::answer_serializable(std::move(checked).error());
    }
    auto settings = db_utils::registered_settings(*ctx.shell);
    if (!settings) co_return ipc::answer_serializable(std::move(settings).error());
    // The remote session handlers change the same document under this lock.
    auto guard = co_await db_utils::setting_write_locks::session_sidebar_order_lock().lock();
    // The text as received, not a re-serialised form.
    auto stored = co_await run_with_settings(std::move(*settings), [order = std::move(order)](const auto& s) {
        // The lock guard belongs to the command's frame and not to this closure, so it is held
        // until the pool job has finished and the answer is made.
        return s.set_setting(kSessionSidebarOrderKey, order);
    });
    if (!stored) co_return ipc::answer_serializable(std::move(stored).error());
    co_return ipc::answer_null();
}

// The whole document is replaced by the text given; nothing is merged with the stored one. No
// parse happens on the way in, and the getter returns the same text.
platform::async::Task<ipc::IpcAnswer> set_appearance_settings_json_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto value = CO_ARG_TRY(args.string("value"));
    auto settings = db_utils::registered_settings(*ctx.shell);
    if (!settings) co_return ipc::answer_serializable(std::move(settings).error());
    auto stored = co_await run_with_settings(std::move(*settings), [value = std::move(value)](const auto& s) {
        return s.set_setting(kAppearanceSettingsKey, value);
    });
    if (!stored) co_return ipc::answer_serializable(std::move(stored).error());
    co_return ipc::answer_null();
}

} // namespace

namespace {

// The system's canonical path; a text with a NUL byte is refused, since the
// system would resolve only the part before it, another path.
Result<std::filesystem::path> canonical_external_folder_path(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        return Err(AppError::from_io(std::make_error_code(std::errc::invalid_argument)));
    }
    // With the error code form a missing path or a denied lookup comes back as a value instead of
    // an exception. The path must exist, because canonical resolves symbolic links and dots
    // against the real file system.
    std::error_code ec;
    auto canonical = std::filesystem::canonical(std::filesystem::path(text), ec);
    if (ec) return Err(AppError::from_io(ec));
    return canonical;
}

} // namespace

// Answers the canonical folders in the order given, each once, or the first error met; a partial
// list is never returned. With /p as the project and no links involved, the folders /a, /b/../a
// and /b give /a and /b, provided all of them exist.
Result<std::vector<std::string>> normalize_external_folders(std::string_view project_directory,
                                                            const std::vector<std::string>& folders) {
    // Resolved before the loop, so a project directory that does not exist fails the call even
    // when the folder list is empty.
    const auto project = TRY(canonical_external_folder_path(project_directory));
    std::vector<std::string> canonical_folders;
    std::set<std::string> seen;
    for (const auto& folder : folders) {
        const auto canonical = TRY(canonical_external_folder_path(folder));
        std::error_code ec;
        // A failed lookup makes is_directory answer false, so it ends in the same error as a plain
        // file. The message carries the text the user gave, not the resolved path.
        if (!std::filesystem::is_directory(canonical, ec)) {
            return Err(AppError::config_error(fmt::format("External folder is not a directory: {}", folder)));
        }
        // Both sides are canonical, so a link that leads to the project is caught as well. Only
        // equality is tested: a folder inside the project passes.
        if (canonical == project) return Err(AppError::config_error("External folder cannot be the project directory"));
        // A text with replaced bytes would name a path that does not exist.
        if (!platform::text::is_valid_utf8(canonical.native())) {
            return Err(AppError::config_error(fmt::format("External folder path is not valid UTF-8: {}", folder)));
        }
        // The set only detects repeats; the vector keeps the user's order, which the sorted set
        // would lose.
        if (seen.insert(canonical.native()).second) canonical_folders.push_back(canonical.native());
    }
    return canonical_folders;
}

// The names are the contract with the page: renaming one here breaks callers that still use the
// old text. A new command body in this file can be called only after it is added here.
void register_user_settings_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("set_external_folders_command", ipc::SpawnedBody(set_external_folders_command)));
    MUST(registry.set("get_external_folders_command", ipc::SpawnedBody(get_external_folders_command)));
    MUST(registry.set("update_personal_vocabulary_command", ipc::SpawnedBody(update_personal_vocabulary_command)));
    MUST(registry.set("get_personal_vocabulary_command", ipc::SpawnedBody(get_personal_vocabulary_command)));
    MUST(registry.set("set_onboarding_completed_command", ipc::SpawnedBody(set_onboarding_completed_command)));
    MUST(registry.set("reset_onboarding_completed_command", ipc::SpawnedBody(reset_onboarding_completed_command)));
    MUST(registry.set("is_onboarding_completed_command", ipc::SpawnedBody(is_onboarding_completed_command)));
    MUST(registry.set("get_session_sidebar_order_command", ipc::SpawnedBody(get_session_sidebar_order_command)));
    MUST(registry.set("set_session_sidebar_order_command", ipc::SpawnedBody(set_session_sidebar_order_command)));
    MUST(registry.set("get_appearance_settings_json_command", ipc::SpawnedBody(get_appearance_settings_json_command)));
    MUST(registry.set("set_appearance_settings_json_command", ipc::SpawnedBody(set_appearance_settings_json_command)));
}

} // namespace tovalo::commands::settings
