/*
 * Turns catalog paths into files below one local data folder and creates, measures, cuts, extends,
 * reads, hashes and removes them through a FileOperations handle shared with the caller. Each
 * method that opens a file puts the descriptor in its own OpenFile, so nothing carries over
 * between calls except the folder and that handle. An artefact has to be created first:
 * truncating, syncing, appending and reading open without O_CREAT and report a missing file as an
 * error. Changes to contents are synced before success is returned, which lets the caller record
 * them in its database afterwards. Removal alone reports its failures in the log instead of
 * returning them.
 */
#include "agents/codex/command_output/storage/file_io.hpp"

#include "agents/codex/command_output/storage/file_operations.hpp"
#include "agents/codex/command_output/storage/paths.hpp"
#include "platform/fs/private_dir.hpp"
#include "platform/log/log.hpp"
#include "utils/content/hashing.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace tovalo::agents::codex::command_output::storage {

using db_utils::command_output_repository::CommandOutputRecord;
using db_utils::command_output_repository::PendingCommandOutputAppend;

namespace {

constexpr std::string_view kFileIoLogTarget = "app::agents::codex::command_output::storage::file_io";
// Bounds the memory one digest needs, whatever the length of the range; the resulting hash does
// not depend on it.
constexpr std::size_t kDigestChunkBytes = 262144;

} // namespace

namespace errors {

AppError artifact_error(std::string_view verb, const std::filesystem::path& path, const std::error_code& error) {
    return AppError::storage_error(
        fmt::format("Failed to {} command output artifact '{}': {}", verb, path.string(), error.message()));
}

} // namespace errors

namespace digest {

std::vector<std::uint8_t> bytes_digest(std::string_view bytes) {
    const auto raw = utils::content::sha256_digest(bytes);
    return std::vector<std::uint8_t>(raw.begin(), raw.end());
}

} // namespace digest

ArtifactFiles::ArtifactFiles(std::filesystem::path local_data_dir, std::shared_ptr<FileOperations> ops)
    : local_data_dir_(std::move(local_data_dir)), ops_(std::move(ops)) {}

// The check has to come before the join: with std::filesystem an absolute right-hand side would
// replace local_data_dir_ altogether, and ".." parts would climb out of it.
Result<std::filesystem::path> ArtifactFiles::resolve_relative_path(std::string_view relative_path) const {
    if (!paths::is_valid_relative_path(relative_path)) {
        return Err(AppError::invalid_path("Command output catalog contains an invalid relative path"));
    }
    return local_data_dir_ / std::filesystem::path(relative_path);
}

Result<std::filesystem::path> ArtifactFiles::ensure_output_directory() const {
    auto directory = local_data_dir_ / paths::kCommandOutputDirectory;
    struct stat st {};
    // Probed before the creation below, since afterwards the folder exists either way and a new
    // one could not be told from an old one. lstat does not follow a symbolic link, so a dangling
    // link counts as existing.
    const bool existed = ::lstat(directory.c_str(), &st) == 0;
    if (auto made = platform::fs::ensure_private_directory(directory); !made) {
        // The helper's detail repeats the folder before its reason.
        std::string reason = made.error().detail();
        // Keeps the path from appearing twice in the message: a detail of
        // "/data/codex-command-outputs: Permission denied" is cut to "Permission denied". A detail
        // without that prefix is used unchanged.
        if (const auto prefix = directory.string() + ": "; reason.starts_with(prefix)) reason.erase(0, prefix.size());
        return Err(AppError::storage_error(
            fmt::format("Failed to create command output directory '{}': {}", directory.string(), reason)));
    }
    if (!existed) {
        // The new folder's name is an entry in its parent, so it is the parent that must be
        // synced; without this a crash could lose the folder along with the files put in it.
        if (auto ec = ops_->directory_sync(local_data_dir_)) {
            return Err(AppError::storage_error(fmt::format("Failed to persist command output directory '{}': {}",
                                                           local_data_dir_.string(), ec.message())));
        }
    }
    return directory;
}

