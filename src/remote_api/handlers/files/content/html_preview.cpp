/*
 * Serves HTML previews to remote clients: opening one admits a document within a project, reading
 * returns its resources in chunks, and closing drops it by id. A read resolves the requested name
 * beneath the document's folder, checks the place it reached, and then either sends the file's
 * bytes as they are or, for HTML in a themed preview, splices a style element in on the fly. The
 * splice position is kept per file version in a process-wide cache shared by the pool threads, so
 * later chunks need no second scan.
 */
#include "remote_api/handlers/files/content/html_preview.hpp"

#include "commands/filesystem/content/text_files.hpp"
#include "commands/filesystem/html_preview/previews.hpp"
#include "commands/filesystem/html_preview/theme.hpp"
#include "platform/async/runtime.hpp"
#include "platform/encoding/base64.hpp"
#include "platform/fs/errno_text.hpp"
#include "platform/shell/app_handle.hpp"
#include "remote_api/handlers/files/content/chunks.hpp"
#include "remote_api/handlers/files/dispatch_and_workspace.hpp"
#include "remote_api/handlers/files/path_access.hpp"
#include "remote_api/params.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

namespace tovalo::remote_api::handlers::files::content {

namespace {

namespace fs = std::filesystem;
namespace async = platform::async;
namespace html_preview = commands::filesystem::html_preview;
namespace file_content = commands::filesystem::content;
using nlohmann::json;


RpcError changed_while_loading() { return RpcError::invalid_params("File changed while loading. Open it again."); }

// One version of a file: a write, a replacement or a change of its times
// makes another (the change time cannot be set back).
struct FileVersion {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_s = 0, modified_ns = 0, changed_s = 0, changed_ns = 0;
    // Compares every field, so a field added later takes part in it without further change.
    bool operator==(const FileVersion&) const = default;
};

FileVersion version_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
            st.st_ctim.tv_nsec};
}

// Where the theme goes in the documents read lately, by version: a document
// read in chunks is read whole and scanned once, and each chunk after that
// reads only its own bytes.
class InsertionOffsets {
public:
    // The outer optional tells whether this version is known, the inner one whether its document
    // has a place for the theme. A known document without a place therefore is not scanned again.
    std::optional<std::optional<std::size_t>> find(const FileVersion& version) {
        std::lock_guard guard(mutex_);
        for (const auto& [known, at] : entries_)
            if (known == version) return at;
        return std::nullopt;
    }
    void remember(const FileVersion& version, std::optional<std::size_t> at) {
        std::lock_guard guard(mutex_);
        // Drops an entry of the same version first, so two threads that scanned the same document
        // leave one entry and not two.
        std::erase_if(entries_, [&](const auto& entry) { return entry.first == version; });
        entries_.emplace_front(version, at);
        // New entries go to the front and lookups do not move them, so a 33rd version pushes out
        // the one remembered longest ago.
        if (entries_.size() > kKept) entries_.pop_back();
    }

private:
    static constexpr std::size_t kKept = 32;
    std::mutex mutex_;
    std::deque<std::pair<FileVersion, std::optional<std::size_t>>> entries_;
};

// One cache for the process; the language makes the first, possibly concurrent, call initialize it
// once.
InsertionOffsets& insertion_offsets() {
    static InsertionOffsets offsets;
    return offsets;
}

// Appends the bytes [from, to) of the open file; false when it holds fewer.
bool append_file_bytes(int fd, std::uint64_t from, std::uint64_t to, std::string& out) {
    while (from < to) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, 1'048'576));
        const std::size_t had = out.size();
        // Grows by the wanted size and is cut back to what arrived, so a short read leaves no
        // padding between two pieces.
        out.resize(had + want);
        // Reads at a given position without moving the descriptor's own, so earlier reads of the
        // same file do not matter here.
        const ssize_t got = ::pread(fd, out.data() + had, want, static_cast<off_t>(from));
        if (got < 0 && errno == EINTR) {
            out.resize(had);
            continue;
        }
        // An end of file and a read error count alike. `out` then still holds unread space at its
        // end, so the caller must discard it.
        if (got <= 0) return false;
        out.resize(had + static_cast<std::size_t>(got));
        from += static_cast<std::uint64_t>(got);
    }
    return true;
}

