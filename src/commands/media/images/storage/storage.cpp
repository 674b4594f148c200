/*
 * Stores pasted bytes and finished uploads as files in a session's folder and answers the stored
 * path. The two coroutines at the end move their arguments into a blocking job, which makes the
 * folder, derives the name and does the disk work. Pasted bytes get a fresh name and are written
 * straight to it. An upload has a fixed name, so it goes through a flushed temporary copy and a
 * rename that refuses to replace, and a name already taken leads to a comparison instead. Saves go
 * through the application's file operations, while sizes and digests are read with plain POSIX
 * calls.
 */
#include "commands/media/images/storage/storage.hpp"

#include "commands/media/images/naming.hpp"
#include "commands/media/images/pasted_files.hpp"
#include "platform/async/runtime.hpp"
#include "platform/fs/file_operations.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/content/hashing.hpp"
#include "utils/ids/uuid.hpp"
#include "utils/sessions/identifiers.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace tovalo::commands::media::images::storage {

namespace {

namespace fs = std::filesystem;
using platform::async::Task;

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Closes a descriptor on every path out of a function.
class StorageFd {
public:
    // Takes over the descriptor. A negative value, as a failed open gives, is accepted and never
    // closed.
    explicit StorageFd(int fd) : fd_(fd) {}
    ~StorageFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same number twice, and by then it could belong to another file.
    // Deleting the copies also leaves the class without moves.
    StorageFd(const StorageFd&) = delete;
    StorageFd& operator=(const StorageFd&) = delete;
    int get() const { return fd_; }
    // Closes now; the error of close (a delayed write failure) is returned.
    int close_now() {
        const int fd = std::exchange(fd_, -1);
        return fd >= 0 && ::close(fd) != 0 ? errno : 0;
    }

private:
    int fd_;
};

Result<fs::path> create_folder(const platform::shell::AppHandle& app, std::string_view session_id) {
    auto folder = TRY(pasted_files_folder(app, session_id));
    std::error_code ec;
    // A folder that already exists is no error here, so each save can call this without checking
    // first.
    fs::create_directories(folder, ec);
    if (ec)
        return Err(AppError::file_system_error(
            fmt::format("Failed to create attachments directory {}: {}", quoted_path(folder), ec.message())));
    return folder;
}

// Writes and flushes the file, then its folder: the path handed out names a
// file that a power loss right after the answer cannot empty or lose.
Result<void> write_new_file(platform::fs::FileOperations& ops, const fs::path& path,
                            const std::vector<std::uint8_t>& bytes) {
    const auto failed = [&](std::error_code ec) {
        return Err(AppError::file_system_error(
            fmt::format("Failed to write attachment {}: {}", quoted_path(path), ec.message())));
    };
    auto fd = ops.open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!fd) return failed(fd.error());
    platform::fs::OpenFile file(platform::fs::system_file_operations(), *fd);
    // A view over the caller's bytes, not a copy, so the vector has to outlive the write.
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto ec = ops.write_at(file.fd(), 0, view)) return failed(ec);
    if (auto ec = ops.data_sync(file.fd())) return failed(ec);
    // Flushing the data does not cover the new name, which is an entry in the folder, so the
    // folder is flushed as a second step.
    if (auto ec = ops.directory_sync(path.parent_path())) return failed(ec);
    return {};
}

Result<std::string> save_bytes_blocking(const platform::shell::AppHandle& app, const std::string& session_id,
                                        const std::optional<std::string>& file_name,
                                        const std::optional<std::string>& mime_type,
                                        const std::vector<std::uint8_t>& bytes) {
    // The folder comes first and stays when the type is refused.
    const auto folder = TRY(create_folder(app, session_id));
    // The file name wins over the MIME type here, while the prefix of the stored name looks at the
    // MIME type alone: "clip.MOV" with "video/mp4" gives "tovalo-video-...mov".
    const auto extension = TRY(derive_extension(file_name, mime_type));
    const auto path = folder / build_attachment_filename(extension, mime_type);
    TRY(write_new_file(*platform::fs::file_operations_of(app), path, bytes));
    return path_as_string(path);
}

// Whether the path names something (links followed); errors other than "not
// there" are errors.
Result<bool> exists_following_links(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    // ENOTDIR means that a parent in the path is not a folder, so nothing can be there. A link
    // whose target is gone gives ENOENT and counts as absent too, although its name is taken.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return Err(AppError::file_system_error(
        fmt::format("Failed to inspect attachment {}: {}", quoted_path(path), errno_text(errno))));
}

// `what` only words the error, so that a failed comparison tells which of the two files could not
// be inspected. For a link the size is the target's.
Result<std::uint64_t> size_of(const fs::path& path, std::string_view what) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return Err(AppError::file_system_error(
            fmt::format("Failed to inspect {} {}: {}", what, quoted_path(path), errno_text(errno))));
    return static_cast<std::uint64_t>(st.st_size);
}