// The path is checked before the folder is made, so an invalid name leaves no trace on disk.
// O_EXCL turns an existing file into an error rather than letting two records share one artefact.
Result<void> ArtifactFiles::create_durable_empty_artifact(std::string_view relative_path) const {
    const auto path = TRY(resolve_relative_path(relative_path));
    const auto directory = TRY(ensure_output_directory());
    // Raw output of commands may hold secrets: nobody else reads it.
    auto fd = ops_->open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) return Err(errors::artifact_error("open", path, fd.error()));
    {
        // The inner block ends the life of the OpenFile before the folder is synced. The file goes
        // first, so the name is made durable only once the file behind it is.
        OpenFile file(ops_, *fd);
        if (auto ec = ops_->full_sync(file.fd())) return Err(errors::artifact_error("persist", path, ec));
    }
    if (auto ec = ops_->directory_sync(directory)) {
        return Err(AppError::storage_error(
            fmt::format("Failed to persist command output directory '{}': {}", directory.string(), ec.message())));
    }
    return {};
}

Result<std::optional<std::uint64_t>> ArtifactFiles::artifact_length(std::string_view relative_path) const {
    const auto path = TRY(resolve_relative_path(relative_path));
    auto length = ops_->length(path);
    if (!length) return Err(errors::artifact_error("inspect", path, length.error()));
    return *length;
}

// The sync before returning matters because a caller may go on to treat the new length as settled.
// Without O_CREAT the mode argument of 0 has no effect.
Result<void> ArtifactFiles::truncate_artifact(std::string_view relative_path, std::uint64_t length) const {
    const auto path = TRY(resolve_relative_path(relative_path));
    auto fd = ops_->open(path, O_WRONLY, 0);
    if (!fd) return Err(errors::artifact_error("open", path, fd.error()));
    OpenFile file(ops_, *fd);
    if (auto ec = ops_->truncate(file.fd(), length)) return Err(errors::artifact_error("write", path, ec));
    if (auto ec = ops_->data_sync(file.fd())) return Err(errors::artifact_error("persist", path, ec));
    return {};
}

Result<void> ArtifactFiles::sync_artifact_data(std::string_view relative_path) const {
    const auto path = TRY(resolve_relative_path(relative_path));
    auto fd = ops_->open(path, O_RDWR, 0);
    if (!fd) return Err(errors::artifact_error("open", path, fd.error()));
    OpenFile file(ops_, *fd);
    if (auto ec = ops_->data_sync(file.fd())) return Err(errors::artifact_error("persist", path, ec));
    return {};
}

// Works only for a file that ends exactly at the journalled offset. With expected_offset 4096, a
// length of 4096 is extended from there, while 4000 would leave a gap and 5000 would overwrite
// bytes the journal does not know about, so both are refused with nothing written.
Result<void> ArtifactFiles::write_pending_append(const CommandOutputRecord& record,
                                                 const PendingCommandOutputAppend& pending,
                                                 std::string_view bytes) const {
    const auto path = TRY(resolve_relative_path(record.relative_path));
    auto fd = ops_->open(path, O_RDWR, 0);
    if (!fd) return Err(errors::artifact_error("open", path, fd.error()));
    OpenFile file(ops_, *fd);
    // Measured through the open descriptor rather than the path, so the check and the write
    // concern the same file even if the name changes in between.
    auto length = ops_->fd_length(file.fd());
    if (!length) return Err(errors::artifact_error("inspect", path, length.error()));
    if (*length != pending.expected_offset) {
        return Err(AppError::storage_error(
            fmt::format("Command output artifact '{}' changed before append: expected {} bytes, found {}", path.string(),
                        pending.expected_offset, *length)));
    }
    if (auto ec = ops_->write_at(file.fd(), pending.expected_offset, bytes)) {
        return Err(errors::artifact_error("write", path, ec));
    }
    if (auto ec = ops_->flush(file.fd())) return Err(errors::artifact_error("write", path, ec));
    // Must succeed before the caller commits the journal row; otherwise the catalog could claim
    // bytes that a crash then loses.
    if (auto ec = ops_->data_sync(file.fd())) return Err(errors::artifact_error("persist", path, ec));
    return {};
}

