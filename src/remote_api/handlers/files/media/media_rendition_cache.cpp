/*
 * Turns a media file into a smaller still image or an M4A sound file with ffmpeg, keeps the
 * results in a cache folder and answers requests for chunks of them. A conversion writes to a
 * locked temporary in the folder of the final file, and only output that was really made goes on
 * to be published under a name hashed from source, content version, purpose and format.
 * RenditionCacheIndex keeps the folder within a byte limit by removing the least recently used
 * files, passing over those that somebody holds. Its maps and total are shared between threads and
 * guarded by one mutex, which load and touch expect to be locked already.
 */
#include "remote_api/handlers/files/media/media_rendition_cache.hpp"

#include "platform/async/runtime.hpp"
#include "remote_api/handlers/files/dispatch_and_workspace.hpp"
#include "platform/fs/errno_text.hpp"
#include "platform/json/json.hpp"
#include "platform/process/child.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/text/utf8.hpp"
#include "remote_api/handlers/files/content/chunks.hpp"
#include "remote_api/handlers/files/content/preview_source.hpp"
#include "remote_api/handlers/files/media/svg_rendition.hpp"
#include "utils/content/hashing.hpp"
#include "platform/log/log.hpp"
#include "utils/media/ffmpeg/command.hpp"
#include "utils/media/ffmpeg/conversions.hpp"
#include "utils/text/unicode.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <ranges>
#include <system_error>
#include <tuple>

