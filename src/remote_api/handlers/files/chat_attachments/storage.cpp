/*
 * Keeps the state of a resumable upload in its folder and moves it forward so that a crash between
 * any two steps can be read back. Reading picks a state file by name, parses it and then lets the
 * chunk journal advance its counts; committing a chunk writes data, then a journal record, and
 * only then changes the caller's state. Recovery takes the committed byte count that a read
 * returned, so it comes after the read and before the next commit. Writers go through the
 * FileOperations they are given, while the reading side uses the standard library and plain system
 * calls.
 */
#include "remote_api/handlers/files/chat_attachments/storage.hpp"

#include "platform/fs/file_operations.hpp"
#include "platform/log/log.hpp"
#include "platform/process/child.hpp"
#include "platform/text/utf8.hpp"
#include "remote_api/handlers/files/chat_attachment_uploads.hpp"
#include "remote_api/handlers/files/chat_attachments/contract.hpp"
#include "utils/ids/uuid.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace tovalo::remote_api::handlers::files::chat_attachments {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStorageLogTarget = "app::remote_api::handlers::files::chat_attachments";

// The prefix and the suffix may share their dot, so a plain "metadata.json" passes as well as the
// numbered names. A temporary "metadata.{uuid}.tmp" does not, which keeps half-written states out
// of both folder scans below.
bool is_metadata_name(std::string_view name) { return name.starts_with("metadata.") && name.ends_with(".json"); }

// Twenty digits hold the largest 64-bit value, and the zero padding makes text order equal number
// order: index 9 ends in "09" and index 10 in "10", whereas unpadded "9" would sort after "10".
// The scan for the greatest name rests on this width.
fs::path numbered_metadata_path(const fs::path& dir, std::uint64_t next_chunk_index) {
    return dir / fmt::format("metadata.{:020}.json", next_chunk_index);
}

// The greatest metadata name in the folder; nothing when it holds none.
std::expected<std::optional<fs::path>, RpcError> latest_chat_attachment_upload_metadata_path(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A missing folder surfaces here as not found, which the error helper turns into an unknown
    // upload; other failures stay retryable.
    if (ec) return std::unexpected(attachment_upload_state_read_error("inspect attachment upload", ec));
    std::optional<std::string> best;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        auto name = platform::text::from_utf8_lossy(it->path().filename().native());
        if (is_metadata_name(name) && (!best || name > *best)) best = std::move(name);
    }
    // A failed step of the iteration ends the loop with the error still set. Without this check a
    // partial listing could pass an older state off as the latest.
    if (ec)
        return std::unexpected(
            RpcError{-32603, fmt::format("Failed to inspect attachment upload metadata: {}", ec.message()), std::nullopt});
    if (!best) return std::nullopt;
    return dir / *best;
}

// Best effort: a failure leaves an older file that loses against the current name.
void remove_superseded_chat_attachment_metadata(platform::fs::FileOperations& ops, const fs::path& dir,
                                                const fs::path& current) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    // Names are gathered first and removed after the loop, because whether a directory iterator
    // notices entries that vanish under it is unspecified.
    std::vector<fs::path> superseded;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto name = platform::text::from_utf8_lossy(it->path().filename().native());
        // Paths compare by their text, so `current` has to be built from the same `dir` that is
        // listed here, or the newest state would be among the files removed.
        if (is_metadata_name(name) && it->path() != current) superseded.push_back(it->path());
    }
    for (const auto& path : superseded) (void)ops.remove(path);
}

// For content that does not hold together, as opposed to a file that could not be read: it carries
// no retryable mark, since reading the same bytes again gives the same answer.
RpcError invalid_upload_metadata(std::string_view detail) {
    return RpcError{-32603, fmt::format("Invalid attachment upload metadata: {}", detail), std::nullopt};
}

