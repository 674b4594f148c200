/*
 * Turns a fingerprinted source into a file that can be served by byte ranges, and clears away what
 * is no longer used. A preparation either hands back the source itself or looks for a converted
 * copy under a name derived from path, content version and extension, running ffmpeg when that
 * name is absent. Clean-up works from one cutoff for registry and folder: idle entries go first,
 * then old files no remaining entry names, then entries whose file was just deleted. The
 * registry's mutex is taken around the map work and released while the folder is scanned.
 */
#include "remote_api/handlers/files/media/media_stream_cache.hpp"

#include "platform/async/runtime.hpp"
#include "remote_api/handlers/files/dispatch_and_workspace.hpp"
#include "platform/shell/app_handle.hpp"
#include "remote_api/handlers/files/content/preview_source.hpp"
#include "remote_api/handlers/files/media/media_rendition_cache.hpp"
#include "utils/content/hashing.hpp"
#include "utils/media/ffmpeg/conversions.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <system_error>

namespace tovalo::remote_api::handlers::files::media {

namespace {

namespace fs = std::filesystem;
namespace async = platform::async;
using WallTime = std::chrono::system_clock::time_point;


// The moment before which a stream or file counts as idle. With an expiry of 172,800 seconds, a
// clock at 200,000 seconds after the epoch gives 27,200; a clock at 100,000 would give a time
// before the epoch, so the epoch itself is returned and nothing dated after it is stale.
WallTime cutoff_from(WallTime now) {
    const auto expiry = std::chrono::duration_cast<WallTime::duration>(kMediaStreamIdleExpiry);
    if (now - WallTime{} < expiry) return WallTime{};
    return now - expiry;
}

// Seconds and nanoseconds are added before the cast, so the result keeps the fraction of a second
// as far as the system clock's tick can hold it and compares directly with the cutoff.
WallTime modification_time(const struct stat& st) {
    return WallTime{std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
}

} // namespace

MediaStreamRegistry::MediaStreamRegistry(std::shared_ptr<platform::async::Clock> clock) : clock_(std::move(clock)) {}

std::shared_ptr<MediaStreamRegistry> media_stream_registry(platform::shell::AppHandle& app) {
    if (auto registry = app.try_state<MediaStreamRegistry>()) return registry;
    (void)app.manage<MediaStreamRegistry>(std::make_shared<MediaStreamRegistry>(platform::async::SystemClock::shared()));
    // Whichever registration came first is the one every request shares.
    return app.try_state<MediaStreamRegistry>();
}

// New content or another extension gives another name, so a copy made from older content is not
// found again; it stays until the clean-up takes it. For version "ab" and extension "m4a" the
// hashed text is "{source}:ab:m4a" and the file is "{hash}.m4a".
std::expected<fs::path, RpcError> mobile_media_stream_path(const platform::shell::AppHandle& app, const fs::path& source,
                                                           std::string_view content_version,
                                                           MediaStreamOutputFormat format) {
    const std::string ext = stream_format_extension(format, source);
    const auto hash = utils::content::hash_string(fmt::format("{}:{}:{}", source.string(), content_version, ext));
    auto directory = media_cache_directory(app, "mobile-media-streams", "media stream");
    if (!directory) return directory;
    return *directory / fmt::format("{}.{}", hash, ext);
}

async::Task<std::expected<void, RpcError>> create_mobile_media_stream(
    fs::path source, fs::path cache_path, MediaStreamOutputFormat format, content::PreviewFingerprint fingerprint,
    std::shared_ptr<const platform::process::UniqueFd> source_file) {
    // ffmpeg reads the descriptor admitted and hashed, never the path.
    auto input = admitted_media_input(source_file, static_cast<std::uint64_t>(fingerprint.metadata.st_size));
    if (!input) co_return std::unexpected(std::move(input).error());
    auto temporary = RenditionTempFile::create(cache_path);
    if (!temporary) co_return std::unexpected(std::move(temporary).error());
    // The arguments are built from the input before the next statement moves it into the run; the
    // two must stay in this order.
    auto args = format == MediaStreamOutputFormat::M4a
                    ? utils::media::ffmpeg::m4a_audio_arguments(*input, temporary->path())
                    : utils::media::ffmpeg::mp4_video_arguments(*input, temporary->path());
    auto ran = co_await run_ffmpeg(std::move(args), std::move(*input));
    if (!ran) co_return std::unexpected(std::move(ran).error());
    if (ran->outcome == FfmpegOutcome::TimedOut)
        co_return std::unexpected(
            internal_failure(fmt::format("Timed out creating media stream after {} seconds", media_wait_seconds())));
    // A run that failed for want of packets is let through here, so that ensure_output_made
    // answers it with the message that ffmpeg made nothing of the file.
    if (ran->failed && !ran->no_packet)
        co_return std::unexpected(internal_failure("Failed to create media stream: ffmpeg could not convert the file"));
    if (auto made = ensure_output_made(*temporary, *ran, "Failed to create media stream"); !made)
        co_return std::unexpected(std::move(made).error());
    // Awaited here rather than handed on, because the temporary is deleted when this coroutine
    // ends and must exist until publishing is done.
    co_return co_await content::publish_verified_preview(std::move(source), std::move(fingerprint.sha256),
                                                         temporary->path(), std::move(cache_path), std::move(source_file));
}

async::Task<std::expected<ServedMediaFile, RpcError>> prepare_mobile_media_stream_file(
    std::shared_ptr<platform::shell::AppHandle> app, fs::path source, MediaStreamOutputFormat format,
    content::RemotePreviewFingerprint fingerprint) {
    // A file of no bytes has no sample to play, passed through or converted.
    if (fingerprint.fingerprint.metadata.st_size == 0)
        co_return std::unexpected(nothing_made("Failed to create media stream"));
    // The source keeps its own hash as content version and carries the root it was admitted under,
    // which later reads need. No cache file is made or looked up.
    if (format == MediaStreamOutputFormat::Passthrough)
        co_return ServedMediaFile{std::move(fingerprint.admitted.canonical), std::move(fingerprint.fingerprint.sha256),
                                  std::move(fingerprint.admitted.root)};
    auto cache_path = co_await async::spawn_blocking([app, source, version = fingerprint.fingerprint.sha256, format] {
        return mobile_media_stream_path(*app, source, version, format);
    });
    if (!cache_path) co_return std::unexpected(std::move(cache_path).error());
    const bool present = co_await async::spawn_blocking([path = *cache_path] { return content::is_existing_regular_file(path); });
    if (!present) {
        // Source, fingerprint and descriptor are moved away here; below this call just the cache
        // path may be used.
        auto created = co_await create_mobile_media_stream(std::move(source), *cache_path, format,
                                                           std::move(fingerprint.fingerprint), std::move(fingerprint.file));
        if (!created) co_return std::unexpected(std::move(created).error());
    }
    // The copy is fingerprinted whether it was found or just made: the version handed out is the
    // hash of the converted bytes, not that of the source.
    auto converted = co_await content::fingerprint_preview_file(*cache_path);
    if (!converted) co_return std::unexpected(std::move(converted).error());
    co_return ServedMediaFile{std::move(*cache_path), std::move(converted->sha256), {}};
}

std::vector<fs::path> stale_mobile_media_stream_cache_paths(const platform::shell::AppHandle& app, WallTime cutoff,
                                                            const std::set<fs::path>& registered) {
    std::vector<fs::path> deleted;
    const fs::path& cache = app.directories().cache;
    if (cache.empty()) return deleted;
    std::error_code ec;
    fs::directory_iterator it(cache / "mobile-media-streams", ec);
    // A folder that cannot be opened, for example because no stream was ever converted, means
    // there is nothing to delete and is no error.
    if (ec) return deleted;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        // Conversions being written, or left by a process that was killed:
        // removed below when nobody holds them, whatever their age.
        if (const std::string name = path.filename().string(); name.starts_with(".preview-") && name.ends_with(".tmp"))
            continue;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        // Protection is by path as spelled, so the registered paths must be formed from the same
        // cache folder as the ones listed here.
        if (registered.contains(path) || !S_ISREG(st.st_mode)) continue;
        // A file changed exactly at the cutoff stays: with a cutoff of 27,200 seconds, one of
        // 27,199 goes and one of 27,200 is kept.
        if (modification_time(st) >= cutoff) continue;
        std::error_code removed;
        // A file that was already gone makes remove() answer false without an error, so the list
        // holds just what this call deleted.
        if (fs::remove(path, removed) && !removed) deleted.push_back(path);
    }
    (void)remove_abandoned_preview_temporaries(cache / "mobile-media-streams");
    return deleted;
}

async::Task<void> cleanup_stale_mobile_media_streams(std::shared_ptr<platform::shell::AppHandle> app) {
    auto registry = media_stream_registry(*app);
    const WallTime cutoff = cutoff_from(registry->clock().wall_now());
    // A copy of the paths still in use, taken under the lock, lets the scan run without it. An old
    // copy that was played recently is in this set and survives whatever its modification time.
    std::set<fs::path> registered;
    {
        auto guard = co_await registry->mutex().lock();
        std::erase_if(registry->entries(), [&](const auto& item) { return item.second.last_accessed_at < cutoff; });
        for (const auto& [id, entry] : registry->entries()) registered.insert(entry.path);
    }
    auto deleted = co_await async::spawn_blocking([app, cutoff, registered = std::move(registered)] {
        return stale_mobile_media_stream_cache_paths(*app, cutoff, registered);
    });
    if (deleted.empty()) co_return;
    const std::set<fs::path> gone(deleted.begin(), deleted.end());
    // The lock is taken anew because the map may have changed during the scan: a stream registered
    // meanwhile for a file that was then deleted would otherwise point at nothing.
    auto guard = co_await registry->mutex().lock();
    std::erase_if(registry->entries(), [&](const auto& item) { return gone.contains(item.second.path); });
}

} // namespace tovalo::remote_api::handlers::files::media