namespace tovalo::remote_api::handlers::files::media {

namespace {

namespace fs = std::filesystem;
namespace async = platform::async;
using platform::json::Json;
constexpr std::string_view kMediaLogTarget = "app::remote_api::files::media";


#ifdef TOVALO_TEST_SEAMS
// An override without an ffmpeg path still counts as one: the empty path is handed on to
// command_for_resolved instead of falling back to the normal lookup.
struct MediaToolsOverride {
    std::optional<fs::path> ffmpeg;
    platform::process::Duration limit;
};
std::mutex g_tools_lock;
std::optional<MediaToolsOverride> g_tools;
// Returns a copy, so the caller can go on using it after the lock is gone, even if the override is
// cleared meanwhile.
std::optional<MediaToolsOverride> tools_override() {
    std::lock_guard guard(g_tools_lock);
    return g_tools;
}
#endif

Result<platform::process::Command> ffmpeg_command() {
#ifdef TOVALO_TEST_SEAMS
    if (auto tools = tools_override()) return utils::media::ffmpeg::command_for_resolved("ffmpeg", tools->ffmpeg);
#endif
    return utils::media::ffmpeg::background_command("ffmpeg");
}

// For M4A the MIME type and the purpose play no part. For a still frame, the input is treated as
// video only if its MIME type starts with "video/"; a missing type counts as not video.
std::vector<std::string> rendition_arguments(const utils::media::ffmpeg::MediaInput& input,
                                             const std::optional<std::string>& mime, const fs::path& output,
                                             FileMediaRenditionPurpose purpose, MediaRenditionOutputFormat format) {
    if (format == MediaRenditionOutputFormat::M4a) return utils::media::ffmpeg::m4a_audio_arguments(input, output);
    return utils::media::ffmpeg::still_frame_arguments(input, mime && mime->starts_with("video/"),
                                                       purpose_size_bound(purpose), purpose_jpeg_quality_value(purpose),
                                                       output);
}

// When a rendition was last used: the later of its access time (set at each
// use) and its modification time (its making).
std::tuple<std::int64_t, std::int64_t> rendition_last_use(const struct stat& st) {
    // Tuples compare seconds first and nanoseconds second, so (10, 900) comes before (11, 0).
    const auto as_tuple = [](const timespec& t) { return std::tuple<std::int64_t, std::int64_t>{t.tv_sec, t.tv_nsec}; };
    return std::max(as_tuple(st.st_atim), as_tuple(st.st_mtim));
}

void mark_rendition_used_on_disk(const fs::path& path) {
    // The first entry sets the access time to now, the second leaves the modification time alone.
    // Being set explicitly, the access time is right even on a mount that does not record reads. A
    // failure is ignored: it only makes the order found by the next load less exact.
    const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
    (void)::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

} // namespace

// Fills the index from disk once, on the first hold. Later calls return at once whatever folder
// they name, so one index serves one folder. The order of use survives a restart because it is
// rebuilt from the file times.
void RenditionCacheIndex::load(const fs::path& folder) {
    if (loaded_) return;
    loaded_ = true;
    struct Found {
        std::tuple<std::int64_t, std::int64_t> used;
        fs::path path;
        std::uint64_t bytes;
    };
    std::vector<Found> found;
    // Left by a process killed mid-conversion; nobody would remove them.
    (void)remove_abandoned_preview_temporaries(folder);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        // Temporaries (".preview-XXXXXX.tmp") are being written: not renditions yet.
        if (entry.path().filename().native().starts_with('.')) continue;
        struct stat st {};
        // lstat does not follow links, so a symbolic link is never counted or later removed as a
        // rendition.
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        found.push_back({rendition_last_use(st), entry.path(), static_cast<std::uint64_t>(st.st_size)});
    }
    // Oldest first, so the numbers handed out below rise with recency. Files with equal times are
    // ordered by path, which keeps the result the same from run to run.
    std::ranges::sort(found, [](const Found& a, const Found& b) { return std::tie(a.used, a.path) < std::tie(b.used, b.path); });
    for (auto& file : found) {
        // Each use gets a fresh number, so a number stands for one file in by_use_ and the
        // smallest one belongs to the least recently used file.
        const std::uint64_t use = next_use_++;
        entries_.emplace(file.path, Entry{file.bytes, use, 0});
        by_use_.emplace(use, std::move(file.path));
        total_ += file.bytes;
    }
}

// Makes the file the most recently used, adding it to the index if it is new there. The caller
// must hold mutex_. Returns end() when an unknown path is not a regular file, and then nothing is
// changed.
std::map<fs::path, RenditionCacheIndex::Entry>::iterator RenditionCacheIndex::touch(const fs::path& path) {
    auto it = entries_.find(path);
    if (it == entries_.end()) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return entries_.end();
        // The last_used of 0 is replaced below before it can reach by_use_.
        it = entries_.emplace(path, Entry{static_cast<std::uint64_t>(st.st_size), 0, 0}).first;
        total_ += it->second.bytes;
    } else {
        // The old number has to go before a new one is given; otherwise by_use_ would name the
        // file twice, and evicting it through one number would leave the other pointing at no
        // entry.
        by_use_.erase(it->second.last_used);
    }
    it->second.last_used = next_use_++;
    by_use_.emplace(it->second.last_used, path);
    mark_rendition_used_on_disk(path);
    return it;
}

// Undoes one hold. The entry may be gone or have no holders left, and then this does nothing, so
// the count cannot drop below zero.
void RenditionCacheIndex::release(const fs::path& path) {
    std::lock_guard guard(mutex_);
    auto it = entries_.find(path);
    if (it != entries_.end() && it->second.holders > 0) --it->second.holders;
}

// Returns a token that keeps published from evicting the file until the last copy of the token is
// gone. Callers can hold the same file several times, since holders are counted.
std::shared_ptr<const void> RenditionCacheIndex::hold(const fs::path& path) {
    std::lock_guard guard(mutex_);
    load(path.parent_path());
    auto it = touch(path);
    // There is no file to protect, yet the caller still gets a non-null token, one whose end
    // releases nothing.
    if (it == entries_.end()) return std::make_shared<const int>(0);
    ++it->second.holders;
    // Not copyable, so one increment of holders is matched by one release. It owns a share of the
    // index, which therefore outlives every token.
    class Hold {
    public:
        Hold(std::shared_ptr<RenditionCacheIndex> index, fs::path path) : index_(std::move(index)), path_(std::move(path)) {}
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { index_->release(path_); }

    private:
        std::shared_ptr<RenditionCacheIndex> index_;
        fs::path path_;
    };
    return std::make_shared<const Hold>(shared_from_this(), path);
}