// The journal's records after the state file read from `dir`: its counts
// moved on to the last whole record, and the record of `wanted` added.
std::expected<void, RpcError> apply_chunk_journal(const fs::path& dir, PendingChatAttachmentUpload& upload,
                                                  std::optional<std::uint64_t> wanted) {
    const fs::path journal = dir / kUploadChunkJournalFile;
    // O_NOFOLLOW makes the open fail when the journal's name is a symbolic link, so records come
    // from a file in this folder itself.
    const platform::process::UniqueFd fd(::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // An upload begun before the journal existed has none until its next append.
        if (errno == ENOENT) return {};
        return std::unexpected(
            attachment_upload_state_read_error("read upload chunk journal", {errno, std::generic_category()}));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(
            attachment_upload_state_read_error("read upload chunk journal", {errno, std::generic_category()}));
    // A record's place gives its chunk index: with `first` 5, position 2 starts at byte 2 *
    // kChunkRecordBytes and must describe chunk 7. The journal stores no other index, so one
    // lookup costs one record.
    const std::uint64_t first = upload.first_journal_chunk_index;
    const auto record_at = [&](std::uint64_t position) -> std::expected<CommittedChatAttachmentChunk, RpcError> {
        std::string record(kChunkRecordBytes, '\0');
        const auto at = static_cast<off_t>(position * kChunkRecordBytes);
        std::size_t filled = 0;
        // A read may return fewer bytes than asked for, so the record is filled piece by piece; an
        // interrupted call is simply repeated.
        while (filled < record.size()) {
            const ssize_t n = ::pread(fd.get(), record.data() + filled, record.size() - filled,
                                      at + static_cast<off_t>(filled));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0)
                return std::unexpected(attachment_upload_state_read_error("read upload chunk journal",
                                                                          {errno, std::generic_category()}));
            // The record was counted from the size taken above, so an end of file here means the
            // journal is now shorter than it was then.
            if (n == 0) return std::unexpected(invalid_upload_metadata("a chunk record ends early"));
            filled += static_cast<std::size_t>(n);
        }
        auto chunk = parse_chat_attachment_chunk_record(record);
        if (!chunk) return std::unexpected(invalid_upload_metadata(chunk.error().detail()));
        // A record that parses but sits in another chunk's place is refused, since every later
        // calculation takes the index from the position.
        if (chunk->chunk_index != first + position)
            return std::unexpected(invalid_upload_metadata(
                fmt::format("chunk record {} names chunk {}", position, chunk->chunk_index)));
        return std::move(*chunk);
    };

    // The division drops an incomplete record at the end: a file of three and a half records
    // counts as three.
    std::uint64_t count = static_cast<std::uint64_t>(st.st_size) / kChunkRecordBytes;
    if (count == 0) return {};
    auto last = record_at(count - 1);
    // Only the last record can be torn: a crash cut its write short, its
    // chunk was never acknowledged, and the next append writes over it.
    if (!last) {
        // When the sole record does not hold, the state stays exactly as the state file gave it.
        // With more records, the one before has to hold, or the whole read is refused.
        if (--count == 0) return {};
        last = record_at(count - 1);
        if (!last) return std::unexpected(std::move(last).error());
    }
    // Each record holds its own offset and length, so the last one alone gives the committed end
    // and the records between are not read. With 100 bytes in the state file and a last record at
    // offset 300 of length 50, the end is 350. An offset below the state's own bytes, or a sum
    // that overflows, is refused.
    std::uint64_t end = 0;
    if (last->offset < upload.bytes_written || __builtin_add_overflow(last->offset, last->byte_length, &end))
        return std::unexpected(invalid_upload_metadata("the last chunk record does not follow the state"));
    upload.bytes_written = end;
    // With `first` 5 and three records, chunks 5 to 7 are committed and 8 comes next.
    upload.next_chunk_index = first + count;
    // An index below `first` has no record here, and one at or past the end is not committed yet;
    // neither is an error, the list just gains nothing.
    if (wanted && *wanted >= first && *wanted < first + count) {
        // The last record is already in memory, so asking for it costs no second read.
        if (*wanted == last->chunk_index) {
            upload.committed_chunks.push_back(std::move(*last));
        } else {
            auto chunk = record_at(*wanted - first);
            if (!chunk) return std::unexpected(std::move(chunk).error());
            upload.committed_chunks.push_back(std::move(*chunk));
        }
    }
    return {};
}