// A temporary name of this finish's own beside the destination, so that two
// finishes of one upload never write the same file.
fs::path private_temp_path(const fs::path& destination) {
    // Eight random bytes become 16 hexadecimal digits, as in
    // "tovalo-upload-u1.png.0123456789abcdef.tmp". Staying in the destination's folder matters as
    // well: a rename cannot cross file systems.
    const auto random = utils::ids::random_bytes(8);
    const auto hex = utils::content::to_lower_hex(
        std::span(reinterpret_cast<const std::uint8_t*>(random.data()), random.size()));
    return destination.parent_path() / fmt::format("{}.{}.tmp", destination.filename().native(), hex);
}

// The stored file's data, then the folder entry that names it, on disk: the
// path is answered (and recorded as a finished upload) only once both are.
Result<void> make_durable(platform::fs::FileOperations& ops, const fs::path& file, const fs::path& shown) {
    const auto failed = [&](std::error_code ec) {
        return Err(AppError::file_system_error(
            fmt::format("Failed to commit attachment {}: {}", quoted_path(shown), ec.message())));
    };
    // Read access is enough for a flush, and opening without O_CREAT or O_TRUNC leaves the stored
    // bytes as they are.
    auto fd = ops.open(file, O_RDONLY, 0);
    if (!fd) return failed(fd.error());
    platform::fs::OpenFile open(platform::fs::system_file_operations(), *fd);
    if (auto ec = ops.data_sync(open.fd())) return failed(ec);
    return {};
}

Result<void> sync_folder(platform::fs::FileOperations& ops, const fs::path& destination) {
    if (auto ec = ops.directory_sync(destination.parent_path()))
        return Err(AppError::file_system_error(
            fmt::format("Failed to commit attachment {}: {}", quoted_path(destination), ec.message())));
    return {};
}

// An existing destination counts once it matches and is on disk: it may be
// the rename of a finish that stopped before flushing it.
Result<std::string> reuse_existing(platform::fs::FileOperations& ops, const fs::path& source,
                                   const fs::path& destination) {
    // The comparison comes first, so a destination with other content is refused before anything
    // is flushed. After that the order is the same as for a new file: data, then folder.
    TRY(ensure_files_match(source, destination));
    TRY(make_durable(ops, destination, destination));
    TRY(sync_folder(ops, destination));
    return path_as_string(destination);
}

Result<std::string> save_upload_blocking(const platform::shell::AppHandle& app, const std::string& session_id,
                                         const std::string& upload_id, const std::optional<std::string>& file_name,
                                         const std::optional<std::string>& mime_type, const fs::path& source) {
    // A source that is missing or cannot be inspected fails here as well, with the "Failed to
    // inspect attachment" error and before the folder is made.
    if (TRY(size_of(source, "attachment")) == 0)
        return Err(AppError::validation_error("Attachment data was empty"));
    const auto folder = TRY(create_folder(app, session_id));
    const auto extension = TRY(derive_extension(file_name, mime_type));
    // No time or random part goes in, so upload "u1" with "a.PNG" gives "tovalo-upload-u1.png" on
    // each finish. The extension belongs to the name: finishing the same upload with another
    // extension leads to another file.
    const auto destination = folder / build_upload_filename(upload_id, extension);
    const auto ops = platform::fs::file_operations_of(app);

    // A shortcut that spares a repeated finish the copy. It does not reserve the name, since
    // another finish can still take it before the rename below, and that rename is what decides.
    if (TRY(exists_following_links(destination))) return reuse_existing(*ops, source, destination);

    const auto temp = private_temp_path(destination);
    // The result is dropped on purpose: the callers already have an outcome to report, and the
    // temporary file may not exist at all.
    const auto remove_temp = [&] { (void)ops->remove(temp); };
    // A copy that fails halfway can leave part of the file behind, hence the removal before the
    // error is returned.
    if (auto ec = ops->copy_file(source, temp)) {
        remove_temp();
        return Err(AppError::file_system_error(fmt::format("Failed to copy attachment from {} to {}: {}",
                                                           quoted_path(source), quoted_path(temp), ec.message())));
    }
    // The copy's bytes reach the disk before its name does.
    if (auto durable = make_durable(*ops, temp, destination); !durable) {
        remove_temp();
        return Err(std::move(durable).error());
    }
    // An error code that tests false means success, so `!committed` is the branch where the rename
    // worked.
    const auto committed = ops->rename_no_replace(temp, destination);
    if (!committed) {
        // The rename used up the temporary name, so there is nothing to remove. If the folder
        // flush fails, the caller gets an error but the file stays at its destination; the next
        // finish finds it there and flushes it again through reuse_existing.
        TRY(sync_folder(*ops, destination));
        return path_as_string(destination);
    }

    remove_temp();
    // Looks at the destination after any rename error, not just EEXIST. With a file there the two
    // are compared; with none, or when the look itself fails, the rename's own error is reported
    // below.
    auto taken = exists_following_links(destination);
    if (taken && *taken) {
        // Another finish of the same upload committed first.
        return reuse_existing(*ops, source, destination);
    }
    return Err(AppError::file_system_error(
        fmt::format("Failed to commit attachment {}: {}", quoted_path(destination), committed.message())));
}

} // namespace