// Records a newly made rendition and then evicts the least recently used ones until the total
// fits. With a limit of 100, a held A of 40, then B of 30 and the new C of 50, the total is 120: A
// is skipped, B is removed, and the loop stops at 90. If only held files and the new one are left,
// the total stays above the limit.
std::shared_ptr<const void> RenditionCacheIndex::published(const fs::path& path) {
    // Must come before the lock below, because hold locks the same mutex itself. The token also
    // protects the new file in the gap between the two locks.
    auto held = hold(path);
    std::lock_guard guard(mutex_);
    for (auto use = by_use_.begin(); total_ > max_bytes_ && use != by_use_.end();) {
        auto entry = entries_.find(use->second);
        if (use->second == path || entry->second.holders > 0) {
            ++use;
            continue;
        }
        // One that cannot be removed still takes its room.
        if (::unlink(use->second.c_str()) != 0 && errno != ENOENT) {
            ++use;
            continue;
        }
        // Also reached when the file was already gone (ENOENT), as its bytes no longer take up
        // room. All three records change together, and erase returns the next file to look at.
        total_ -= entry->second.bytes;
        entries_.erase(entry);
        use = by_use_.erase(use);
    }
    return held;
}

// Does not load the folder, so before the first hold this is 0 whatever lies on disk.
std::uint64_t RenditionCacheIndex::total_bytes() {
    std::lock_guard guard(mutex_);
    return total_;
}

// One index has to serve the whole app, since holders and totals mean nothing if split over
// several. After manage the state is read back, so the caller gets the index that the app keeps
// and not merely the one made here.
std::shared_ptr<RenditionCacheIndex> rendition_cache_index(platform::shell::AppHandle& app) {
    if (auto index = app.try_state<RenditionCacheIndex>()) return index;
    (void)app.manage<RenditionCacheIndex>(std::make_shared<RenditionCacheIndex>());
    return app.try_state<RenditionCacheIndex>();
}

platform::process::Duration media_wait_limit() {
#ifdef TOVALO_TEST_SEAMS
    if (auto tools = tools_override()) return tools->limit;
#endif
    return kMediaWaitLimit;
}

// Keeps fractions for the timeout message: a limit of 1500 ms gives 1.5.
double media_wait_seconds() { return std::chrono::duration<double>(media_wait_limit()).count(); }

// Creates the folder if needed and returns its path; an existing folder is no error. The name must
// be relative, because joining an absolute path would drop the cache folder in front of it.
std::expected<fs::path, RpcError> media_cache_directory(const platform::shell::AppHandle& app, std::string_view name,
                                                        std::string_view what) {
    const fs::path& cache = app.directories().cache;
    // A relative cache path would put the folder wherever the process happens to be running, so it
    // is refused like an empty one.
    if (cache.empty() || !cache.is_absolute())
        return std::unexpected(internal_failure("Could not determine app cache directory: no cache folder is known"));
    const fs::path directory = cache / name;
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec)
        return std::unexpected(
            internal_failure(fmt::format("Failed to create {} cache directory {}: {}", what, directory.string(), ec.message())));
    return directory;
}

std::expected<fs::path, RpcError> mobile_media_renditions_folder(const platform::shell::AppHandle& app) {
    return media_cache_directory(app, "mobile-media-renditions", "media rendition");
}

// The same four inputs lead to the same file, and a new content version leads to a new one, so an
// outdated rendition is not found again and simply ages out of the cache. The name must not begin
// with a dot, or load would skip it.
std::expected<fs::path, RpcError> mobile_media_rendition_path(const platform::shell::AppHandle& app,
                                                              const fs::path& source, std::string_view content_version,
                                                              FileMediaRenditionPurpose purpose,
                                                              MediaRenditionOutputFormat format) {
    const auto hash = utils::content::hash_string(
        fmt::format("{}:{}:{}:{}", source.string(), content_version, purpose_name(purpose), format_extension(format)));
    auto directory = mobile_media_renditions_folder(app);
    if (!directory) return directory;
    return *directory / fmt::format("{}-{}.{}", purpose_name(purpose), hash, format_extension(format));
}

