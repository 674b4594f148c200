// Phone-sized renditions of media files: made once per source content,
// purpose and format by ffmpeg or by drawing an SVG, kept in the cache folder
// "mobile-media-renditions" under names derived from the source's SHA-256, and
// read back in chunks by "files.readMediaRendition", which never converts.
// The folder is bounded in bytes: past the bound the least recently used
// renditions are removed, never one that is being read.
#pragma once

#include "platform/async/task_fwd.hpp"
#include "platform/process/child.hpp"
#include "platform/process/command.hpp"
#include "remote_api/handlers/files/media/media_formats.hpp"
#include "remote_api/handlers/namespace_dispatchers.hpp"
#include "remote_api/params.hpp"
#include "utils/media/ffmpeg/input.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::remote_api::handlers::files::media {

// How long ffmpeg and an SVG drawing may take.
inline constexpr std::chrono::seconds kMediaWaitLimit{40};
// kMediaWaitLimit; in test builds, that of the innermost live ScopedMediaToolsForTests.
platform::process::Duration media_wait_limit();
// The same in seconds, as the time-out messages name it ("40").
double media_wait_seconds();

// The application's cache folder joined with `name`, created with its parents.
// -32603 "Could not determine app cache directory: {}" or "Failed to create
// {what} cache directory {}: {}".
std::expected<std::filesystem::path, RpcError> media_cache_directory(const platform::shell::AppHandle& app,
                                                                     std::string_view name, std::string_view what);

// Blocking. The folder "mobile-media-renditions" of the cache, created when absent.
std::expected<std::filesystem::path, RpcError> mobile_media_renditions_folder(const platform::shell::AppHandle& app);

// Blocking. "mobile-media-renditions/{purpose}-{hash}.{ext}", the hash over
// "{source}:{contentVersion}:{purpose}:{ext}"; the folder is created.
std::expected<std::filesystem::path, RpcError> mobile_media_rendition_path(const platform::shell::AppHandle& app,
                                                                           const std::filesystem::path& source,
                                                                           std::string_view content_version,
                                                                           FileMediaRenditionPurpose purpose,
                                                                           MediaRenditionOutputFormat format);

// All renditions together take at most this many bytes, but for the one just
// made and those being read.
inline constexpr std::uint64_t kMaxRenditionCacheBytes = std::uint64_t{1} << 30;

// The renditions of the cache folder with their sizes and the order in which
// they were last used (made, found again by "files.getPreviewMetadata", or
// read), learnt from the folder on first use; the order outlives the process
// in each file's access time. Held in the application state. The mutex is
// held for the index and the removals it decides, never across a conversion.
class RenditionCacheIndex : public std::enable_shared_from_this<RenditionCacheIndex> {
public:
    explicit RenditionCacheIndex(std::uint64_t max_bytes = kMaxRenditionCacheBytes) : max_bytes_(max_bytes) {}

    // Blocking. The rendition at `path` (an existing file or not) is used now:
    // while the returned hold lives it is not removed; when it is not there
    // (any more), the hold is still given and protects nothing.
    std::shared_ptr<const void> hold(const std::filesystem::path& path);
    // Blocking. The rendition just published at `path` joins the index as the
    // most recently used, held as by hold(); then the least recently used of
    // the others that are not held are removed until all take at most the
    // bound (or only held ones are left).
    std::shared_ptr<const void> published(const std::filesystem::path& path);

    std::uint64_t max_bytes() const { return max_bytes_; }
    // The bytes of the renditions the index knows.
    std::uint64_t total_bytes();

private:
    struct Entry {
        std::uint64_t bytes = 0;
        std::uint64_t last_used = 0;
        std::size_t holders = 0;
    };
    // Under the mutex.
    void load(const std::filesystem::path& folder);
    std::map<std::filesystem::path, Entry>::iterator touch(const std::filesystem::path& path);
    void release(const std::filesystem::path& path);

    const std::uint64_t max_bytes_;
    std::mutex mutex_;
    bool loaded_ = false;
    std::map<std::filesystem::path, Entry> entries_;
    // last_used -> path: oldest first.
    std::map<std::uint64_t, std::filesystem::path> by_use_;
    std::uint64_t total_ = 0;
    std::uint64_t next_use_ = 0;
};

// The application's index, made with kMaxRenditionCacheBytes on first use.
std::shared_ptr<RenditionCacheIndex> rendition_cache_index(platform::shell::AppHandle& app);

// An empty ".preview-XXXXXX.tmp" beside a final path, deleted when dropped.
// While it lives it holds an exclusive lock (flock) on the file: a
// temporary nobody holds was left by a process that ended before it could
// delete it (killed mid-conversion), which remove_abandoned_preview_temporaries
// removes.
class RenditionTempFile {
public:
    // -32603 "Failed to create preview output: {}".
    static std::expected<RenditionTempFile, RpcError> create(const std::filesystem::path& final_path);
    // The same in `folder`, for a rendition whose final name is not known yet.
    static std::expected<RenditionTempFile, RpcError> create_in(const std::filesystem::path& folder);
    RenditionTempFile(RenditionTempFile&& other) noexcept
        : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}
    RenditionTempFile& operator=(RenditionTempFile&&) = delete;
    RenditionTempFile(const RenditionTempFile&) = delete;
    ~RenditionTempFile();
    const std::filesystem::path& path() const { return path_; }

private:
    RenditionTempFile(std::filesystem::path path, platform::process::UniqueFd lock)
        : path_(std::move(path)), lock_(std::move(lock)) {}
    std::filesystem::path path_;
    platform::process::UniqueFd lock_;
};

