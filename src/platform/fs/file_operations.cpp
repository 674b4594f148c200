/*
 * Does file work through blocking system calls and std::filesystem and hands failures back as
 * values, with an errno carried in the generic category. The class holds no state of its own, so
 * one shared instance serves the whole process, and file_operations_of lets an instance registered
 * with the application take its place. Callers get raw descriptors and must close them. Nothing
 * here orders the steps of a durable store: the caller writes, syncs the file, renames it and then
 * syncs the directory.
 */
#include "platform/fs/file_operations.hpp"

#include "platform/shell/app_handle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tovalo::platform::fs {

namespace {

// Must run straight after the failed call, because any call in between may overwrite errno.
std::error_code file_operations_last_error() { return {errno, std::generic_category()}; }

} // namespace

FileOperations::~FileOperations() = default;

std::expected<int, std::error_code> FileOperations::open(const std::filesystem::path& path, int flags, mode_t mode) {
    int fd;
    // A signal can interrupt an open that blocks, such as one on a FIFO, so EINTR means trying
    // again.
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(file_operations_last_error());
    return fd;
}

void FileOperations::close(int fd) { ::close(fd); }

// Empty `bytes` succeed without a system call. After an error, part of the bytes may already be in
// the file.
std::error_code FileOperations::write_at(int fd, std::uint64_t offset, std::string_view bytes) {
    while (!bytes.empty()) {
        // pwrite may take fewer bytes than asked: if 4 of 10 bytes at offset 100 go out, the next
        // round writes the other 6 at 104. On Linux a descriptor opened with O_APPEND ignores the
        // offset and writes at the end.
        const auto n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return file_operations_last_error();
        }
        // Without progress the loop would never end, so a write of nothing counts as an I/O error.
        if (n == 0) return std::make_error_code(std::errc::io_error);
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::error_code FileOperations::flush(int) { return {}; }

std::error_code FileOperations::data_sync(int fd) {
    if (::fdatasync(fd) != 0) return file_operations_last_error();
    return {};
}

std::error_code FileOperations::full_sync(int fd) {
    if (::fsync(fd) != 0) return file_operations_last_error();
    return {};
}

std::error_code FileOperations::directory_sync(const std::filesystem::path& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return file_operations_last_error();
    std::error_code result;
    // The error is stored before the close below, which could change errno.
    if (::fsync(fd) != 0) result = file_operations_last_error();
    ::close(fd);
    return result;
}

// A length beyond the current end extends the file with zero bytes.
std::error_code FileOperations::truncate(int fd, std::uint64_t length) {
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return file_operations_last_error();
    return {};
}

std::expected<std::optional<std::uint64_t>, std::error_code> FileOperations::length(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Only ENOENT means absent, which includes a link whose target is gone, since stat follows
        // links. A path that runs through a regular file (ENOTDIR) stays an error.
        if (errno == ENOENT) return std::optional<std::uint64_t>{};
        return std::unexpected(file_operations_last_error());
    }
    return std::optional(static_cast<std::uint64_t>(st.st_size));
}

std::expected<std::uint64_t, std::error_code> FileOperations::fd_length(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(file_operations_last_error());
    return static_cast<std::uint64_t>(st.st_size);
}

std::error_code FileOperations::read_exact_at(int fd, std::uint64_t offset, std::span<char> buffer) {
    while (!buffer.empty()) {
        const auto n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return file_operations_last_error();
        }
        // pread returns 0 at the end of the file. For 8 bytes from a 5-byte file, the first round
        // fills 5 and the second ends here, leaving those 5 in the caller's buffer.
        if (n == 0) return std::make_error_code(std::errc::io_error);
        buffer = buffer.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::error_code FileOperations::remove(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return file_operations_last_error();
    return {};
}

std::error_code FileOperations::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return file_operations_last_error();
    return {};
}

std::error_code FileOperations::rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    const int err = errno;
    // These three mean that the kernel or filesystem lacks the flag. Anything else, EEXIST
    // included, is a real answer and goes back to the caller.
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return {err, std::generic_category()};
    // Until the unlink below, both names refer to the same file.
    if (::link(from.c_str(), to.c_str()) != 0) return file_operations_last_error();
    ::unlink(from.c_str());
    return {};
}

std::error_code FileOperations::copy_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    return ec;
}

std::error_code FileOperations::remove_all(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return ec;
}

std::shared_ptr<FileOperations> system_file_operations() {
    // Never destroyed: work still running on a runtime thread at exit (a command
    // output store made while the program ends) may still ask for it.
    static const auto* const ops = new std::shared_ptr<FileOperations>(std::make_shared<FileOperations>());
    // The copy adds to a reference that is never released, so callers dropping theirs cannot
    // destroy the object.
    return *ops;
}

std::shared_ptr<FileOperations> file_operations_of(const shell::AppHandle& app) {
    if (auto registered = app.try_state<FileOperations>()) return registered;
    return system_file_operations();
}

} // namespace tovalo::platform::fs
