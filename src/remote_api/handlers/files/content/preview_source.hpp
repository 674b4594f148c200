// The file a preview reads, named once for metadata, renditions and streams,
// and the one way a derived file enters its cache: only while its source
// still has the fingerprint its cache name was derived from.
#pragma once

#include "platform/async/task_fwd.hpp"
#include "platform/process/child.hpp"
#include "remote_api/error.hpp"
#include "remote_api/handlers/files/media/media_formats.hpp"
#include "remote_api/handlers/files/path_access.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::remote_api::handlers::files::content {

struct PreviewSource {
    std::optional<std::uint64_t> modified_at_ms;
    std::filesystem::path path;
    // The media source identity of the file itself (32 hex digits), or for a
    // rendition the SHA-256 of the source it was made from (64 hex digits).
    std::string content_version;
    std::optional<std::string> mime_type;
    // Of the file at `path`; for a rendition, of its source.
    std::uint64_t byte_count = 0;
    // For a rendition: keeps it in the cache folder while held (media::RenditionCacheIndex).
    std::shared_ptr<const void> hold;
    // Of the file a client named: where its one resolution reached, so that
    // a rendition hashes it beneath the same folder again, following no link
    // (content::fingerprint_remote_preview_file). Empty for a rendition.
    AdmittedReadPath admitted;
};

// What a preview request names.
struct PreviewRequest {
    std::string project_directory;
    std::string path;
    std::optional<std::string> mime_type;
    bool allow_external_media = false;
};

// The project checked, the path chosen by the media read rules and admitted,
// the media type by the extension else the client's; a regular file only.
platform::async::Task<std::expected<PreviewSource, RpcError>> resolve_original_preview_source(
    std::shared_ptr<platform::shell::AppHandle> app, PreviewRequest request);

// Fingerprints the source again (from `source_file`, the descriptor it was
// made from, when given, else by its path) and, when its SHA-256 is still
// `expected_sha256`, links `temporary` at `final_path`; a file already there
// is kept and the newcomer discarded. -32003 "File changed while preparing
// the preview. Open it again." otherwise, with nothing placed. A source that
// still has the identity it was hashed with, and was not changed just
// before, is not read again (the fingerprints' memory, preview_metadata.hpp).
platform::async::Task<std::expected<void, RpcError>> publish_verified_preview(
    std::filesystem::path source, std::string expected_sha256, std::filesystem::path temporary,
    std::filesystem::path final_path, std::shared_ptr<const platform::process::UniqueFd> source_file = nullptr);

// The rendition for `purpose` of `source`, created and published when missing.
platform::async::Task<std::expected<PreviewSource, RpcError>> prepare_preview_rendition(
    std::shared_ptr<platform::shell::AppHandle> app, PreviewSource source, media::FileMediaRenditionPurpose purpose);

// The source itself without a purpose, else its prepared rendition.
platform::async::Task<std::expected<PreviewSource, RpcError>> resolve_preview_source(
    std::shared_ptr<platform::shell::AppHandle> app, PreviewRequest request,
    std::optional<media::FileMediaRenditionPurpose> purpose);

// A rendition prepared earlier for `content_version` (64 lower-case hex digits),
// never made here: -32003 "Prepared preview expired. Open it again." when absent.
platform::async::Task<std::expected<PreviewSource, RpcError>> prepared_preview_rendition(
    std::shared_ptr<platform::shell::AppHandle> app, PreviewRequest request, media::FileMediaRenditionPurpose purpose,
    std::string content_version);

// Blocking. True for a regular file at `path` (links followed): a published
// rendition or stream file.
bool is_existing_regular_file(const std::filesystem::path& path);

// The size check of a file a phone preview is made from, by the size its
// resolution found: -32602 "The {label} preview is too large for mobile.
// Limit: {} MB.".
std::expected<void, RpcError> ensure_remote_read_size(std::uint64_t byte_count, std::string_view label,
                                                      std::uint64_t limit);

} // namespace tovalo::remote_api::handlers::files::content
