// The preview asset cache: for a source file and a purpose, a file in the
// application's cache ("media-previews") holding a bounded rendition or a
// verified copy of the source, named after the source's content identity and
// leased while in use.
#pragma once

#include "commands/filesystem/content/file_previews.hpp"
#include "commands/filesystem/content/preview_profiles/profiles.hpp"
#include "error/app_error.hpp"
#include "platform/async/task_fwd.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}
namespace tovalo::platform::async {
class Semaphore;
}

namespace tovalo::commands::filesystem::content::preview_assets {

struct PreviewAsset {
    std::filesystem::path path;
    // The asset's own MIME type, for renditions and animated originals.
    std::optional<std::string> mime_type;
};

struct PublishedAsset {
    std::filesystem::path path;
    preview_profiles::PreviewProfile profile;
    // This very attempt created the asset file.
    bool owned = false;
};

// Only the handle's cache directory is used.
platform::async::Task<Result<PreviewAsset>> create_file_preview_asset(std::shared_ptr<platform::shell::AppHandle> app,
                                                                      std::filesystem::path source,
                                                                      FilePreviewPurpose purpose);

// One permit for the whole process: image previews are made one at a time.
platform::async::Semaphore& image_rendition_permits();
// How long a preview waits for that permit before it is refused with
// PROCESSING_ERROR "Image previews are busy: waited 60 seconds for other
// images to be previewed.".
inline constexpr std::chrono::seconds kImageRenditionPermitWait{60};

// ".{asset name}.{uuid}.tmp" beside the asset.
std::filesystem::path temporary_path(const std::filesystem::path& asset);
// ".source-snapshot.{uuid}.tmp" in `folder`.
std::filesystem::path temporary_snapshot_path(const std::filesystem::path& folder);
// The entry itself (links not followed) is a regular file.
bool is_regular_file(const std::filesystem::path& path);

} // namespace tovalo::commands::filesystem::content::preview_assets
