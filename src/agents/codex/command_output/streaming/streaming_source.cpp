/*
 * Reads a source file in fixed-size chunks, either comparing it with a stored artefact or copying
 * it into a new one, and cleans up copies that were never published. Size and modification time
 * are recorded when the source is opened, and ensure_unchanged later compares them with the
 * descriptor's current state. Comparing and copying share the source's single read position, so a
 * rewind is needed between the two. Artefacts, in contrast, are read and written at explicit
 * offsets.
 */
#include "agents/codex/command_output/streaming/streaming_source.hpp"

#include "agents/codex/command_output/storage/file_operations.hpp"
#include "platform/log/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

namespace tovalo::agents::codex::command_output::streaming::streaming_source {

namespace {

constexpr std::string_view kStreamingSourceLogTarget = "app::agents::codex::command_output::streaming";

std::string source_errno_text(int error) { return std::generic_category().message(error); }

AppError source_changed(const std::filesystem::path& path) {
    return AppError::conflict(fmt::format("Command output source '{}' changed during materialization", path.string()));
}

// Tests by subtraction, because the sum itself would wrap unnoticed. With total 5 below the
// maximum and read 10, 10 > 5 reports the overflow before anything is added.
Result<std::uint64_t> add_source_bytes(std::uint64_t total, std::size_t read) {
    if (read > std::numeric_limits<std::uint64_t>::max() - total) {
        return Err(AppError::storage_error("Command output source length overflowed"));
    }
    return total + read;
}

} // namespace

std::vector<char> comparison_buffer() { return std::vector<char>(kSnapshotChunkBytes, '\0'); }

// Size and time come from fstat on the open descriptor rather than from the path, so they describe
// the very file that will be read, even if the path is pointed elsewhere afterwards.
Result<SourceFile> SourceFile::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return Err(AppError::storage_error(
            fmt::format("Failed to open command output source '{}': {}", path.string(), source_errno_text(errno))));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return Err(AppError::storage_error(
            fmt::format("Failed to inspect command output source '{}': {}", path.string(), source_errno_text(error))));
    }
    return SourceFile(path, fd, st.st_mtim, static_cast<std::uint64_t>(st.st_size));
}

// Leaves -1 in the moved-from object, so that its destructor does not close the descriptor now
// owned here.
SourceFile::SourceFile(SourceFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), modified_(other.modified_), size_(other.size_) {}

SourceFile::~SourceFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Any difference in size, or in modification time down to the nanosecond, is a conflict. The read
// position is not affected, so this can be called at any point.
Result<void> SourceFile::ensure_unchanged() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        return Err(AppError::storage_error(
            fmt::format("Failed to inspect command output source '{}': {}", path_.string(), source_errno_text(errno))));
    }
    if (static_cast<std::uint64_t>(st.st_size) != size_) return Err(source_changed(path_));
    // Linux always reports the time; were it absent on one side only, that is a change.
    const std::optional<timespec> now = st.st_mtim;
    if (now.has_value() != modified_.has_value()) return Err(source_changed(path_));
    if (now && (now->tv_sec != modified_->tv_sec || now->tv_nsec != modified_->tv_nsec)) {
        return Err(source_changed(path_));
    }
    return {};
}

Result<void> SourceFile::rewind() {
    if (::lseek(fd_, 0, SEEK_SET) < 0) {
        return Err(AppError::storage_error(
            fmt::format("Failed to rewind command output source '{}': {}", path_.string(), source_errno_text(errno))));
    }
    return {};
}

// May return fewer bytes than the buffer holds; only 0 means the end of the file. A read
// interrupted by a signal is repeated, not reported.
Result<std::size_t> SourceFile::read_some(std::span<char> buffer) {
    for (;;) {
        const auto n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return Err(AppError::storage_error(
            fmt::format("Failed to read command output source: {}", source_errno_text(errno))));
    }
}

// A moved-from optional would still hold a value, so the path is reset explicitly. Otherwise the
// destructor of the old object could remove the file that this one now owns.
StagedArtifact::StagedArtifact(StagedArtifact&& other) noexcept
    : byte_length(other.byte_length),
      ops_(std::move(other.ops_)),
      relative_path_(std::move(other.relative_path_)),
      absolute_path_(std::exchange(other.absolute_path_, std::nullopt)) {}

StagedArtifact::~StagedArtifact() {
    // Taken out first, so that the removal runs once.
    auto path = std::exchange(absolute_path_, std::nullopt);
    if (!path || !ops_) return;
    // A file that is already gone is the wanted state and is not logged. Other errors are only
    // logged, since a destructor cannot return them.
    if (auto ec = ops_->remove(*path); ec && ec != std::errc::no_such_file_or_directory) {
        LOG_WARN(kStreamingSourceLogTarget, "Failed to remove abandoned command output stage '{}': {}", path->string(),
                 ec.message());
    }
}

// Both files are compared from the same point only if the source stands at its start and total is
// 0 on entry. Bytes beyond expected_length are counted but not compared, so callers must check
// total too: with 10 expected, a source of 6 bytes gives false, and one of 15 with a matching
// start gives true with total 15.
Result<bool> compare_source_to_artifact(SourceFile& source, storage::FileOperations& ops, int artifact_fd,
                                        std::uint64_t expected_length, std::uint64_t& total) {
    auto source_buffer = comparison_buffer();
    auto artifact_buffer = comparison_buffer();
    for (;;) {
        const auto read = TRY(source.read_some(source_buffer));
        if (read == 0) return total >= expected_length;
        if (total < expected_length) {
            const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(read, expected_length - total));
            if (auto ec = ops.read_exact_at(artifact_fd, total, std::span<char>(artifact_buffer.data(), chunk))) {
                return Err(AppError::storage_error(fmt::format("Failed to compare command output: {}", ec.message())));
            }
            if (std::memcmp(source_buffer.data(), artifact_buffer.data(), chunk) != 0) return false;
        }
        total = TRY(add_source_bytes(total, read));
    }
}

// Returns the number of bytes actually copied, not the size noted at opening; the caller stores it
// as the artefact's length. An empty source yields 0 and writes nothing.
Result<std::uint64_t> copy_source(SourceFile& source, storage::FileOperations& ops, int fd) {
    auto buffer = comparison_buffer();
    std::uint64_t copied = 0;
    for (;;) {
        const auto read = TRY(source.read_some(buffer));
        if (read == 0) return copied;
        if (auto ec = ops.write_at(fd, copied, std::string_view(buffer.data(), read))) {
            return Err(AppError::storage_error(fmt::format("Failed to stage command output: {}", ec.message())));
        }
        copied = TRY(add_source_bytes(copied, read));
    }
}

} // namespace tovalo::agents::codex::command_output::streaming::streaming_source