void ArtifactFiles::remove_artifact_best_effort(std::string_view relative_path) const {
    auto path = resolve_relative_path(relative_path);
    if (!path) return;
    if (auto ec = ops_->remove(*path)) {
        // A file that is already gone is the wanted outcome, so it is not logged, and removing the
        // same path twice is harmless.
        if (ec != std::errc::no_such_file_or_directory) {
            LOG_WARN(kFileIoLogTarget, "Failed to remove obsolete command output artifact '{}': {}", path->string(),
                     ec.message());
        }
        return;
    }
    // Reached only after a real removal. Until the folder is synced, a crash may bring the name
    // back.
    if (auto ec = ops_->directory_sync(path->parent_path())) {
        LOG_WARN(kFileIoLogTarget, "Failed to persist removal of command output artifact '{}': {}", path->string(),
                 ec.message());
    }
}

Result<std::string> ArtifactFiles::read_exact_range(std::string_view relative_path, std::uint64_t offset,
                                                    std::uint64_t length) const {
    // Returns before the path is resolved or opened, so an empty range succeeds even when the file
    // is missing or the path is invalid.
    if (length == 0) return std::string();
    const auto path = TRY(resolve_relative_path(relative_path));
    auto fd = ops_->open(path, O_RDONLY, 0);
    if (!fd) return Err(errors::artifact_error("open", path, fd.error()));
    OpenFile file(ops_, *fd);
    // The whole range is held in memory, so the caller must bound the length; read_range_owned
    // caps it through the limit on max_bytes.
    std::string buffer(static_cast<std::size_t>(length), '\0');
    if (auto ec = ops_->read_exact_at(file.fd(), offset, buffer)) return Err(errors::artifact_error("read", path, ec));
    return buffer;
}

// Takes a path that is already resolved, unlike the methods given a relative path, and does not
// check it. A length of 0 opens nothing and yields the SHA-256 of empty input.
Result<std::vector<std::uint8_t>> ArtifactFiles::artifact_range_digest(const std::filesystem::path& path,
                                                                       std::uint64_t offset,
                                                                       std::uint64_t length) const {
    utils::content::Sha256Stream stream;
    if (length > 0) {
        auto fd = ops_->open(path, O_RDONLY, 0);
        if (!fd) return Err(errors::artifact_error("open", path, fd.error()));
        OpenFile file(ops_, *fd);
        std::vector<char> buffer(kDigestChunkBytes, '\0');
        std::uint64_t position = offset;
        std::uint64_t remaining = length;
        while (remaining > 0) {
            // A range of 600000 bytes is read as 262144, 262144 and 75712. The last chunk is cut
            // to what remains because read_exact_at is asked for the full size of the span.
            const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kDigestChunkBytes));
            std::span<char> part(buffer.data(), chunk);
            if (auto ec = ops_->read_exact_at(file.fd(), position, part)) {
                return Err(errors::artifact_error("read", path, ec));
            }
            stream.update(std::string_view(part.data(), part.size()));
            position += chunk;
            remaining -= chunk;
        }
    }
    // The stream answers in hexadecimal; the journal holds raw bytes.
    const auto hex = stream.finish_hex();
    std::vector<std::uint8_t> raw;
    raw.reserve(hex.size() / 2);
    // Each pair of digits becomes one byte, "0f" giving 15, so 64 digits give 32 bytes in the same
    // form as bytes_digest and the two can be compared directly.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        raw.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return raw;
}

} // namespace tovalo::agents::codex::command_output::storage
