// The "asset:" protocol's scope: local files shown to the pages through
// "asset://localhost/<percent-encoded absolute path>" URLs, served only from
// the folders of the scope ("$APPCACHE/media-previews/**": every file below
// the cache's "media-previews" folder). A request path is percent-decoded,
// refused when any segment is "..", resolved with its symbolic links and
// compared with the resolved root followed by "/", so neither ".." (plain or
// encoded) nor a link out of the root reaches another file.
#pragma once

#include "error/app_error.hpp"
#include "platform/shell/app_handle.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::shell::services {

inline constexpr std::string_view kAssetScheme = "asset";

class AssetScope {
public:
    // Patterns "$APPCACHE/<folder>/**", "$APPDATA/...", "$APPCONFIG/..." or
    // an absolute folder followed by "/**"; anything else is an error.
    static Result<AssetScope> create(const std::vector<std::string>& patterns, const AppDirectories& directories);

    // The resolved file for an asset: URL; NotFoundError when there is no such
    // file, SecurityError when the path leaves the scope.
    Result<std::filesystem::path> resolve_url(std::string_view uri) const;
    // The same for an absolute path that is already decoded.
    Result<std::filesystem::path> resolve_path(std::string_view path) const;

    const std::vector<std::filesystem::path>& roots() const { return roots_; }

private:
    std::vector<std::filesystem::path> roots_;
};

} // namespace tovalo::platform::shell::services