// Uses the final file's own folder, which puts both on the same file system and lets load find the
// temporary should it be left behind.
std::expected<RenditionTempFile, RpcError> RenditionTempFile::create(const fs::path& final_path) {
    return create_in(final_path.parent_path());
}

std::expected<RenditionTempFile, RpcError> RenditionTempFile::create_in(const fs::path& folder) {
    std::string name = (folder / ".preview-XXXXXX.tmp").string();
    // Replaces the XXXXXX within name itself, so name is the real path afterwards. The 4 is the
    // length of ".tmp", which must directly follow the Xs. remove_abandoned_preview_temporaries
    // looks for this same prefix and ending.
    const int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
    if (fd < 0) return std::unexpected(internal_failure("Failed to create preview output: " + platform::fs::errno_text(errno)));
    platform::process::UniqueFd lock(fd);
    // Held on the open file, so it ends with this process however it ends.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because unlink may overwrite errno.
        const int err = errno;
        ::unlink(name.c_str());
        return std::unexpected(internal_failure("Failed to create preview output: " + platform::fs::errno_text(err)));
    }
    return RenditionTempFile(fs::path(name), std::move(lock));
}

// Removes the temporaries whose owner has died and returns how many went. A file must be regular,
// old enough, unlocked and still under its name; one that fails a test is left alone and the
// search goes on.
std::size_t remove_abandoned_preview_temporaries(const fs::path& folder) {
    std::size_t removed = 0;
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return removed;
    const platform::process::UniqueFd dir_fd(dir);
    const auto now = std::chrono::system_clock::now();
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(".preview-") || !name.ends_with(".tmp")) continue;
        // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a FIFO with that name from
        // blocking the open until a writer appears.
        const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) continue;
        const platform::process::UniqueFd file(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto changed = std::chrono::system_clock::time_point{
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                            std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
        // The age also covers the moment in create_in when a new file exists but is not locked
        // yet.
        if (now - changed < kAbandonedTemporaryAge) continue;
        // A live owner holds the lock for as long as its temporary exists.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;
        // Still the file that was found under that name.
        struct stat named {};
        // unlinkat goes by name, and the name may have passed to another file since it was opened.
        // Device and inode together show whether it still means the file that was locked.
        if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_ino != st.st_ino ||
            named.st_dev != st.st_dev)
            continue;
        if (::unlinkat(dir, name.c_str(), 0) == 0) ++removed;
    }
    return removed;
}

// Shared by the empty source and the empty output, so both give the caller the same wording.
RpcError nothing_made(std::string_view failure) {
    return internal_failure(fmt::format("{}: ffmpeg made nothing of the file", failure));
}

// A good exit status is not enough: the output must also be a regular file with at least one byte.
// A run marked no_packet is refused without looking at the file.
std::expected<void, RpcError> ensure_output_made(const RenditionTempFile& temporary, const FfmpegRun& run,
                                                 std::string_view failure) {
    struct stat st {};
    if (!run.no_packet && ::stat(temporary.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) return {};
    return std::unexpected(nothing_made(failure));
}

// Removes the temporary on every way out, failed conversions included. A file that is no longer
// there is no error, and an empty path means there is nothing to remove.
RenditionTempFile::~RenditionTempFile() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove(path_, ignored);
}

// Works on the open descriptor and not on a path, so a file later put under the same name does not
// change what is converted.
std::expected<utils::media::ffmpeg::MediaInput, RpcError> admitted_media_input(
    std::shared_ptr<const platform::process::UniqueFd> file, std::uint64_t size) {
    auto input = utils::media::ffmpeg::MediaInput::of_descriptor(std::move(file), size);
    if (!input) return std::unexpected(internal_failure(input.error().detail()));
    return std::move(*input);
}

