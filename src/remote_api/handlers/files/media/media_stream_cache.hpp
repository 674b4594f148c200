// Media a phone plays by byte ranges: the registry of prepared streams, held
// by the application state, and the cache folder "mobile-media-streams" of
// the converted copies that iOS needs, with their clean-up.
#pragma once

#include "platform/async/clock.hpp"
#include "platform/async/sync.hpp"
#include "platform/async/task_fwd.hpp"
#include "remote_api/error.hpp"
#include "remote_api/handlers/files/content/preview_metadata.hpp"
#include "remote_api/handlers/files/media/media_formats.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::remote_api::handlers::files::media {

inline constexpr std::size_t kMaxMediaStreams = 256;
// A stream not read for this long is pruned by the next preparation.
inline constexpr std::chrono::seconds kMediaStreamIdleExpiry{172'800};

struct MediaStreamEntry {
    std::filesystem::path path;
    std::string mime_type;
    std::chrono::system_clock::time_point last_accessed_at;
    std::uint64_t byte_count = 0;
    // ServedMediaFile::root: where a source served as it is is read beneath.
    std::filesystem::path root;
};

// The prepared streams of the process by id. The mutex is held for in-memory
// work only, never across file work or a conversion.
class MediaStreamRegistry {
public:
    explicit MediaStreamRegistry(std::shared_ptr<platform::async::Clock> clock);

    platform::async::Clock& clock() const { return *clock_; }
    platform::async::AsyncMutex& mutex() { return mutex_; }
    // Guarded by mutex().
    std::map<std::string, MediaStreamEntry>& entries() { return entries_; }

private:
    std::shared_ptr<platform::async::Clock> clock_;
    platform::async::AsyncMutex mutex_;
    std::map<std::string, MediaStreamEntry> entries_;
};

// The application's registry, made on the system clock on first use.
std::shared_ptr<MediaStreamRegistry> media_stream_registry(platform::shell::AppHandle& app);

// Blocking. "mobile-media-streams/{hash}.{ext}", the hash over
// "{source}:{contentVersion}:{ext}"; the folder is created.
std::expected<std::filesystem::path, RpcError> mobile_media_stream_path(const platform::shell::AppHandle& app,
                                                                        const std::filesystem::path& source,
                                                                        std::string_view content_version,
                                                                        MediaStreamOutputFormat format);

// Converts `source` with ffmpeg, reading `source_file` (the descriptor
// admitted and hashed), into a temporary file beside `cache_path` and
// publishes it there while that file still has `fingerprint`'s SHA-256.
platform::async::Task<std::expected<void, RpcError>> create_mobile_media_stream(
    std::filesystem::path source, std::filesystem::path cache_path, MediaStreamOutputFormat format,
    content::PreviewFingerprint fingerprint, std::shared_ptr<const platform::process::UniqueFd> source_file);

struct ServedMediaFile {
    std::filesystem::path path;
    std::string content_version;
    // For the source itself, the folder it was admitted under (canonical, as
    // `path` is): every read opens it beneath that folder without following
    // links. Empty for a converted copy, a file of the program's own cache.
    std::filesystem::path root;
};
// The source itself for a passthrough, else its cached conversion (made when
// missing). `fingerprint` is the source's, taken from a descriptor opened
// beneath where it was admitted (content::fingerprint_remote_preview_file).
platform::async::Task<std::expected<ServedMediaFile, RpcError>> prepare_mobile_media_stream_file(
    std::shared_ptr<platform::shell::AppHandle> app, std::filesystem::path source, MediaStreamOutputFormat format,
    content::RemotePreviewFingerprint fingerprint);

// Blocking. Deletes the files of the stream cache last changed before
// `cutoff` that no registered stream serves; gives the deleted paths. Then
// removes the temporaries that no live conversion holds, whatever the cutoff
// (remove_abandoned_preview_temporaries); those are not in the answer.
std::vector<std::filesystem::path> stale_mobile_media_stream_cache_paths(
    const platform::shell::AppHandle& app, std::chrono::system_clock::time_point cutoff,
    const std::set<std::filesystem::path>& registered);

// Prunes the registry of idle streams and the cache of their stale files. Never fails.
platform::async::Task<void> cleanup_stale_mobile_media_streams(std::shared_ptr<platform::shell::AppHandle> app);

} // namespace tovalo::remote_api::handlers::files::media
