/*
 * Turns a client's preview request into a file to serve: the original itself, or a rendition kept
 * in a cache under a path derived from the source's SHA-256. resolve_original_preview_source
 * checks the project and path and yields a PreviewSource, whose admitted path
 * prepare_preview_rendition then opens and hashes. The hash must be known before the cache can be
 * searched, and publish_verified_preview compares it again before a converted file is linked into
 * place. prepared_preview_rendition takes the hash from the client instead and only looks the file
 * up. Failures travel as RpcError values, and the blocking steps written here run through
 * spawn_blocking.
 */
#include "remote_api/handlers/files/content/preview_source.hpp"

#include "commands/filesystem/content/text_files.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task_handle.hpp"
#include "platform/fs/errno_text.hpp"
#include "platform/shell/app_handle.hpp"
#include "remote_api/handlers/files/content/preview_metadata.hpp"
#include "remote_api/handlers/files/dispatch_and_workspace.hpp"
#include "remote_api/handlers/files/media/media_rendition_cache.hpp"
#include "remote_api/handlers/files/path_access.hpp"
#include "remote_api/handlers/files/read_and_rendition.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tovalo::remote_api::handlers::files::content {

namespace {

namespace fs = std::filesystem;
namespace async = platform::async;
namespace file_content = commands::filesystem::content;

// 1024 * 1024 * 1024 bytes, so the refusal built by ensure_remote_read_size reads "Limit: 1024
// MB."
constexpr std::uint64_t kMaxRenditionSourceBytes = 1'073'741'824;
// A source at least this large whose hash is not known yet is converted
// while it is hashed: hashing a large video takes longer than ffmpeg takes
// for its poster (it reads only what it needs), so a first thumbnail costs
// the longer of the two instead of both.
constexpr std::uint64_t kConvertedWhileHashedBytes = 32 * 1024 * 1024;


// Uses the error_code overload so that a failed delete neither throws nor changes the caller's
// result; a file that is already gone counts as no error.
void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Size, modification time and version all come from the metadata of the one opened file, not from
// a second look at the path, so they describe the same file even if the path is replaced
// meanwhile. Blocks, so it is called from the blocking pool.
std::expected<PreviewSource, RpcError> resolve_source_blocking(const platform::shell::AppHandle& app,
                                                               const CallExclusions& exclusions, const std::string& path,
                                                               const fs::path& project,
                                                               const std::optional<std::string>& mime, bool allow) {
    // The metadata of the file the resolution opened.
    auto chosen = resolve_media_stream_read_path(app, exclusions.get(), path, project, mime, allow,
                                                 {"Failed to open preview file", "Failed to inspect preview file"});
    if (!chosen) return std::unexpected(std::move(chosen).error());
    const struct stat& st = chosen->opened.metadata;
    if (!S_ISREG(st.st_mode)) return std::unexpected(RpcError::invalid_params("Preview target must be a file"));
    // Positional, in the field order of PreviewSource. The null hold marks an original, which has
    // no cache entry to keep. Only `admitted` is moved out of `chosen`; the path is copied, as it
    // is also needed for the version.
    return PreviewSource{file_content::metadata_modified_at_ms(st), chosen->path,
                         file_content::file_content_version(chosen->path, st), mime, static_cast<std::uint64_t>(st.st_size),
                         nullptr, std::move(chosen->opened.admitted)};
}

// Places the published file; a file already at the final path wins.
std::expected<void, RpcError> cache_mobile_media_rendition(const fs::path& temporary, const fs::path& final_path) {
    // The final path contains the source's hash, so a file already there stands for the same
    // source content and the new one is redundant. This counts as success.
    if (is_existing_regular_file(final_path)) {
        remove_quietly(temporary);
        return {};
    }
    // A hard link fails when the final name exists, where a rename would replace the file under a
    // reader. It also makes the finished file appear under its final name in one step. Both paths
    // must lie on the same file system.
    if (::link(temporary.c_str(), final_path.c_str()) != 0) {
        // Saved at once, because the stat in the check below can overwrite errno.
        const int error = errno;
        if (!is_existing_regular_file(final_path))
            return std::unexpected(internal_failure("Failed to cache media rendition: " + platform::fs::errno_text(error)));
    }
    // Both names now refer to the same file, so deleting the temporary one leaves the published
    // one intact.
    remove_quietly(temporary);
    return {};
}

} // namespace