// A chunk of the document as the theme makes it: the file's bytes with the
// style element at its place, read for this chunk alone.
DispatchResult themed_chunk(const OpenedRemoteFile& file, const html_preview::theme::DocumentTheme& theme,
                            const std::string& mime_type, const fs::path& path, std::uint64_t offset) {
    const struct stat& st = file.metadata;
    const FileVersion version = version_of(st);
    auto at = insertion_offsets().find(version);
    if (!at) {
        auto bytes = html_preview::read_resource_from(file.fd.get());
        if (!bytes) return std::unexpected(RpcError::from_app_error(std::move(bytes).error()));
        // The offset is meant for the bytes described by `st`; a different length means they are
        // no longer the same document.
        if (bytes->size() != static_cast<std::uint64_t>(st.st_size)) return std::unexpected(changed_while_loading());
        at = html_preview::theme::theme_insertion_offset(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        struct stat after {};
        // Remembered only if the file kept its version throughout the read; otherwise an offset
        // found in other bytes would be served for this version later.
        if (::fstat(file.fd.get(), &after) == 0 && version_of(after) == version) insertion_offsets().remember(version, *at);
    }
    // Made anew for each chunk, so the theme has to give the same text for all chunks of a
    // document, or the offsets would shift between them. Without a place it is empty, and the
    // steps below reduce to the plain file.
    const std::string element = *at ? html_preview::theme::theme_style_element(theme, true) : std::string();
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t place = at->value_or(size);
    // Offsets count in the themed document: a file of 1000 bytes with an element of 50 has 1050,
    // and the client asks for positions within those.
    const std::uint64_t total = size + element.size();
    if (offset > total) return std::unexpected(changed_while_loading());
    const std::uint64_t end = std::min(offset + kChunkBytes, total);
    std::string data;
    data.reserve(static_cast<std::size_t>(end - offset));
    // Before the element, the element, then the file shifted by its length.
    if (offset < place && !append_file_bytes(file.fd.get(), offset, std::min(end, place), data))
        return std::unexpected(changed_while_loading());
    const std::uint64_t element_end = place + element.size();
    if (end > place && offset < element_end) {
        // A chunk may begin or end inside the element. With the place at 200 and an offset of 220,
        // it skips the first 20 of the element's 50 bytes and takes the other 30.
        const std::uint64_t from = std::max(offset, place) - place;
        data.append(element, static_cast<std::size_t>(from), static_cast<std::size_t>(std::min(end, element_end) - place - from));
    }
    // Past the element, a document position minus the element's length is the position in the
    // file.
    if (end > element_end &&
        !append_file_bytes(file.fd.get(), std::max(offset, element_end) - element.size(), end - element.size(), data))
        return std::unexpected(changed_while_loading());
    const auto modified_at = file_content::metadata_modified_at_ms(st);
    // byteCount includes the element, while contentVersion and modifiedAt come from the file
    // alone.
    return json{{"dataBase64", platform::encoding::base64_encode(data)},
                {"mimeType", mime_type},
                {"offset", offset},
                {"nextOffset", offset + kChunkBytes < total ? json(end) : json(nullptr)},
                {"byteCount", total},
                {"contentVersion", file_content::file_content_version(path, st)},
                {"modifiedAt", modified_at ? json(*modified_at) : json(nullptr)}};
}

// A resource of the preview by its text's rules, then by the one
// resolution beneath the document's folder; a folder it reaches is read by
// its "index.html", found beneath the same folder from where it was reached.
DispatchResult read_resource_blocking(const platform::shell::AppHandle& app, const CallExclusions& exclusions,
                                      const std::string& preview_id, const std::string& path, std::uint64_t offset) {
    auto preview = html_preview::open_preview(preview_id);
    if (!preview) return std::unexpected(RpcError::from_app_error(std::move(preview).error()));
    // A reference into the preview, so `preview` has to stay alive for as long as it is used.
    const auto& document = (*preview)->document;
    auto named = document.resource_path(path);
    if (!named) return std::unexpected(RpcError::from_app_error(std::move(named).error()));
    const auto places = RemotePlaces::for_reads(app, exclusions.get(), document.root(), false);
    // O_NONBLOCK keeps a FIFO with no writer from holding the thread in the open.
    auto opened = resolve_remote_path(places, *named, O_RDONLY | O_NONBLOCK);
    // Starts from the folder actually reached, so links on the way are already resolved. It is
    // done once: an "index.html" that is itself a folder fails the regular file check below.
    if (opened && S_ISDIR(opened->metadata.st_mode))
        opened = resolve_remote_path(places, opened->admitted.canonical / "index.html", O_RDONLY | O_NONBLOCK);
    if (!opened) return std::unexpected(std::move(opened).error());
    if (!S_ISREG(opened->metadata.st_mode))
        return std::unexpected(RpcError::invalid_params("Preview target must be a file"));
    const fs::path& reached = opened->admitted.canonical;
    // The requested text was checked before; this checks the place it led to, which a link can
    // make a different one.
    if (auto admitted = document.admits(reached); !admitted)
        return std::unexpected(RpcError::from_app_error(std::move(admitted).error()));
    // Taken from the file reached, so a request for a folder gets the type of its "index.html".
    const std::string mime_type = html_preview::resource_mime_type(reached);
    if ((*preview)->theme && html_preview::document::is_html_file(reached))
        return themed_chunk(*opened, *(*preview)->theme, mime_type, reached, offset);
    return read_open_file_chunk(*opened, reached, offset, mime_type);
}

} // namespace