std::error_code rename_without_replacing(const fs::path& from, const fs::path& to) {
    return platform::fs::system_file_operations()->rename_no_replace(from, to);
}

Result<fs::path> pasted_files_folder(const platform::shell::AppHandle& app, std::string_view session_id) {
    const auto& local_data = app.directories().local_data;
    // Checked before the path is built, because joining to an empty path would give a folder
    // relative to the working directory.
    if (local_data.empty())
        return Err(AppError::file_system_error(
            "Unable to resolve app data directory: the application has no local data directory"));
    // A scoped id is its base session's: the outbox and the chat rows look for
    // its files in the base session's folder, and a folder per scoped id would
    // let any number of invented suffixes make folders of their own.
    return session_pasted_files_dir(local_data, utils::sessions::base_session_id(session_id));
}

Result<std::string> sha256_file(const fs::path& path) {
    // O_CLOEXEC keeps the descriptor out of programs started while the file is being hashed.
    StorageFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return Err(AppError::file_system_error(
            fmt::format("Failed to open attachment {}: {}", quoted_path(path), errno_text(errno))));
    utils::content::Sha256Stream digest;
    std::vector<std::uint8_t> buffer(65536);
    while (true) {
        const auto n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            // A signal interrupted the call before it read anything, so the same read is tried
            // again and the digest is still correct.
            if (errno == EINTR) continue;
            return Err(AppError::file_system_error(
                fmt::format("Failed to hash attachment {}: {}", quoted_path(path), errno_text(errno))));
        }
        // Zero bytes mark the end of the file. An empty file ends here on the first pass and gets
        // the digest of empty input.
        if (n == 0) break;
        // Only the first n bytes are fresh; the rest of the buffer can hold the previous block. A
        // 70000-byte file, for instance, can arrive as 65536 and then 4464 bytes.
        digest.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    }
    return digest.finish_hex();
}

Result<void> ensure_files_match(const fs::path& source, const fs::path& existing) {
    const auto source_size = TRY(size_of(source, "attachment"));
    const auto existing_size = TRY(size_of(existing, "existing attachment"));
    const auto mismatch = [] {
        return Err(AppError::validation_error("Existing attachment destination has different size or content"));
    };
    if (source_size != existing_size) return mismatch();
    // Reached with equal sizes only. Both files are then read to their end, so the cost grows with
    // their size, which is why callers run this in a blocking job.
    const auto source_digest = TRY(sha256_file(source));
    const auto existing_digest = TRY(sha256_file(existing));
    if (source_digest != existing_digest) return mismatch();
    return {};
}

Task<Result<std::string>> save_pasted_image_bytes(std::shared_ptr<platform::shell::AppHandle> app,
                                                  std::string session_id,
                                                  std::optional<std::string> /*project_directory*/,
                                                  std::optional<std::string> file_name,
                                                  std::optional<std::string> mime_type,
                                                  std::vector<std::uint8_t> bytes) {
    // Answered without starting a job. The upload variant has to inspect its source file to learn
    // this, so there the same check sits inside the job.
    if (bytes.empty()) co_return Err(AppError::validation_error("Clipboard image data was empty"));
    // The job owns its arguments through the moves, including a share of the application handle,
    // so it depends on nothing that belongs to the caller.
    co_return co_await platform::async::spawn_blocking(
        [app = std::move(app), session_id = std::move(session_id), file_name = std::move(file_name),
         mime_type = std::move(mime_type), bytes = std::move(bytes)] {
            return save_bytes_blocking(*app, session_id, file_name, mime_type, bytes);
        });
}

Task<Result<std::string>> save_pasted_attachment_file(std::shared_ptr<platform::shell::AppHandle> app,
                                                      std::string session_id, std::string upload_id,
                                                      std::optional<std::string> file_name,
                                                      std::optional<std::string> mime_type, fs::path source) {
    // The source path is moved in, but the file behind it is still read inside the job, so it has
    // to stay in place until this task has ended.
    co_return co_await platform::async::spawn_blocking(
        [app = std::move(app), session_id = std::move(session_id), upload_id = std::move(upload_id),
         file_name = std::move(file_name), mime_type = std::move(mime_type), source = std::move(source)] {
            return save_upload_blocking(*app, session_id, upload_id, file_name, mime_type, source);
        });
}

} // namespace tovalo::commands::media::images::storage
