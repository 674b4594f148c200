#include "commands/filesystem/content/preview_assets/assets.hpp"

#include "platform/shell/app_handle.hpp"

namespace tovalo::commands::filesystem::content::preview_assets {

FilePreviewAssetCache::~FilePreviewAssetCache() = default;

platform::async::Task<Result<FilePreviewAsset>> create_file_preview_asset(std::shared_ptr<platform::shell::AppHandle> app,
                                                                          std::filesystem::path source,
                                                                          FilePreviewPurpose purpose) {
    auto cache = app ? app->try_state<FilePreviewAssetCache>() : nullptr;
    if (!cache) co_return Err(AppError::not_implemented("File previews are not available yet."));
    auto asset = co_await cache->create_file_preview_asset(std::move(app), std::move(source), purpose);
    co_return asset;
}

} // namespace tovalo::commands::filesystem::content::preview_assets
