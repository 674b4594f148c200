// The system calls of the command output store, behind one thin interface so
// that a test can make any single step fail (a full disk at the data flush, a
// lost directory flush) without a real crash. Every call is blocking; errors
// are the system's error codes, which the store words itself.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

namespace tovalo::agents::codex::command_output::storage {

enum class FileStep : std::uint8_t { Open, Write, Flush, DataSync, DirectorySync, Truncate, Length, Read };

class FileOperations {
public:
    virtual ~FileOperations();

    // open(2) with O_CLOEXEC added; the descriptor.
    virtual std::expected<int, std::error_code> open(const std::filesystem::path& path, int flags, mode_t mode);
    virtual void close(int fd);
    // All of `bytes` at `offset`.
    virtual std::error_code write_at(int fd, std::uint64_t offset, std::string_view bytes);
    // Hands buffered bytes to the system: descriptors have no buffer of ours,
    // so there is nothing to do beyond what a test form may refuse.
    virtual std::error_code flush(int fd);
    // fdatasync(2): the file's data on disk.
    virtual std::error_code data_sync(int fd);
    // fsync(2): data and metadata.
    virtual std::error_code full_sync(int fd);
    // Opens the directory and flushes it (fsync), so that a creation or
    // removal in it survives a crash.
    virtual std::error_code directory_sync(const std::filesystem::path& directory);
    virtual std::error_code truncate(int fd, std::uint64_t length);
    // The file's length; nothing when the file does not exist.
    virtual std::expected<std::optional<std::uint64_t>, std::error_code> length(const std::filesystem::path& path);
    // The length of an open file.
    virtual std::expected<std::uint64_t, std::error_code> fd_length(int fd);
    // Fills `buffer` from `offset`; a file that ends first is EIO's "short read".
    virtual std::error_code read_exact_at(int fd, std::uint64_t offset, std::span<char> buffer);
    virtual std::error_code remove(const std::filesystem::path& path);
};

// The process-wide real operations.
std::shared_ptr<FileOperations> system_file_operations();

// An open descriptor, closed through its operations when dropped.
class OpenFile {
public:
    OpenFile(std::shared_ptr<FileOperations> ops, int fd) : ops_(std::move(ops)), fd_(fd) {}
    OpenFile(OpenFile&& other) noexcept : ops_(std::move(other.ops_)), fd_(std::exchange(other.fd_, -1)) {}
    OpenFile& operator=(OpenFile&&) = delete;
    ~OpenFile() {
        if (fd_ >= 0) ops_->close(fd_);
    }
    int fd() const { return fd_; }

private:
    std::shared_ptr<FileOperations> ops_;
    int fd_ = -1;
};

} // namespace tovalo::agents::codex::command_output::storage
