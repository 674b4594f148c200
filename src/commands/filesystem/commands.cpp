#include "commands/filesystem/commands.hpp"

#include "commands/filesystem/binary_commands/binary_commands.hpp"
#include "commands/filesystem/directory_commands/directory_commands.hpp"
#include "commands/filesystem/file_commands/file_commands.hpp"
#include "commands/filesystem/git_command_bodies.hpp"
#include "commands/filesystem/path_commands/path_commands.hpp"
#include "commands/filesystem/runtime/file_watcher/file_watcher.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/runtime.hpp"

namespace tovalo::commands::filesystem {

void register_filesystem_commands(ipc::CommandRegistry& registry) {
    MUST(registry.set("path_is_absolute_command", ipc::DirectBody(path_commands::path_is_absolute_command)));
    MUST(registry.set("path_join_command", ipc::DirectBody(path_commands::path_join_command)));
    MUST(registry.set("path_dirname_command", ipc::DirectBody(path_commands::path_dirname_command)));
    MUST(registry.set("normalize_path_command", ipc::DirectBody(path_commands::normalize_path_command)));
    MUST(registry.set("validate_directory_command", ipc::DirectBody(path_commands::validate_directory_command)));
    MUST(registry.set("sanitize_filename_command", ipc::DirectBody(path_commands::sanitize_filename_command)));
    MUST(registry.set("get_temp_dir_command", ipc::SpawnedBody(path_commands::get_temp_dir_command)));
    MUST(registry.set("get_home_directory_command", ipc::DirectBody(directory_commands::get_home_directory_command)));
    MUST(registry.set("create_directory_command", ipc::SpawnedBody(directory_commands::create_directory_command)));
    MUST(registry.set("list_project_directory_tree_command",
                      ipc::SpawnedBody(directory_commands::list_project_directory_tree_command)));
    MUST(registry.set("list_project_file_path_candidates_command",
                      ipc::SpawnedBody(directory_commands::list_project_file_path_candidates_command)));
    MUST(registry.set("read_file_content_command", ipc::SpawnedBody(file_commands::read_file_content_command)));
    MUST(registry.set("delete_file_command", ipc::SpawnedBody(file_commands::delete_file_command)));
    MUST(registry.set("create_unique_filepath_command", ipc::SpawnedBody(file_commands::create_unique_filepath_command)));
    MUST(registry.set("open_file_externally_command", ipc::SpawnedBody(file_commands::open_file_externally_command)));
    MUST(registry.set("load_file_preview_command", ipc::SpawnedBody(file_commands::load_file_preview_command)));
    MUST(registry.set("write_binary_file_command", ipc::SpawnedBody(binary_commands::write_binary_file_command)));
    MUST(registry.set("write_binary_file_raw_command", ipc::SpawnedBody(binary_commands::write_binary_file_raw_command)));
    MUST(registry.set("append_binary_file_raw_command", ipc::SpawnedBody(binary_commands::append_binary_file_raw_command)));
    register_git_commands(registry);
    runtime::file_watcher::register_file_watcher_commands(registry);
}

} // namespace tovalo::commands::filesystem
