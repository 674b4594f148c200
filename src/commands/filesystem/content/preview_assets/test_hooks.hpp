// Points between the steps of making a preview asset where tests change the
// source, to see how a change mid-way is handled. The test build only.
#pragma once

#ifdef TOVALO_TEST_SEAMS

#include <filesystem>
#include <functional>

namespace tovalo::commands::filesystem::content::preview_assets {

struct PreviewAssetTestHooks {
    // After a source's bytes were hashed, before its metadata is read again.
    std::function<void(const std::filesystem::path& path)> after_hashing{};
    // After the source's version was taken, before its snapshot is copied.
    std::function<void(const std::filesystem::path& canonical)> after_source_version{};
    // After the asset was published, before the source is hashed once more.
    std::function<void(const std::filesystem::path& canonical)> after_publication{};
};

// Replaces the hooks; pass {} to clear them. Not for concurrent use with requests.
void set_preview_asset_test_hooks(PreviewAssetTestHooks hooks);
const PreviewAssetTestHooks& preview_asset_test_hooks();

} // namespace tovalo::commands::filesystem::content::preview_assets
#endif
