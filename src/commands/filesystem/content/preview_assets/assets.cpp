/*
 * Turns a source file into a cached preview through a sequence of hash, snapshot, render or copy,
 * publish and hash again. The asset is made from a snapshot whose digest matched the source, so a
 * source that changes midway leads to a retry instead of a mixed result. Blocking file steps
 * mostly run on the pool through small wrapper functions. A lock per source is taken first and a
 * lock per asset inside it, and the asset's lease is refreshed under the asset lock. New files are
 * written under a temporary name and then linked to their final one.
 */
#include "commands/filesystem/content/preview_assets/assets.hpp"

#include "commands/filesystem/content/preview_assets/asset_identity.hpp"
#include "commands/filesystem/content/preview_assets/cache_maintenance.hpp"
#include "commands/filesystem/content/preview_assets/test_hooks.hpp"
#include "commands/filesystem/content/preview_profiles/rendering/rendering.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sync.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/text/utf8.hpp"
#include "utils/ids/uuid.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

namespace tovalo::commands::filesystem::content::preview_assets {
namespace {

namespace fs = std::filesystem;
namespace async = platform::async;
using preview_profiles::PreviewProfile;

// Counts whole attempts, each with new hashes and a new snapshot; just a changed source uses up
// another one, since an error ends the loop at once.
constexpr int kAttempts = 3;

struct HookState {
    std::mutex mutex;
    PreviewAssetTestHooks hooks;
};

HookState& hook_state() {
    static HookState state;
    return state;
}

// An empty std::function throws when called, so an unset hook is skipped here.
void run_hook(const std::function<void(const fs::path&)>& hook, const fs::path& path) {
    if (hook) hook(path);
}

// Failure is ignored: the file may already be gone. A symbolic link is removed itself, not its
// target, and a directory stays.
void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

// Something other than a regular file at the asset's path is never taken for
// the asset; a folder that cannot go this way fails the later link.
void remove_invalid_asset_entry(const fs::path& asset) {
    struct stat st {};
    if (::lstat(asset.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) remove_quietly(asset);
}

// A hard link never replaces a file: the first publisher of an asset wins.
Result<bool> publish_temporary_asset(const fs::path& temporary, const fs::path& asset) {
    // Linking fails when the asset's name is taken, whereas a rename would silently replace the
    // file there. The temporary name is dropped in either case, and after a successful link the
    // data lives on under the asset's name.
    const bool linked = ::link(temporary.c_str(), asset.c_str()) == 0;
    // Kept before the unlink below can overwrite errno; it is meaningful just when the link
    // failed.
    const int link_error = errno;
    remove_quietly(temporary);
    if (linked) return true;
    // False reports success without ownership: a regular file was already there, so the caller
    // must not discard it later as its own. Anything else at that path is an error.
    if (preview_assets::is_regular_file(asset)) return false;
    return Err(AppError::file_system_error(
        fmt::format("Failed to publish preview asset {}: {}", asset.string(), std::strerror(link_error))));
}

// The blocking steps, each built in a plain function: a lambda written inside
// a coroutine body frees its captures twice under g++ 12.
async::Task<void> remove_on_pool(fs::path path) {
    return async::spawn_blocking([path = std::move(path)] { remove_quietly(path); });
}

async::Task<bool> is_regular_file_on_pool(fs::path path) {
    return async::spawn_blocking([path = std::move(path)] { return preview_assets::is_regular_file(path); });
}

async::Task<void> remove_invalid_asset_entry_on_pool(fs::path asset) {
    return async::spawn_blocking([asset = std::move(asset)] { remove_invalid_asset_entry(asset); });
}

async::Task<std::error_code> copy_on_pool(fs::path from, fs::path to) {
    return async::spawn_blocking([from = std::move(from), to = std::move(to)] {
        std::error_code ec;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        return ec;
    });
}

async::Task<std::error_code> create_directories_on_pool(fs::path folder) {
    return async::spawn_blocking([folder = std::move(folder)] {
        std::error_code ec;
        fs::create_directories(folder, ec);
        return ec;
    });
}

async::Task<std::pair<fs::path, std::error_code>> canonical_on_pool(fs::path path) {
    return async::spawn_blocking([path = std::move(path)] {
        std::error_code ec;
        auto resolved = fs::canonical(path, ec);
        return std::pair{resolved, ec};
    });
}

async::Task<Result<bool>> publish_temporary_on_pool(fs::path temporary, fs::path asset) {
    return async::spawn_blocking([temporary = std::move(temporary), asset = std::move(asset)] {
        return publish_temporary_asset(temporary, asset);
    });
}

async::Task<Result<bool>> copy_and_publish_on_pool(fs::path snapshot, fs::path asset) {
    return async::spawn_blocking([snapshot = std::move(snapshot), asset = std::move(asset)]() -> Result<bool> {
        // The copy goes to a temporary name first, so a half-written file does not appear under
        // the asset's name, where its mere existence would count as a finished preview.
        const auto temporary = temporary_path(asset);
        std::error_code ec;
        fs::copy_file(snapshot, temporary, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            remove_quietly(temporary);
            return Err(AppError::file_system_error(
                fmt::format("Failed to copy preview file into cache {}: {}", asset.string(), ec.message())));
        }
        return publish_temporary_asset(temporary, asset);
    });
}

async::Task<Result<void>> remove_asset_and_lease_on_pool(fs::path asset) {
    return async::spawn_blocking([asset = std::move(asset)]() -> Result<void> {
        // The asset goes first, then its lease; the first failure ends the loop and is reported
        // against the asset's path.
        for (const auto& path : {asset, lease_path(asset)}) {
            if (::unlink(path.c_str()) != 0) return Err(source_error(asset, std::strerror(errno)));
        }
        return {};
    });
}

async::Task<Result<PublishedAsset>> publish_original_asset(PreviewProfile profile, fs::path snapshot, fs::path asset) {
    // An existing asset is returned as not owned, which keeps a later discard from deleting it.
    if (preview_assets::is_regular_file(asset)) co_return PublishedAsset{asset, std::move(profile), false};
    auto owned = co_await copy_and_publish_on_pool(snapshot, asset);
    if (!owned) co_return Err(std::move(owned).error());
    co_return PublishedAsset{asset, std::move(profile), *owned};
}

async::Task<Result<PublishedAsset>> publish_rendition(PreviewProfile profile, fs::path snapshot, fs::path asset) {
    namespace rendering = preview_profiles::rendering;
    const auto temporary = temporary_path(asset);
    Result<void> rendered;
    if (const auto* jpeg = std::get_if<preview_profiles::JpegProfile>(&profile)) {
        rendered = co_await rendering::render_jpeg_preview(snapshot, temporary, jpeg->max_edge);
    } else {
        // std::get throws for any other alternative, so this function must be given a JPEG or PNG
        // profile; publish_asset handles the unsupported and original profiles before calling it.
        const auto& png = std::get<preview_profiles::PngProfile>(profile);
        rendered = co_await rendering::render_png_preview(snapshot, temporary, png.max_edge);
    }
    if (!rendered) {
        // A failed rendering may leave part of its output behind, so the temporary file is removed
        // before the error is returned.
        co_await remove_on_pool(temporary);
        co_return Err(std::move(rendered).error());
    }
    // This step removes the temporary name itself, whether or not the link succeeds.
    auto owned = co_await publish_temporary_on_pool(temporary, asset);
    if (!owned) co_return Err(std::move(owned).error());
    co_return PublishedAsset{asset, std::move(profile), *owned};
}

async::Task<Result<PublishedAsset>> publish_asset(PreviewProfile profile, fs::path snapshot, fs::path asset) {
    using namespace preview_profiles;
    if (std::holds_alternative<UnsupportedRasterProfile>(profile))
        co_return Err(AppError::processing(
            "This image format cannot be safely rendered in the app. Open the source externally."));
    if (std::holds_alternative<OriginalProfile>(profile) || std::holds_alternative<AnimatedOriginalProfile>(profile)) {
        auto published = co_await publish_original_asset(std::move(profile), std::move(snapshot), std::move(asset));
        co_return published;
    }
    auto published = co_await publish_rendition(std::move(profile), std::move(snapshot), std::move(asset));
    co_return published;
}

async::Task<Result<void>> discard_published_asset_if_owned(PublishedAsset published) {
    // An asset found in the cache or published first by someone else is left alone, and that
    // counts as success.
    if (!published.owned) co_return Result<void>{};
    // Takes the same lock as the publishing step, so the caller must have released its own guard
    // before calling this.
    auto lock = asset_lock(published.path.string());
    auto guard = co_await lock->lock();
    auto removed = co_await remove_asset_and_lease_on_pool(published.path);
    co_return removed;
}

// Done ends the caller's loop with `asset`, be it a preview or an error. Retry asks for another
// attempt, and the caller then ignores the placeholder error held in `asset`.
struct Outcome {
    enum class Kind { Done, Retry } kind = Kind::Done;
    Result<PreviewAsset> asset = Err(AppError::internal_error("preview attempt did not finish"));
};

// One attempt of making the asset; its permit is released when it returns.
async::Task<Outcome> attempt(fs::path root, fs::path source, fs::path canonical, FilePreviewPurpose purpose) {
    // This digest is the reference for the whole attempt: the snapshot and the final reading of
    // the source are both compared with it.
    auto version = co_await source_version(canonical);
    if (!version) co_return Outcome{Outcome::Kind::Done, Err(std::move(version).error())};
    run_hook(preview_asset_test_hooks().after_source_version, canonical);

    std::optional<async::Permit> permit;
    // The wait comes after the first hash, so the source may change meanwhile; the snapshot
    // comparison below catches that.
    if (preview_profiles::requires_image_rendition_permit(source)) {
        // Bounded: a queue behind one slow image must not hold every later preview without end.
        auto waited = co_await image_rendition_permits().acquire_for(kImageRenditionPermitWait);
        if (!waited)
            co_return Outcome{Outcome::Kind::Done,
                              Err(AppError::processing(fmt::format(
                                  "Image previews are busy: waited {} seconds for other images to be previewed.",
                                  kImageRenditionPermitWait.count())))};
        permit = std::move(*waited);
    }

    const auto snapshot = temporary_snapshot_path(root);
    auto copied = co_await copy_on_pool(canonical, snapshot);
    if (copied) co_return Outcome{Outcome::Kind::Done, Err(source_error(canonical, copied.message()))};
    auto copy_version = co_await source_version(snapshot);
    if (!copy_version) co_return Outcome{Outcome::Kind::Done, Err(std::move(copy_version).error())};
    // Just the digests are compared, because the paths differ by design. A mismatch means the
    // source changed between its hashing and the copy, so the snapshot is dropped and the attempt
    // repeated.
    if (copy_version->digest != version->digest) {
        co_await remove_on_pool(snapshot);
        co_return Outcome{Outcome::Kind::Retry};
    }

    auto profile = co_await preview_profiles::select_preview_profile(source, snapshot, purpose);
    if (!profile) {
        co_await remove_on_pool(snapshot);
        co_return Outcome{Outcome::Kind::Done, Err(std::move(profile).error())};
    }
    // Named from the verified version and the chosen profile, so the same content at the same path
    // with the same profile finds the earlier asset again.
    const auto asset = root / version->asset_name(*profile, source);
    auto lock = asset_lock(asset.string());
    auto guard = co_await lock->lock();
    // Refreshed before the asset is looked up. The clean-up checks the lease's age under this same
    // lock, so once it gets the lock it sees a recent lease and keeps the asset.
    co_await refresh_lease(lease_path(asset));
    PublishedAsset published{asset, *profile, false};
    const bool exists = co_await is_regular_file_on_pool(asset);
    if (!exists) {
        // Clears a symbolic link or other odd entry first, since it would occupy the name and make
        // the hard link fail.
        co_await remove_invalid_asset_entry_on_pool(asset);
        auto made = co_await publish_asset(*profile, snapshot, asset);
        if (!made) {
            co_await remove_on_pool(snapshot);
            co_return Outcome{Outcome::Kind::Done, Err(std::move(made).error())};
        }
        published = std::move(*made);
    }
    co_await remove_on_pool(snapshot);
    // Rendering can take long, so the lease time is renewed to count from the end of the work.
    co_await refresh_lease(lease_path(asset));
    // Must come before the discard below, which locks the same key and would otherwise wait for a
    // lock this attempt holds.
    guard.reset();

    run_hook(preview_asset_test_hooks().after_publication, canonical);
    // Checks that the source still has the content the asset shows. If it does not, an asset made
    // by this attempt is withdrawn and the attempt repeated.
    auto final_version = co_await source_version(canonical);
    if (!final_version) co_return Outcome{Outcome::Kind::Done, Err(std::move(final_version).error())};
    if (final_version->path == version->path && final_version->digest == version->digest)
        co_return Outcome{Outcome::Kind::Done, PreviewAsset{published.path, preview_profiles::profile_mime_type(*profile)}};
    auto discarded = co_await discard_published_asset_if_owned(std::move(published));
    if (!discarded) co_return Outcome{Outcome::Kind::Done, Err(std::move(discarded).error())};
    co_return Outcome{Outcome::Kind::Retry};
}

} // namespace

void set_preview_asset_test_hooks(PreviewAssetTestHooks hooks) {
    auto& state = hook_state();
    std::lock_guard guard(state.mutex);
    state.hooks = std::move(hooks);
}

const PreviewAssetTestHooks& preview_asset_test_hooks() { return hook_state().hooks; }

// A function-local static is built on first use, and later callers share that one semaphore.
async::Semaphore& image_rendition_permits() {
    static async::Semaphore permits(1);
    return permits;
}

// It sits in the asset's own folder because a hard link cannot cross file systems. For "ab.jpg"
// the name is ".ab.jpg.{uuid}.tmp"; the leading dot and ".tmp" are what the clean-up recognises,
// and the UUID keeps parallel writers apart.
fs::path temporary_path(const fs::path& asset) {
    return asset.parent_path() / fmt::format(".{}.{}.tmp", platform::text::from_utf8_lossy(asset.filename().string()),
                                             utils::ids::new_v4_uuid());
}

fs::path temporary_snapshot_path(const fs::path& folder) {
    return folder / fmt::format(".source-snapshot.{}.tmp", utils::ids::new_v4_uuid());
}

bool is_regular_file(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

async::Task<Result<PreviewAsset>> create_file_preview_asset(std::shared_ptr<platform::shell::AppHandle> app,
                                                            fs::path source, FilePreviewPurpose purpose) {
    // No conditional expression here: g++ 12 mishandles its temporary in a coroutine.
    fs::path cache;
    // A null handle leaves `cache` empty and so ends in the same error as a handle without a cache
    // directory.
    if (app) cache = app->directories().cache;
    if (cache.empty())
        co_return Err(AppError::file_system_error(
            "Could not determine app cache directory: the application has no cache directory"));
    const fs::path root = cache / "media-previews";
    auto created = co_await create_directories_on_pool(root);
    if (created)
        co_return Err(AppError::file_system_error(
            fmt::format("Failed to create preview cache directory {}: {}", root.string(), created.message())));

    // Runs before this call takes a lock, as the clean-up itself locks each asset it may delete.
    co_await cleanup_if_due(root);

    // Resolving links and dots gives different spellings of one file the same lock key and the
    // same identity path.
    auto canonical = co_await canonical_on_pool(source);
    if (canonical.second) co_return Err(source_error(source, canonical.second.message()));

    // Source and asset locks share one registry, so the prefix keeps a source's key apart from an
    // asset's. Holding it over the whole loop makes a second request for the same source wait and
    // then find the finished asset.
    auto source_lock = asset_lock("preview-source:" + canonical.first.string());
    auto source_guard = co_await source_lock->lock();
    for (int i = 0; i < kAttempts; ++i) {
        auto outcome = co_await attempt(root, source, canonical.first, purpose);
        if (outcome.kind == Outcome::Kind::Done) co_return std::move(outcome.asset);
    }
    co_return Err(AppError::file_system_error("Preview source changed continuously while its asset was created"));
}

} // namespace tovalo::commands::filesystem::content::preview_assets