// A temporary younger than this is never taken for abandoned: it may be
// between its making and its lock.
inline constexpr std::chrono::seconds kAbandonedTemporaryAge{60};

// Blocking. Removes the ".preview-*.tmp" files of `folder` that no live
// RenditionTempFile holds (of this process or another) and that were last
// changed at least kAbandonedTemporaryAge ago; gives how many were removed.
std::size_t remove_abandoned_preview_temporaries(const std::filesystem::path& folder);

// The outcome of one bounded ffmpeg run.
enum class FfmpegOutcome { Succeeded, TimedOut };
struct FfmpegRun {
    FfmpegOutcome outcome = FfmpegOutcome::Succeeded;
    bool failed = false;  // a non-zero exit; what ffmpeg said goes to the log only
    // Failed for passing no packet to its output (utils::media::ffmpeg::kEmptyOutputLine).
    bool no_packet = false;
};

// -32603 "{failure}: ffmpeg made nothing of the file": what a source of no
// bytes is, and a conversion that passed no packet to its output or wrote
// nothing (a still image asked for as a video, whose poster frame at 0.1
// seconds does not exist; a sound file with a header and no sample).
RpcError nothing_made(std::string_view failure);
std::expected<void, RpcError> ensure_output_made(const RenditionTempFile& temporary, const FfmpegRun& run,
                                                 std::string_view failure);
// `file`'s first `size` bytes as ffmpeg is to read them: -32603 when it is
// not a regular file or cannot be inspected.
std::expected<utils::media::ffmpeg::MediaInput, RpcError> admitted_media_input(
    std::shared_ptr<const platform::process::UniqueFd> file, std::uint64_t size);
// Runs the application's ffmpeg with `args` (which name `input` through its
// arguments()) on the input's bytes, in a process group of its own; past
// media_wait_limit() the group is killed and the child reaped. -32602
// kMediaFormatNotAccepted when no accepted demuxer takes the file; -32603
// for a missing ffmpeg or a start failure ("Failed to run ffmpeg: {}").
platform::async::Task<std::expected<FfmpegRun, RpcError>> run_ffmpeg(std::vector<std::string> args,
                                                                     utils::media::ffmpeg::MediaInput input);

// The ffmpeg rendition of the first `source_bytes` bytes of `source_file` (a
// JPEG still or an M4A) for `purpose`, made in a temporary of `folder` and
// handed back unpublished; the failures of create_mobile_media_rendition.
platform::async::Task<std::expected<RenditionTempFile, RpcError>> convert_media_rendition(
    std::optional<std::string> mime_type, std::filesystem::path folder, FileMediaRenditionPurpose purpose,
    MediaRenditionOutputFormat format, std::shared_ptr<const platform::process::UniqueFd> source_file,
    std::uint64_t source_bytes);

// Makes the rendition of `source` in a temporary file beside `final_path` and
// publishes it there while the source still has `content_version`. The
// source is read through `source_file`, the descriptor that was admitted and
// hashed, never by its path: ffmpeg reads its first `source_bytes` bytes (the
// admitted size) through that descriptor (utils::media::ffmpeg::MediaInput).
// A run that ends well but writes nothing is a failure (ensure_output_made).
platform::async::Task<std::expected<void, RpcError>> create_mobile_media_rendition(
    std::filesystem::path source, std::optional<std::string> mime_type, std::string content_version,
    std::filesystem::path final_path, FileMediaRenditionPurpose purpose, MediaRenditionOutputFormat format,
    std::shared_ptr<const platform::process::UniqueFd> source_file, std::uint64_t source_bytes);

struct FileMediaRenditionRpcParams {
    static constexpr std::string_view kRecordName = "FileMediaRenditionRpcParams";
    static constexpr bool kDenyUnknownFields = true;
    static constexpr std::array<params::ParamField, 7> kFields{{{"path", false, params::ParamRole::Path},
                                                                {"projectDirectory", false, params::ParamRole::Project},
                                                                {"purpose"},
                                                                {"allowExternalMedia", true},
                                                                {"mimeType", true},
                                                                {"contentVersion"},
                                                                {"offset"}}};
    std::string path;
    std::string project_directory;
    FileMediaRenditionPurpose purpose = FileMediaRenditionPurpose::Thumbnail;
    std::optional<bool> allow_external_media;
    std::optional<std::string> mime_type;
    std::string content_version;
    std::uint64_t offset = 0;
    Result<void> read_field(std::size_t index, const nlohmann::json& value);
};

// One chunk of a prepared rendition with the source's "originalByteCount",
// "contentVersion" and "modifiedAt".
platform::async::Task<DispatchResult> handle_files_read_media_rendition(std::shared_ptr<platform::shell::AppHandle> app,
                                                                        FileMediaRenditionRpcParams params);

#ifdef TOVALO_TEST_SEAMS
// Test builds only: while alive, the media methods run `ffmpeg` (none: as if
// no ffmpeg were bundled) and bound ffmpeg and SVG drawing by `limit`.
class ScopedMediaToolsForTests {
public:
    ScopedMediaToolsForTests(std::optional<std::filesystem::path> ffmpeg, platform::process::Duration limit);
    ~ScopedMediaToolsForTests();
    ScopedMediaToolsForTests(const ScopedMediaToolsForTests&) = delete;
    ScopedMediaToolsForTests& operator=(const ScopedMediaToolsForTests&) = delete;
};
#endif

} // namespace tovalo::remote_api::handlers::files::media