// Any failure of stat, a denied folder as much as a missing file, gives false, so callers treat
// such a rendition as absent.
bool is_existing_regular_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<void, RpcError> ensure_remote_read_size(std::uint64_t byte_count, std::string_view label,
                                                      std::uint64_t limit) {
    // The limit itself is still allowed: with 1'073'741'824, a file of exactly that size passes
    // and one byte more is refused. The division rounds down, so a limit that is not a whole
    // number of 1'048'576-byte units is shown slightly too small.
    if (byte_count > limit)
        return std::unexpected(RpcError::invalid_params(
            fmt::format("The {} preview is too large for mobile. Limit: {} MB.", label, limit / 1'048'576)));
    return {};
}

async::Task<std::expected<PreviewSource, RpcError>> resolve_original_preview_source(
    std::shared_ptr<platform::shell::AppHandle> app, PreviewRequest request) {
    // The fields of `request` are moved out one by one. `path` and `project_directory` are spent
    // after their checks, while `mime_type` and `allow_external_media` stay readable for the steps
    // below.
    auto path = params::required_non_blank(std::move(request.path), "path");
    if (!path) co_return std::unexpected(std::move(path).error());
    // Obtained once and shared by the project check and the path resolution, so both judge by the
    // same exclusions.
    const auto exclusions = call_exclusions(app);
    auto project = co_await validate_remote_project_directory(exclusions, std::move(request.project_directory));
    if (!project) co_return std::unexpected(std::move(project).error());
    auto mime = media_mime_type_for_read(fs::path(*path), request.mime_type);
    // The job gets its own copies or shared ownership of what it uses, and the checked project
    // path, not the client's text, becomes the root for resolving the file.
    co_return co_await async::spawn_blocking([app = std::move(app), exclusions, path = std::move(*path),
                                              root = fs::path(*project), mime = std::move(mime),
                                              allow = request.allow_external_media] {
        return resolve_source_blocking(*app, *exclusions, path, root, mime, allow);
    });
}

async::Task<std::expected<void, RpcError>> publish_verified_preview(
    fs::path source, std::string expected_sha256, fs::path temporary, fs::path final_path,
    std::shared_ptr<const platform::process::UniqueFd> source_file) {
    std::expected<PreviewFingerprint, RpcError> fingerprint;
    // Hashing through the descriptor checks the very file the rendition was made from, even if the
    // path names another by now. The lambda shares ownership of it, so it stays open until the
    // hash is done.
    if (source_file)
        fingerprint = co_await async::spawn_blocking([source_file = std::move(source_file), source] {
            return fingerprint_open_preview_file(source_file->get(), source);
        });
    else
        fingerprint = co_await fingerprint_preview_file(std::move(source));
    if (!fingerprint) co_return std::unexpected(std::move(fingerprint).error());
    // The final path was derived from the expected hash. Linking after a mismatch would store a
    // picture of other content under that name, and later requests would be served it.
    if (fingerprint->sha256 != expected_sha256)
        co_return std::unexpected(RpcError::conflict("File changed while preparing the preview. Open it again."));
    co_return co_await async::spawn_blocking([temporary = std::move(temporary), final_path = std::move(final_path)] {
        return cache_mobile_media_rendition(temporary, final_path);
    });
}

