/*
 * Turns asset URLs and absolute paths into existing regular files below a fixed list of folders.
 * create() expands the configured patterns into roots_ once; resolve_url() strips the prefix,
 * decodes the rest and hands it to resolve_path(), which makes the scope decision for both entry
 * points. Roots are resolved on disk at each request, so a root folder that is missing when
 * create() runs begins to work once it exists.
 */
#include "platform/shell/services/asset_scope.hpp"

#include "platform/text/ascii.hpp"

#include <fmt/format.h>

#include <system_error>

namespace tovalo::platform::shell::services {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAssetPrefix = "asset://localhost/";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes in a single pass, so "%2541" gives "%41" and not "A". A '%' without two hex digits after
// it is an error, not literal text.
Result<std::string> percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // The bounds test keeps both reads inside the text: for "%4", i + 2 is 2, equal to the
        // size, so hi becomes -1 and the escape is refused.
        const int hi = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
        const int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) return Err(AppError::invalid_path("The asset path holds a malformed escape"));
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

Result<fs::path> expand_pattern(std::string_view pattern, const AppDirectories& directories) {
    if (!pattern.ends_with("/**")) {
        return Err(AppError::config_error(fmt::format("The asset scope \"{}\" does not end in \"/**\"", pattern)));
    }
    std::string_view folder = pattern.substr(0, pattern.size() - 3);
    struct Variable {
        std::string_view name;
        const fs::path* base;
    };
    const Variable variables[] = {{"$APPCACHE", &directories.cache},
                                  {"$APPDATA", &directories.data},
                                  {"$APPCONFIG", &directories.config}};
    for (const auto& variable : variables) {
        if (folder == variable.name) return *variable.base;
        // Equality was ruled out above, so a match here is longer than the name and the index is
        // in range. The '/' test keeps "$APPDATA" from matching "$APPDATABASE".
        if (folder.starts_with(variable.name) && folder[variable.name.size()] == '/') {
            return *variable.base / std::string(folder.substr(variable.name.size() + 1));
        }
    }
    if (folder.starts_with('/')) return fs::path(std::string(folder));
    return Err(AppError::config_error(fmt::format("The asset scope \"{}\" names no known folder", pattern)));
}

} // namespace

Result<AssetScope> AssetScope::create(const std::vector<std::string>& patterns, const AppDirectories& directories) {
    AssetScope scope;
    for (const auto& pattern : patterns) {
        fs::path root = TRY(expand_pattern(pattern, directories));
        // Checked before lexically_normal(), which would fold "/srv/a/../b" into "/srv/b" and
        // leave no ".." to find.
        for (const auto& part : root) {
            if (part == "..") {
                return Err(AppError::config_error(fmt::format("The asset scope \"{}\" holds \"..\"", pattern)));
            }
        }
        scope.roots_.push_back(root.lexically_normal());
    }
    return scope;
}

Result<fs::path> AssetScope::resolve_url(std::string_view uri) const {
    if (uri.size() < kAssetPrefix.size() || !text::ascii_iequals(uri.substr(0, kAssetPrefix.size()), kAssetPrefix)) {
        return Err(AppError::invalid_path("Asset URLs have the form asset://localhost/<path>"));
    }
    std::string_view encoded = uri.substr(kAssetPrefix.size());
    // Cut before decoding, so an encoded "%3F" or "%23" stays part of the file name. With neither
    // mark present, find_first_of gives npos and the whole text is kept.
    encoded = encoded.substr(0, encoded.find_first_of("?#"));
    std::string path = TRY(percent_decode(encoded));
    // Both "%2Fsrv%2Fa.png" and "srv/a.png" end up as "/srv/a.png" here.
    if (!path.starts_with('/')) path.insert(path.begin(), '/');
    return resolve_path(path);
}

Result<fs::path> AssetScope::resolve_path(std::string_view path) const {
    const auto outside = [] { return Err(AppError::security_error("The asset path is outside the asset scope")); };
    if (path.find('\0') != std::string_view::npos) return Err(AppError::invalid_path("The asset path holds a NUL byte"));
    if (!path.starts_with('/')) return Err(AppError::invalid_path("The asset path is not absolute"));
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return outside();
        start = end + 1;
    }
    std::error_code ec;
    const fs::path resolved = fs::canonical(fs::path(std::string(path)), ec);
    if (ec) return Err(AppError::not_found_error("The asset does not exist"));
    const std::string resolved_text = resolved.string();
    for (const auto& root : roots_) {
        std::error_code root_ec;
        const fs::path resolved_root = fs::canonical(root, root_ec);
        // A root that cannot be resolved is passed over, so one missing folder does not block the
        // others.
        if (root_ec) continue;
        // The added '/' ends the match at a folder boundary: root "/srv/media" accepts
        // "/srv/media/a.png" but not "/srv/media-old/a.png".
        const std::string prefix = resolved_root.string() + "/";
        if (!resolved_text.starts_with(prefix)) continue;
        if (!fs::is_regular_file(resolved, ec)) return Err(AppError::not_found_error("The asset is not a file"));
        return resolved;
    }
    return outside();
}

} // namespace tovalo::platform::shell::services