// Opens the data file with the caller's flags; the mode matters only when they include O_CREAT.
// `step` completes the "Failed to ..." text, so it should read as a verb phrase.
std::expected<platform::fs::OpenFile, RpcError> open_data_file(platform::fs::FileOperations& ops, const fs::path& dir,
                                                               int flags, std::string_view step) {
    // The layer closes what it opened; a test's layer is its own shared state.
    auto fd = ops.open(dir / kUploadDataFile, flags, 0644);
    if (!fd) return std::unexpected(retryable_attachment_filesystem_error(step, fd.error()));
    return platform::fs::OpenFile(platform::fs::system_file_operations(), *fd);
}

} // namespace

std::expected<fs::path, RpcError> chat_attachment_upload_root(const platform::shell::AppHandle& app) {
    auto root = chat_attachment_upload_root_dir(app);
    if (!root) return std::unexpected(RpcError{-32603, root.error().detail(), std::nullopt});
    return std::move(*root);
}

std::expected<fs::path, RpcError> chat_attachment_upload_dir(const platform::shell::AppHandle& app,
                                                            std::string_view upload_id) {
    auto root = chat_attachment_upload_root(app);
    if (!root) return std::unexpected(std::move(root).error());
    return *root / std::string(upload_id);
}

RpcError retryable_attachment_filesystem_error(std::string_view step, const std::error_code& error) {
    return RpcError::retryable_external_service_error(fmt::format("Failed to {}: {}", step, error.message()));
}

RpcError attachment_upload_state_read_error(std::string_view step, const std::error_code& error) {
    // Compared as a portable condition, so a system error code and a generic one for the same
    // errno both match.
    if (error == std::errc::no_such_file_or_directory)
        return RpcError::invalid_params(fmt::format("Unknown attachment upload: {}", error.message()));
    return retryable_attachment_filesystem_error(step, error);
}

