// The preview asset cache as the file preview command asks it: an asset for a
// source file and a purpose. The cache is found in the application handle's
// shared state; until it is registered there, a placeholder answers with
// NOT_IMPLEMENTED "File previews are not available yet.".
#pragma once

#include "commands/filesystem/content/file_previews.hpp"
#include "error/app_error.hpp"
#include "platform/async/runtime.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tovalo::platform::shell {
class AppHandle;
}

namespace tovalo::commands::filesystem::content::preview_assets {

struct FilePreviewAsset {
    std::filesystem::path path;
    // The asset's own MIME type, for renditions and animated originals.
    std::optional<std::string> mime_type;
};

class FilePreviewAssetCache {
public:
    virtual ~FilePreviewAssetCache();
    virtual platform::async::Task<Result<FilePreviewAsset>> create_file_preview_asset(
        std::shared_ptr<platform::shell::AppHandle> app, std::filesystem::path source, FilePreviewPurpose purpose) = 0;
};

platform::async::Task<Result<FilePreviewAsset>> create_file_preview_asset(std::shared_ptr<platform::shell::AppHandle> app,
                                                                          std::filesystem::path source,
                                                                          FilePreviewPurpose purpose);

} // namespace tovalo::commands::filesystem::content::preview_assets