// An error means that ffmpeg could not be run or that the input was rejected. A timeout and a bad
// exit status come back as values, leaving the caller to word the failure.
async::Task<std::expected<FfmpegRun, RpcError>> run_ffmpeg(std::vector<std::string> args,
                                                            utils::media::ffmpeg::MediaInput input) {
    auto command = ffmpeg_command();
    if (!command) co_return std::unexpected(internal_failure(command.error().detail()));
    command->args(std::move(args));
    auto ran = co_await utils::media::ffmpeg::run_on_input(std::move(*command), std::move(input), media_wait_limit());
    // A validation error is blamed on the request, anything else on this side.
    if (!ran && ran.error().kind() == ErrorKind::ValidationError)
        co_return std::unexpected(RpcError::invalid_params(ran.error().detail()));
    if (!ran) co_return std::unexpected(internal_failure("Failed to run ffmpeg: " + ran.error().detail()));
    // An empty optional inside a successful result stands for a run that hit the time limit.
    if (!*ran) co_return FfmpegRun{FfmpegOutcome::TimedOut, false};
    if ((*ran)->status.success()) co_return FfmpegRun{};
    // What ffmpeg says names the program's own pipes and whatever the file
    // names: it stays in the log of this computer, never in an answer.
    std::string stderr_text = platform::text::from_utf8_lossy((*ran)->stderr_bytes);
    LOG_WARN(kMediaLogTarget, "ffmpeg failed ({}): {}", (*ran)->status.to_string(),
             utils::text::trim(stderr_text).substr(0, 2000));
    bool no_packet = false;
    // One matching line anywhere is enough, but the whole line must match. Trimming takes off a
    // trailing carriage return.
    for (const auto line : std::views::split(std::string_view(stderr_text), '\n'))
        no_packet = no_packet || utils::text::trim(std::string_view(line)) == utils::media::ffmpeg::kEmptyOutputLine;
    // The outcome only says that the run ended in time, while failed carries the bad exit status,
    // so a caller has to look at both.
    co_return FfmpegRun{FfmpegOutcome::Succeeded, true, no_packet};
}

// Returns the temporary itself, so the finished file lives as long as the caller keeps the result.
// On each error path after its creation it is deleted by its destructor.
async::Task<std::expected<RenditionTempFile, RpcError>> convert_media_rendition(
    std::optional<std::string> mime_type, fs::path folder, FileMediaRenditionPurpose purpose,
    MediaRenditionOutputFormat format, std::shared_ptr<const platform::process::UniqueFd> source_file,
    std::uint64_t source_bytes) {
    // A FIFO or a device is refused before anything is written or run.
    auto input = admitted_media_input(std::move(source_file), source_bytes);
    if (!input) co_return std::unexpected(std::move(input).error());
    // An empty file can yield no frame or sound, so ffmpeg is not started for it.
    if (source_bytes == 0) co_return std::unexpected(nothing_made("Failed to create media rendition"));
    auto temporary = RenditionTempFile::create_in(folder);
    if (!temporary) co_return std::unexpected(std::move(temporary).error());
    auto ran = co_await run_ffmpeg(rendition_arguments(*input, mime_type, temporary->path(), purpose, format),
                                   std::move(*input));
    if (!ran) co_return std::unexpected(std::move(ran).error());
    if (ran->outcome == FfmpegOutcome::TimedOut)
        co_return std::unexpected(
            internal_failure(fmt::format("Timed out creating media rendition after {} seconds", media_wait_seconds())));
    // A failure with no_packet passes this check on purpose and gets the more exact "made nothing"
    // answer from ensure_output_made.
    if (ran->failed && !ran->no_packet)
        co_return std::unexpected(internal_failure("Failed to create media rendition: ffmpeg could not convert the file"));
    if (auto made = ensure_output_made(*temporary, *ran, "Failed to create media rendition"); !made)
        co_return std::unexpected(std::move(made).error());
    co_return std::move(*temporary);
}