// Callers pass `chunk_index` when they need that chunk's record, for instance to look at one sent
// before. The folder is listed and then the chosen file opened, and a writer could remove that
// file in between; it would then be reported as an unknown upload, which is why the lock has to
// span the call.
std::expected<PendingChatAttachmentUpload, RpcError> read_pending_chat_attachment_upload(
    const fs::path& dir, std::optional<std::uint64_t> chunk_index) {
    auto latest = latest_chat_attachment_upload_metadata_path(dir);
    if (!latest) return std::unexpected(std::move(latest).error());
    fs::path chosen = latest->value_or(dir / "metadata.json");
    if (!*latest) {
        std::error_code ec;
        if (!fs::exists(chosen, ec)) return std::unexpected(RpcError::invalid_params("Unknown attachment upload"));
    }
    std::ifstream in(chosen, std::ios::binary);
    if (!in) {
        // Taken at once, since a later library call may overwrite errno.
        const std::error_code ec(errno, std::generic_category());
        return std::unexpected(attachment_upload_state_read_error("read upload metadata", ec));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        return std::unexpected(attachment_upload_state_read_error("read upload metadata",
                                                                  std::make_error_code(std::errc::io_error)));
    auto parsed = parse_pending_chat_attachment_upload(text.str());
    if (!parsed) return std::unexpected(invalid_upload_metadata(parsed.error().detail()));
    // Runs on the parsed state because it needs that state's first journal index and byte count as
    // its starting point.
    if (auto journal = apply_chunk_journal(dir, *parsed, chunk_index); !journal)
        return std::unexpected(std::move(journal).error());
    return std::move(*parsed);
}

std::expected<void, RpcError> write_pending_chat_attachment_upload(platform::fs::FileOperations& ops, const fs::path& dir,
                                                                   const PendingChatAttachmentUpload& upload) {
    const std::string text = serialize_pending_chat_attachment_upload(upload);
    // The name comes from the next chunk index, so writing a state again at the same index
    // replaces the file of that name instead of adding one.
    const auto final_path = numbered_metadata_path(dir, upload.next_chunk_index);
    // The random part keeps two writes from sharing a temporary file. One left behind by a crash
    // is ignored by later reads, as its name does not end in ".json".
    const auto temp_path = dir / fmt::format("metadata.{}.tmp", utils::ids::new_v4_uuid());
    {
        auto fd = ops.open(temp_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!fd) return std::unexpected(retryable_attachment_filesystem_error("write upload metadata", fd.error()));
        // Lives until the end of the block, so the descriptor is closed before the rename.
        platform::fs::OpenFile temp(platform::fs::system_file_operations(), *fd);
        if (auto ec = ops.write_at(temp.fd(), 0, text))
            return std::unexpected(retryable_attachment_filesystem_error("write upload metadata", ec));
        // Flushed before it takes the current name: a power loss must never
        // leave the greatest name empty.
        if (auto ec = ops.data_sync(temp.fd()))
            return std::unexpected(retryable_attachment_filesystem_error("write upload metadata", ec));
    }
    if (auto ec = ops.rename(temp_path, final_path))
        return std::unexpected(retryable_attachment_filesystem_error("commit upload metadata", ec));
    // The new name is on disk before the older files go.
    if (auto ec = ops.directory_sync(dir))
        return std::unexpected(retryable_attachment_filesystem_error("commit upload metadata", ec));
    remove_superseded_chat_attachment_metadata(ops, dir, final_path);
    return {};
}

// Needed before a commit, because that writes over the tail without cutting the file: if a crash
// left 300 stray bytes and the next chunk has 200, then 100 stray bytes would remain behind it.
std::expected<void, RpcError> recover_uncommitted_attachment_tail(platform::fs::FileOperations& ops, const fs::path& dir,
                                                                  std::uint64_t committed) {
    auto length = ops.length(dir / kUploadDataFile);
    if (!length) return std::unexpected(retryable_attachment_filesystem_error("inspect upload file", length.error()));
    // The length call reports an absent file as an empty optional, not as an error, so that case
    // is turned into one here.
    if (!*length)
        return std::unexpected(retryable_attachment_filesystem_error(
            "inspect upload file", std::make_error_code(std::errc::no_such_file_or_directory)));
    const std::uint64_t size = **length;
    // Committed bytes that are gone cannot be rebuilt from the metadata, so the upload is refused
    // and not resumed.
    if (size < committed)
        return std::unexpected(RpcError::conflict("Attachment upload data is shorter than its committed metadata"));
    // The usual case: nothing is opened or flushed.
    if (size == committed) return {};
    LOG_WARN(kStorageLogTarget, "Truncating {} uncommitted attachment upload bytes after interrupted chunk", size - committed);
    auto file = open_data_file(ops, dir, O_WRONLY, "open upload file");
    if (!file) return std::unexpected(std::move(file).error());
    if (auto ec = ops.truncate(file->fd(), committed))
        return std::unexpected(retryable_attachment_filesystem_error("truncate uncommitted upload tail", ec));
    // Flushed so that the cut itself outlasts a crash that comes before the next chunk.
    if (auto ec = ops.data_sync(file->fd()))
        return std::unexpected(retryable_attachment_filesystem_error("sync truncated upload file", ec));
    return {};
}

// `upload` must be the current state and `chunk_index` must equal its next_chunk_index: the
// record's place comes from the latter and its content from the former, and a read refuses a
// record where they differ. A failure at any step leaves `upload` as it was, so the same chunk can
// be sent again and lands in the same places.
std::expected<void, RpcError> commit_attachment_chunk(platform::fs::FileOperations& ops, const fs::path& dir,
                                                      PendingChatAttachmentUpload& upload, std::uint64_t chunk_index,
                                                      std::span<const std::uint8_t> bytes) {
    auto file = open_data_file(ops, dir, O_WRONLY, "open upload file");
    if (!file) return std::unexpected(std::move(file).error());
    // A positioned write: the seek and the write are one call.
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Starts at the committed end and not at the end of the file, so bytes from a failed attempt
    // are overwritten, not kept in front.
    if (auto ec = ops.write_at(file->fd(), upload.bytes_written, view))
        return std::unexpected(retryable_attachment_filesystem_error("append upload chunk", ec));
    if (auto ec = ops.flush(file->fd()))
        return std::unexpected(retryable_attachment_filesystem_error("flush upload chunk", ec));
    if (auto ec = ops.data_sync(file->fd()))
        return std::unexpected(retryable_attachment_filesystem_error("sync upload chunk", ec));

    // Built before bytes_written moves on: the record's offset is where this chunk begins, and a
    // read adds the length to it to find the new end.
    const CommittedChatAttachmentChunk chunk{chunk_index, upload.bytes_written, bytes.size(),
                                             attachment_chunk_fingerprint(bytes)};
    const fs::path journal = dir / kUploadChunkJournalFile;
    // Asked before the open below, which would create the file and hide whether it was there.
    auto existing = ops.length(journal);
    if (!existing) return std::unexpected(retryable_attachment_filesystem_error("record upload chunk", existing.error()));
    {
        // Without O_TRUNC on purpose: truncating would erase the records of the chunks committed
        // before.
        auto fd = ops.open(journal, O_WRONLY | O_CREAT, 0644);
        if (!fd) return std::unexpected(retryable_attachment_filesystem_error("record upload chunk", fd.error()));
        const platform::fs::OpenFile records(platform::fs::system_file_operations(), *fd);
        // Its own place, over a record a crash tore: no earlier record is rewritten.
        const std::uint64_t position = upload.next_chunk_index - upload.first_journal_chunk_index;
        if (auto ec = ops.write_at(records.fd(), position * kChunkRecordBytes,
                                   serialize_chat_attachment_chunk_record(chunk)))
            return std::unexpected(retryable_attachment_filesystem_error("record upload chunk", ec));
        if (auto ec = ops.flush(records.fd()))
            return std::unexpected(retryable_attachment_filesystem_error("record upload chunk", ec));
        if (auto ec = ops.data_sync(records.fd()))
            return std::unexpected(retryable_attachment_filesystem_error("sync upload chunk record", ec));
    }
    // A journal this append made is on disk under its name before the chunk counts.
    if (!*existing) {
        if (auto ec = ops.directory_sync(dir))
            return std::unexpected(retryable_attachment_filesystem_error("record upload chunk", ec));
    }
    // These three change together, since the next commit takes its data offset and its record's
    // place from them.
    upload.committed_chunks.push_back(chunk);
    upload.bytes_written += bytes.size();
    upload.next_chunk_index += 1;
    return {};
}

// Expects a fresh state with no committed bytes, as both files start empty; a larger count would
// make recovery report the data as too short. The state is written last because it is what makes
// the upload readable: a crash before that leaves a folder that reads as an unknown upload.
std::expected<void, RpcError> create_chat_attachment_upload(platform::fs::FileOperations& ops, const fs::path& dir,
                                                            const PendingChatAttachmentUpload& upload) {
    std::error_code ec;
    // An existing folder is not an error here; the truncating opens below then empty whatever
    // files of these names it holds.
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(retryable_attachment_filesystem_error("create attachment upload directory", ec));
    {
        auto file = open_data_file(ops, dir, O_WRONLY | O_CREAT | O_TRUNC, "initialize upload file");
        if (!file) return std::unexpected(std::move(file).error());
    }
    {
        // Empty; the state's folder flush below puts its name on disk too.
        auto fd = ops.open(dir / kUploadChunkJournalFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!fd) return std::unexpected(retryable_attachment_filesystem_error("initialize upload file", fd.error()));
        const platform::fs::OpenFile journal(platform::fs::system_file_operations(), *fd);
    }
    return write_pending_chat_attachment_upload(ops, dir, upload);
}

} // namespace tovalo::remote_api::handlers::files::chat_attachments
