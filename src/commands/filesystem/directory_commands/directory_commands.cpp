/*
 * Turns the interface's directory requests into answers: it unpacks the arguments, refuses text
 * holding a NUL byte, checks where a path may lie, hands the work to the filesystem and project
 * helpers and wraps what comes back. The home directory and the two listing commands report their
 * failures as plain strings, while directory creation returns a serialized AppError. The tree
 * command runs through list_project_directory_tree_entries, which also takes filters that the
 * command itself does not pass.
 */
#include "commands/filesystem/directory_commands/directory_commands.hpp"

#include "commands/filesystem/content/path_resolution.hpp"
#include "commands/filesystem/project/project_files/candidates.hpp"
#include "commands/filesystem/project/project_files/tree.hpp"
#include "platform/log/log.hpp"
#include "utils/filesystem/operations.hpp"
#include "platform/async/runtime.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::commands::filesystem::directory_commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "commands::filesystem::directory_commands";

// Gives the path that may be created, trying three cases in turn. With a project, the answer is
// whatever resolve_project_file_path makes of the path, and the other two cases are not tried.
// Without one, the path must pass as app-managed or be absolute and under an allowed temp root. A
// path that fits none of these gets the security error.
platform::async::Task<Result<fs::path>> directory_to_create(std::shared_ptr<platform::shell::AppHandle> app,
                                                            std::string path, std::optional<std::string> project) {
    CO_TRY(content::refuse_nul(path));
    if (project) {
        CO_TRY(content::refuse_nul(*project));
        co_return content::resolve_project_file_path(path, *project);
    }
    // The check serves as a yes or no here: on success the path goes back as it was received, and
    // on failure the check's error is dropped so that the temp roots still get their turn.
    auto managed = co_await content::ensure_app_managed_file_path(std::move(app), fs::path(path));
    if (managed) co_return fs::path(path);
    // Scratch folders of the system temp roots are allowed as well.
    if (fs::path(path).is_absolute() && utils::filesystem::is_path_under_allowed_temp_root(fs::path(path)))
        co_return fs::path(path);
    co_return Err(AppError::security_error(
        "Directory path must be inside a project directory, app-managed storage, or the system temp directory"));
}

} // namespace

ipc::IpcAnswer get_home_directory_command(ipc::CommandContext& ctx) {
    (void)ctx;
    LOG_INFO(kLogTarget, "Getting home directory");
    auto home = utils::filesystem::get_home_directory();
    if (!home) return ipc::answer_string_error(home.error().to_string());
    return ipc::answer_json(*home);
}

platform::async::Task<ipc::IpcAnswer> create_directory_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto path = CO_ARG_TRY(args.string("path"));
    auto project = CO_ARG_TRY(args.optional_string("projectDirectory"));
    LOG_INFO(kLogTarget, "Creating directory: {}", path);
    auto target = co_await directory_to_create(ctx.shell, path, project);
    if (!target) co_return ipc::answer_serializable(std::move(target).error());
    auto created = co_await utils::filesystem::create_directory(*target);
    if (!created)
        co_return ipc::answer_serializable(
            AppError::file_system_error(fmt::format("Failed to create directory: {}", created.error().to_string())));
    co_return ipc::answer_null();
}

platform::async::Task<std::expected<std::vector<project::project_files::ProjectFileTreeEntry>, std::string>>
list_project_directory_tree_entries(std::string project_directory, std::string directory_path,
                                    bool include_line_counts, project::project_files::LeftOutEntries left_out,
                                    std::optional<utils::git::ViewScope> scope) {
    // The read-path check sees the text exactly as received; what it resolves
    // is not used further.
    auto readable = co_await content::resolve_file_read_path(directory_path, project_directory);
    if (!readable) co_return std::unexpected(readable.error().to_string());
    auto rows = co_await project::project_files::list_project_directory_tree(
        std::move(project_directory), std::move(directory_path), include_line_counts, std::move(left_out),
        std::move(scope));
    co_return rows;
}

platform::async::Task<ipc::IpcAnswer> list_project_directory_tree_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto project_directory = CO_ARG_TRY(args.string("projectDirectory"));
    auto directory_path = CO_ARG_TRY(args.string("directoryPath"));
    // Joining the two texts lets one scan cover both, since a NUL in either is still there in the
    // joined text. The joined text is never used as a path.
    if (auto nul = content::refuse_nul(project_directory + directory_path); !nul)
        co_return ipc::answer_string_error(nul.error().detail());
    // The true asks for line counts. The two arguments not given take their defaults, an empty
    // left_out and no view scope.
    auto rows = co_await list_project_directory_tree_entries(std::move(project_directory), std::move(directory_path), true);
    if (!rows) co_return ipc::answer_string_error(rows.error());
    // to_json_text has already produced JSON, so it goes out raw; encoding it again would turn the
    // rows into one quoted string.
    co_return ipc::IpcAnswer::resolved_raw(project::project_files::to_json_text(*rows));
}

platform::async::Task<ipc::IpcAnswer> list_project_file_path_candidates_command(ipc::CommandContext ctx) {
    auto args = CO_ARG_TRY(ipc::CommandArgs::open(ctx));
    auto project_directory = CO_ARG_TRY(args.string("projectDirectory"));
    if (auto nul = content::refuse_nul(project_directory); !nul) co_return ipc::answer_string_error(nul.error().detail());
    auto candidates = co_await project::project_files::list_project_file_path_candidates(std::move(project_directory));
    if (!candidates) co_return ipc::answer_string_error(candidates.error());
    co_return ipc::IpcAnswer::resolved_raw(project::project_files::to_json_text(*candidates));
}

} // namespace tovalo::commands::filesystem::directory_commands