async::Task<std::expected<void, RpcError>> create_mobile_media_rendition(
    fs::path source, std::optional<std::string> mime_type, std::string content_version, fs::path final_path,
    FileMediaRenditionPurpose purpose, MediaRenditionOutputFormat format,
    std::shared_ptr<const platform::process::UniqueFd> source_file, std::uint64_t source_bytes) {
    // SVG takes a path of its own, without convert_media_rendition. A missing MIME type does not
    // equal the string and goes on to ffmpeg.
    if (mime_type == "image/svg+xml")
        co_return co_await create_svg_rendition(std::move(source), std::move(content_version), std::move(final_path),
                                                purpose, format, std::move(source_file));
    // source_file is copied here, not moved, because publishing needs the same open file again.
    auto temporary = co_await convert_media_rendition(std::move(mime_type), final_path.parent_path(), purpose, format,
                                                      source_file, source_bytes);
    if (!temporary) co_return std::unexpected(std::move(temporary).error());
    // temporary stays alive in this coroutine until publishing has ended, so its file cannot
    // vanish halfway.
    co_return co_await content::publish_verified_preview(std::move(source), std::move(content_version), temporary->path(),
                                                         std::move(final_path), std::move(source_file));
}

// The numbers must stay in step with the order of the record's field list. TRY leaves at the first
// value of the wrong type and passes its error on.
Result<void> FileMediaRenditionRpcParams::read_field(std::size_t index, const Json& value) {
    switch (index) {
    case 0: path = TRY(platform::json::read_string(value)); break;
    case 1: project_directory = TRY(platform::json::read_string(value)); break;
    case 2: purpose = TRY(read_purpose(value)); break;
    case 3: allow_external_media = TRY(platform::json::read_bool(value)); break;
    case 4: mime_type = TRY(platform::json::read_string(value)); break;
    case 5: content_version = TRY(platform::json::read_string(value)); break;
    // Takes every index above 5, so a new field needs a case of its own before this one.
    default: offset = TRY(platform::json::read_u64(value)); break;
    }
    return {};
}

// Gets the rendition prepared first and then reads one chunk of it. The offset counts within the
// rendition file, not within the original.
async::Task<DispatchResult> handle_files_read_media_rendition(std::shared_ptr<platform::shell::AppHandle> app,
                                                              FileMediaRenditionRpcParams params) {
    // Leaving out allowExternalMedia means false, so external media has to be asked for.
    content::PreviewRequest request{std::move(params.project_directory), std::move(params.path),
                                    std::move(params.mime_type), params.allow_external_media.value_or(false)};
    auto rendition = co_await content::prepared_preview_rendition(std::move(app), std::move(request), params.purpose,
                                                                  std::move(params.content_version));
    if (!rendition) co_return std::unexpected(std::move(rendition).error());
    auto chunk = co_await content::read_file_chunk(rendition->path, params.offset, rendition->mime_type);
    if (!chunk) co_return chunk;
    (*chunk)["originalByteCount"] = rendition->byte_count;
    (*chunk)["contentVersion"] = rendition->content_version;
    (*chunk)["modifiedAt"] = rendition->modified_at_ms ? Json(*rendition->modified_at_ms) : Json(nullptr);
    co_return chunk;
}

#ifdef TOVALO_TEST_SEAMS
// There is a single slot, and the destructor clears it without restoring an earlier value. Two of
// these must therefore not overlap: the end of one would also drop the override of the other.
ScopedMediaToolsForTests::ScopedMediaToolsForTests(std::optional<fs::path> ffmpeg, platform::process::Duration limit) {
    std::lock_guard guard(g_tools_lock);
    g_tools = MediaToolsOverride{std::move(ffmpeg), limit};
}
ScopedMediaToolsForTests::~ScopedMediaToolsForTests() {
    std::lock_guard guard(g_tools_lock);
    g_tools.reset();
}
#endif

} // namespace tovalo::remote_api::handlers::files::media
