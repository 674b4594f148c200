// The pieces of a snapshot replacement: the opened source file, which must not
// change while it is read, the new artefact under construction, which removes
// itself unless published, and the chunked comparison and copy between them.
// Blocking; the store runs them on the blocking pool under the command's
// artefact lock.
#pragma once

#include "error/app_error.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <time.h>

namespace tovalo::platform::fs {
class FileOperations;
}
namespace tovalo::agents::codex::command_output::storage {
using platform::fs::FileOperations;
}

namespace tovalo::agents::codex::command_output::streaming::streaming_source {

inline constexpr std::size_t kSnapshotChunkBytes = 262144;

// One zero-filled buffer of exactly kSnapshotChunkBytes.
std::vector<char> comparison_buffer();

class SourceFile {
public:
    // STORAGE_ERROR "Failed to open command output source '{}': {}" or
    // "Failed to inspect command output source '{}': {}".
    static Result<SourceFile> open(const std::filesystem::path& path);

    SourceFile(SourceFile&& other) noexcept;
    SourceFile& operator=(SourceFile&&) = delete;
    ~SourceFile();

    // Size and modification time as at the open; CONFLICT "Command output
    // source '{}' changed during materialization" otherwise.
    Result<void> ensure_unchanged() const;
    // STORAGE_ERROR "Failed to rewind command output source '{}': {}".
    Result<void> rewind();
    // One read from the current position into `buffer`; 0 at the end.
    // STORAGE_ERROR "Failed to read command output source: {}".
    Result<std::size_t> read_some(std::span<char> buffer);

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t size() const { return size_; }

private:
    SourceFile(std::filesystem::path path, int fd, std::optional<timespec> modified, std::uint64_t size)
        : path_(std::move(path)), fd_(fd), modified_(modified), size_(size) {}

    std::filesystem::path path_;
    int fd_ = -1;
    std::optional<timespec> modified_;
    std::uint64_t size_ = 0;
};

// A new artefact file in the output folder. While it owns its file (until
// `publish`), dropping it removes the file.
class StagedArtifact {
public:
    StagedArtifact(std::shared_ptr<storage::FileOperations> ops, std::string relative_path,
                   std::filesystem::path absolute_path)
        : ops_(std::move(ops)), relative_path_(std::move(relative_path)), absolute_path_(std::move(absolute_path)) {}
    StagedArtifact(StagedArtifact&& other) noexcept;
    StagedArtifact& operator=(StagedArtifact&&) = delete;
    ~StagedArtifact();

    const std::string& relative_path() const { return relative_path_; }
    const std::optional<std::filesystem::path>& absolute_path() const { return absolute_path_; }
    std::uint64_t byte_length = 0;

    // The catalog names the file now: it survives the drop.
    void publish() { absolute_path_.reset(); }

private:
    std::shared_ptr<storage::FileOperations> ops_;
    std::string relative_path_;
    std::optional<std::filesystem::path> absolute_path_;
};

// Reads the source to its end, comparing the first `expected_length` bytes
// with the artefact open at `artifact_fd`; `total` counts the source bytes
// read. Identical when nothing differed and at least `expected_length` bytes
// were read.
Result<bool> compare_source_to_artifact(SourceFile& source, storage::FileOperations& ops, int artifact_fd,
                                        std::uint64_t expected_length, std::uint64_t& total);

// Copies the rest of the source into the file open at `fd` from offset 0; the bytes copied.
Result<std::uint64_t> copy_source(SourceFile& source, storage::FileOperations& ops, int fd);

} // namespace tovalo::agents::codex::command_output::streaming::streaming_source