async::Task<std::expected<PreviewSource, RpcError>> prepare_preview_rendition(std::shared_ptr<platform::shell::AppHandle> app,
                                                                              PreviewSource source,
                                                                              media::FileMediaRenditionPurpose purpose) {
    // Type and size are checked before the file is opened, so an unsupported or oversized source
    // costs no hashing or conversion.
    if (auto supported = media::ensure_supported_media_rendition_source(source.mime_type); !supported)
        co_return std::unexpected(std::move(supported).error());
    // The size of the file the resolution opened.
    if (auto sized = ensure_remote_read_size(source.byte_count, "media source", kMaxRenditionSourceBytes); !sized)
        co_return std::unexpected(std::move(sized).error());
    // Opened and hashed beneath the folder it was admitted under, so that the
    // version the rendition is named and checked by is that of the admitted
    // file, not of wherever a link put on the way since leads.
    auto opened = co_await open_remote_preview_file(source.admitted);
    if (!opened) co_return std::unexpected(std::move(opened).error());
    const auto format = media::media_rendition_output_format(purpose, source.mime_type);
    // Taken from the open file rather than from source.byte_count, since the file may have changed
    // since it was resolved.
    const auto opened_bytes = static_cast<std::uint64_t>(opened->metadata.st_size);
    // A 40 MiB video with no remembered hash takes the parallel route; a 10 MiB photo is hashed
    // first. With a remembered hash the cache can be searched straight away, so converting ahead
    // could be wasted work. SVG sources are hashed first whatever their size.
    const bool converted_while_hashed = source.mime_type != "image/svg+xml" &&
                                        opened_bytes >= kConvertedWhileHashedBytes &&
                                        !preview_hash_is_remembered(opened->metadata);

    std::expected<RemotePreviewFingerprint, RpcError> admitted;
    // Made while the source was hashed, before its name was known; dropped
    // (and deleted) unless it is the one published.
    std::optional<std::expected<media::RenditionTempFile, RpcError>> converted;
    if (converted_while_hashed) {
        // The final path is not known before the hash is, so the conversion is given the
        // renditions folder instead.
        auto folder = co_await async::spawn_blocking([app] { return media::mobile_media_renditions_folder(*app); });
        if (!folder) co_return std::unexpected(std::move(folder).error());
        // This copy and the file below are taken before `opened` is moved into the hashing task.
        // The copy is the state to compare with once hashing is done.
        const struct stat at_open = opened->metadata;
        auto file = opened->file;
        auto& runtime = *co_await async::current_runtime();
        // Started as a task of its own, so it proceeds while the conversion is awaited; joined
        // only afterwards.
        auto hashing = async::spawn_with_handle(runtime, fingerprint_opened_preview_file(std::move(*opened)));
        // A failed conversion is kept here, not returned, because a rendition already in the cache
        // can still answer the request.
        converted.emplace(co_await media::convert_media_rendition(source.mime_type, std::move(*folder), purpose, format,
                                                            std::move(file), opened_bytes));
        auto hashed = co_await hashing.join();
        // Two layers of failure: the join reports that the task itself failed, the value inside it
        // that the hashing did.
        if (!hashed) co_return std::unexpected(internal_failure("Failed to check preview file: " + hashed.error()));
        admitted = std::move(*hashed);
        if (!admitted) co_return std::unexpected(std::move(admitted).error());
        // ffmpeg has read the file since its open: what it read is what was
        // hashed only when the file did not change before its hashing began.
        if (!same_preview_content(at_open, admitted->fingerprint.metadata))
            co_return std::unexpected(RpcError::conflict("File changed while preparing the preview. Open it again."));
    } else {
        admitted = co_await fingerprint_opened_preview_file(std::move(*opened));
        if (!admitted) co_return std::unexpected(std::move(admitted).error());
    }
    // A reference into `admitted`, which must therefore stay unmoved until the return at the end.
    const PreviewFingerprint& fingerprint = admitted->fingerprint;
    // Path, hash, purpose and format together pick the cache file. A source with new content gets
    // another path, so its old rendition is not found by mistake.
    auto final_path = co_await async::spawn_blocking([app, path = source.path, version = fingerprint.sha256, purpose,
                                                      format] {
        return media::mobile_media_rendition_path(*app, path, version, purpose, format);
    });
    if (!final_path) co_return std::unexpected(std::move(final_path).error());
    // Held first: a rendition found here is not removed before the answer names it.
    auto found = co_await async::spawn_blocking([app, path = *final_path] {
        auto hold = media::rendition_cache_index(*app)->hold(path);
        return std::pair{is_existing_regular_file(path), std::move(hold)};
    });
    auto hold = std::move(found.second);
    // When the rendition exists, a file converted ahead is dropped unused and its error, if it had
    // one, no longer matters. Another call may publish between this check and the link; that file
    // is then kept.
    if (!found.first) {
        std::expected<void, RpcError> created;
        if (converted) {
            if (!*converted) co_return std::unexpected(std::move(*converted).error());
            created = co_await publish_verified_preview(source.path, fingerprint.sha256, (*converted)->path(),
                                                        *final_path, admitted->file);
        } else {
            created = co_await media::create_mobile_media_rendition(source.path, source.mime_type, fingerprint.sha256,
                                                                    *final_path, purpose, format, admitted->file,
                                                                    static_cast<std::uint64_t>(fingerprint.metadata.st_size));
        }
        if (!created) co_return std::unexpected(std::move(created).error());
        // The new hold is obtained before the assignment releases the earlier one, so the path is
        // held without a gap.
        hold = co_await async::spawn_blocking(
            [app, path = *final_path] { return media::rendition_cache_index(*app)->published(path); });
    }
    // Mixed on purpose: path and media type are the rendition's, time and size the source's. The
    // version is the 64-digit hash, in the form prepared_preview_rendition accepts.
    co_return PreviewSource{file_content::metadata_modified_at_ms(fingerprint.metadata), std::move(*final_path),
                            fingerprint.sha256, std::string(media::format_mime_type(format)),
                            static_cast<std::uint64_t>(fingerprint.metadata.st_size), std::move(hold), {}};
}

