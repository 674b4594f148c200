// Every file step of the command output store, on catalog paths resolved
// against the local data folder. Blocking: the store runs them on the
// blocking pool, under the command's artefact lock, which they never take.
//
// Artefacts are created 0600 and appended in place at the committed length
// (never through a temporary file and a rename); a creation or removal is
// followed by a flush of the folder that holds the name.
#pragma once

#include "db_utils/command_output_repository/records.hpp"
#include "error/app_error.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tovalo::platform::fs {
class FileOperations;
}

namespace tovalo::agents::codex::command_output::storage {

using platform::fs::FileOperations;

namespace errors {
// STORAGE_ERROR "Failed to {verb} command output artifact '{path}': {error}".
AppError artifact_error(std::string_view verb, const std::filesystem::path& path, const std::error_code& error);
} // namespace errors

namespace digest {
// The SHA-256 of `bytes`, 32 raw bytes.
std::vector<std::uint8_t> bytes_digest(std::string_view bytes);
} // namespace digest

class ArtifactFiles {
public:
    ArtifactFiles(std::filesystem::path local_data_dir, std::shared_ptr<FileOperations> ops);

    const std::filesystem::path& local_data_dir() const { return local_data_dir_; }
    FileOperations& operations() const { return *ops_; }
    const std::shared_ptr<FileOperations>& operations_handle() const { return ops_; }

    // INVALID_PATH "Command output catalog contains an invalid relative path"
    // for anything but "codex-command-outputs/<name>.output".
    Result<std::filesystem::path> resolve_relative_path(std::string_view relative_path) const;
    // The output folder, created 0700 (its parent must exist) and the parent
    // flushed when it was missing.
    Result<std::filesystem::path> ensure_output_directory() const;
    // A new empty file at the name, flushed with its folder; an existing file is an error.
    Result<void> create_durable_empty_artifact(std::string_view relative_path) const;
    // Nothing when the file does not exist.
    Result<std::optional<std::uint64_t>> artifact_length(std::string_view relative_path) const;
    Result<void> truncate_artifact(std::string_view relative_path, std::uint64_t length) const;
    Result<void> sync_artifact_data(std::string_view relative_path) const;
    // The journalled bytes at the journal row's offset, flushed to disk;
    // refuses a file whose length is not that offset.
    Result<void> write_pending_append(const db_utils::command_output_repository::CommandOutputRecord& record,
                                      const db_utils::command_output_repository::PendingCommandOutputAppend& pending,
                                      std::string_view bytes) const;
    // Never fails: an invalid path is ignored, other failures are warnings.
    void remove_artifact_best_effort(std::string_view relative_path) const;
    // Exactly `length` bytes from `offset`; a length of 0 touches nothing.
    Result<std::string> read_exact_range(std::string_view relative_path, std::uint64_t offset,
                                         std::uint64_t length) const;
    // SHA-256 of a byte range (32 raw bytes), read in 256 KiB chunks.
    Result<std::vector<std::uint8_t>> artifact_range_digest(const std::filesystem::path& path, std::uint64_t offset,
                                                            std::uint64_t length) const;

private:
    std::filesystem::path local_data_dir_;
    std::shared_ptr<FileOperations> ops_;
};

} // namespace tovalo::agents::codex::command_output::storage
