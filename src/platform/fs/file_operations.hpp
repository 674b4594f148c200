// The system calls of the stores that must survive a crash (command output,
// remote attachment uploads, stored attachments), behind one thin interface so
// that a test can make any single step fail (a full disk at the data flush, a
// lost directory flush) or stop there as a crash would, and can see what was
// flushed. Every call is blocking; errors are the system's error codes, which
// each store words itself.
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

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::platform::fs {

enum class FileStep : std::uint8_t {
    Open, Write, Flush, DataSync, DirectorySync, Truncate, Length, Read, Rename, Remove, Copy
};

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
    // rename(2): replaces a file of the target's name.
    virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to);
    // Moves `from` to `to` only when nothing is at `to` (EEXIST otherwise).
    // Filesystems without RENAME_NOREPLACE get a hard link, which refuses an
    // existing name the same way.
    virtual std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
    // Copies a regular file's bytes to a new file at `to`, replacing one there;
    // nothing is flushed.
    virtual std::error_code copy_file(const std::filesystem::path& from, const std::filesystem::path& to);
    // Removes a folder with everything in it; a missing folder is no error.
    virtual std::error_code remove_all(const std::filesystem::path& path);
};

// The process-wide real operations.
std::shared_ptr<FileOperations> system_file_operations();

// The operations registered as the application's shared state (a test's), else
// the real ones.
std::shared_ptr<FileOperations> file_operations_of(const shell::AppHandle& app);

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

} // namespace tovalo::platform::fs
