#include "chat/presentation/content/files/path_resolver/display_path.hpp"

#include "platform/fs/home_dir.hpp"
#include "platform/text/utf8.hpp"

#include <vector>

namespace tovalo::chat::presentation::content::files::path_resolver {

namespace {

// `path` relative to `base` when it is `base` itself (".") or lies under it.
std::optional<std::string> relative_to(const std::string& path, const std::string& base) {
    if (path == base) return std::string(".");
    if (base == "/") return path.size() > 1 && path.front() == '/' ? std::optional(path.substr(1)) : std::nullopt;
    if (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/') {
        return path.substr(base.size() + 1);
    }
    return std::nullopt;
}

} // namespace

std::string clean_path(std::string_view path) {
    const bool absolute = path.starts_with('/');
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!absolute) parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    if (out.empty()) return ".";
    return out;
}

std::string display_path(std::string_view path, const std::optional<std::string>& project_root,
                         const std::optional<std::string>& home) {
    const std::string cleaned = clean_path(path);
    if (project_root && !project_root->empty()) {
        if (auto relative = relative_to(cleaned, clean_path(*project_root))) return std::move(*relative);
    }
    if (home && !home->empty()) {
        if (auto relative = relative_to(cleaned, clean_path(*home))) {
            return *relative == "." ? std::string("~") : "~/" + *relative;
        }
    }
    return cleaned;
}

std::optional<std::string> display_folder(std::string_view path, const std::optional<std::string>& project_root,
                                          const std::optional<std::string>& home) {
    const std::string cleaned = clean_path(path);
    const auto slash = cleaned.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    const std::string parent = slash == 0 ? std::string("/") : cleaned.substr(0, slash);
    std::string shown = display_path(parent, project_root, home);
    if (shown == "/") return shown;
    if (shown == ".") return std::nullopt;
    return shown + "/";
}

const std::optional<std::string>& home_directory() {
    static const std::optional<std::string> home = []() -> std::optional<std::string> {
        auto dir = platform::fs::home_dir();
        if (!dir) return std::nullopt;
        std::string text = platform::text::from_utf8_lossy(dir->native());
        if (text.empty()) return std::nullopt;
        return clean_path(text);
    }();
    return home;
}

} // namespace tovalo::chat::presentation::content::files::path_resolver