async::Task<DispatchResult> handle_files_open_html_preview(RpcRequest request,
                                                           std::shared_ptr<platform::shell::AppHandle> app) {
    auto decoded = html_preview::read_open_html_preview_request(request.params);
    if (!decoded) co_return std::unexpected(params::detail::decode_failure(request.method, decoded.error()));
    // Kept in a shared holder because both the directory check and the blocking lambda use it
    // across suspension points.
    const auto exclusions = call_exclusions(app);
    auto project = co_await validate_remote_project_directory(exclusions, std::move(decoded->project_directory));
    if (!project) co_return std::unexpected(std::move(project).error());
    // The document is admitted like every other path a phone reads, and the
    // preview is made of the file the resolution reached, never of the text.
    auto admitted = co_await async::spawn_blocking([app, exclusions, path = decoded->path, root = fs::path(*project)] {
        // O_PATH asks for a descriptor that names the file without opening its contents, enough
        // for its real location and metadata. The lambda copies the project directory, as it is
        // needed again below.
        return resolve_remote_path(RemotePlaces::for_reads(*app, exclusions->get(), root, false),
                                   desktop_rule_candidate(path, root), O_PATH);
    });
    if (!admitted) co_return std::unexpected(std::move(admitted).error());
    // Whether it is a regular file comes from the same resolution as the path, so the two describe
    // one file.
    auto opened = co_await html_preview::open_admitted_html_preview(
        std::move(decoded->preview_id), std::move(admitted->admitted.canonical), S_ISREG(admitted->metadata.st_mode),
        fs::path(*project));
    if (!opened) co_return std::unexpected(RpcError::from_app_error(std::move(opened).error()));
    co_return json{{"previewId", opened->preview_id}, {"entryPath", opened->entry_path}, {"rootPath", opened->root_path}};
}

async::Task<DispatchResult> handle_files_read_html_preview_resource(RpcRequest request,
                                                                    std::shared_ptr<platform::shell::AppHandle> app) {
    auto decoded = html_preview::read_html_preview_resource_request(request.params);
    if (!decoded) co_return std::unexpected(params::detail::decode_failure(request.method, decoded.error()));
    co_return co_await async::spawn_blocking([app = std::move(app), id = decoded->preview_id, path = decoded->path,
                                              offset = decoded->offset] {
        // Made on the pool thread, where it outlives the whole blocking read that borrows from it.
        const CallExclusions exclusions(app);
        return read_resource_blocking(*app, exclusions, id, path, offset);
    });
}

// Runs directly, without a task. The reply is an empty object and does not tell whether a preview
// with that id was open.
DispatchResult handle_files_close_html_preview(RpcRequest request) {
    auto decoded = html_preview::read_close_html_preview_request(request.params);
    if (!decoded) return std::unexpected(params::detail::decode_failure(request.method, decoded.error()));
    html_preview::close_html_preview(decoded->preview_id);
    return json::object();
}

} // namespace tovalo::remote_api::handlers::files::content