async::Task<std::expected<PreviewSource, RpcError>> resolve_preview_source(
    std::shared_ptr<platform::shell::AppHandle> app, PreviewRequest request,
    std::optional<media::FileMediaRenditionPurpose> purpose) {
    auto source = co_await resolve_original_preview_source(app, std::move(request));
    // A failure and a request without a purpose leave the same way, with `source` returned as it
    // is.
    if (!source || !purpose) co_return source;
    co_return co_await prepare_preview_rendition(std::move(app), std::move(*source), *purpose);
}

async::Task<std::expected<PreviewSource, RpcError>> prepared_preview_rendition(
    std::shared_ptr<platform::shell::AppHandle> app, PreviewRequest request, media::FileMediaRenditionPurpose purpose,
    std::string content_version) {
    // 256 bits at 4 bits a digit make 64 digits. Capitals are refused, since the text goes into
    // the cache path as given and would name another file. The 32-digit version of an original is
    // refused too.
    const bool well_formed = content_version.size() == 64 && std::ranges::all_of(content_version, [](char c) {
                                 return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                             });
    if (!well_formed)
        co_return std::unexpected(
            RpcError::invalid_params("contentVersion must be a SHA-256 from files.getPreviewMetadata"));
    // The project and path checks apply even to a rendition made earlier. The source is not hashed
    // again, so the client gets the version it named even if the file has changed since.
    auto source = co_await resolve_original_preview_source(app, std::move(request));
    if (!source) co_return std::unexpected(std::move(source).error());
    if (auto supported = media::ensure_supported_media_rendition_source(source->mime_type); !supported)
        co_return std::unexpected(std::move(supported).error());
    // Purpose and media type must give the same format as when the rendition was prepared, or the
    // lookup below searches for a different path.
    const auto format = media::media_rendition_output_format(purpose, source->mime_type);
    using Found = std::pair<fs::path, std::shared_ptr<const void>>;
    auto found = co_await async::spawn_blocking([app, path = source->path, content_version, purpose, format]()
                                                    -> std::expected<Found, RpcError> {
        auto final_path = media::mobile_media_rendition_path(*app, path, content_version, purpose, format);
        if (!final_path) return std::unexpected(std::move(final_path).error());
        // Held before it is looked for: found here, it stays while it is read.
        auto hold = media::rendition_cache_index(*app)->hold(*final_path);
        if (!is_existing_regular_file(*final_path))
            return std::unexpected(RpcError::conflict("Prepared preview expired. Open it again."));
        return Found{std::move(*final_path), std::move(hold)};
    });
    if (!found) co_return std::unexpected(std::move(found).error());
    // Time and size describe the source as it was just resolved, which may be newer than the
    // version named.
    co_return PreviewSource{source->modified_at_ms, std::move(found->first), std::move(content_version),
                            std::string(media::format_mime_type(format)), source->byte_count,
                            std::move(found->second), {}};
}

} // namespace tovalo::remote_api::handlers::files::content
