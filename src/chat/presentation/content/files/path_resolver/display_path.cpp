/*
 * Shortens file paths for display: relative to the project root, with "~" under the home
 * directory, or else in full. Paths and roots are brought into one form first, because the test
 * for lying under a root compares plain text. The project root is tried before home, so a project
 * inside the home directory shows its own relative paths. Attachments follow a stricter route that
 * hides application data and temporary folders.
 */
#include "chat/presentation/content/files/path_resolver/display_path.hpp"

#include "chat/presentation/content/files/path_resolver/path_syntax.hpp"
#include "platform/fs/home_dir.hpp"
#include "platform/text/utf8.hpp"
#include "utils/text/unicode.hpp"

#include <algorithm>
#include <array>
#include <system_error>

namespace tovalo::chat::presentation::content::files::path_resolver {

namespace {

// `path` relative to `root` when it lies under it: "" for the root itself.
std::optional<std::string_view> under(std::string_view path, std::string_view root) {
    if (root.empty()) return std::nullopt;
    if (path == root) return std::string_view();
    // The slash check keeps "/w/app2" from counting as under "/w/app", while "/w/app/src/a.cpp"
    // gives "src/a.cpp". The result is a view into `path`, which must outlive it.
    if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
        return path.substr(root.size() + 1);
    }
    return std::nullopt;
}

std::optional<std::string> normalized(const std::optional<std::string>& root) {
    if (!root) return std::nullopt;
    return normalize_project_root(*root);
}

} // namespace

std::string clean_path(std::string_view text) {
    std::string_view trimmed = utils::text::trim(text);
    while (!trimmed.empty() && (trimmed.front() == '\'' || trimmed.front() == '"')) trimmed.remove_prefix(1);
    while (!trimmed.empty() && (trimmed.back() == '\'' || trimmed.back() == '"')) trimmed.remove_suffix(1);
    std::string out(trimmed);
    if (out.empty()) return out;
    // Comes before the prefix tests, so that ".\src\a.cpp" loses its leading "./" as well.
    std::replace(out.begin(), out.end(), '\\', '/');
    if (out.starts_with("file://")) out.erase(0, 7);
    if (out.starts_with("./")) out.erase(0, 2);
    // A path of slashes alone is answered here, as the loop below would strip it to nothing.
    if (!out.empty() && out.find_first_not_of('/') == std::string::npos) return "/";
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

std::string display_path(std::string_view path, const DisplayPathRoots& roots) {
    std::string cleaned = clean_path(path);
    if (const auto root = normalized(roots.project_root)) {
        // An empty rest means the path is the root itself, shown as "."; display_folder relies on
        // that value.
        if (const auto rest = under(cleaned, *root)) return rest->empty() ? std::string(".") : std::string(*rest);
    }
    if (const auto home = normalized(roots.home)) {
        if (const auto rest = under(cleaned, *home)) return rest->empty() ? std::string("~") : "~/" + std::string(*rest);
    }
    return cleaned;
}

std::optional<std::string> display_folder(std::string_view path, const DisplayPathRoots& roots) {
    const std::string cleaned = clean_path(path);
    const auto slash = cleaned.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    // For "/a" the slash is at 0 and substr would give an empty parent, so the file system root is
    // named outright.
    const std::string parent = slash == 0 ? std::string("/") : cleaned.substr(0, slash);
    std::string shown = display_path(parent, roots);
    if (shown == "/") return shown;
    // A file directly in the project root has no folder worth showing. With the root "/w/app",
    // "/w/app/a.cpp" ends here, while "/w/app/src/a.cpp" has the parent "src" and returns "src/".
    if (shown == ".") return std::nullopt;
    return shown + "/";
}

std::optional<std::string> attachment_display_folder(std::string_view path, const DisplayPathRoots& roots) {
    const std::string cleaned = clean_path(path);
    // Tested first, so files of a project that itself lies in a temporary or application data
    // folder still show their folder.
    if (const auto root = normalized(roots.project_root); root && under(cleaned, *root)) {
        return display_folder(path, roots);
    }
    if (const auto home = normalized(roots.home)) {
        if (const auto rest = under(cleaned, *home)) {
            static constexpr std::array<std::string_view, 6> kAppDataFolders{
                "Library/Caches", "Library/Application Support", ".cache", ".local/share", "AppData/Local",
                "AppData/Roaming"};
            for (std::string_view folder : kAppDataFolders) {
                // The folder names are relative to home, so they are compared with the rest: under
                // the home "/home/u", "/home/u/.cache/x/a.png" leaves ".cache/x/a.png" and shows
                // no folder.
                if (under(*rest, normalize_project_root(folder))) return std::nullopt;
            }
        }
    }
    if (is_temporary_path(cleaned)) return std::nullopt;
    return display_folder(path, roots);
}

// Compares the path as given, so callers should pass it cleaned, as attachment_display_folder
// does.
bool is_temporary_path(std::string_view path) {
    static constexpr std::array<std::string_view, 4> kFixedRoots{"/tmp", "/private/tmp", "/var/folders",
                                                                 "/private/var/folders"};
    for (std::string_view root : kFixedRoots) {
        if (under(path, normalize_project_root(root))) return true;
    }
    std::error_code error;
    // The overload with an error code reports a failure instead of throwing; the fixed roots above
    // have then already had their say, and the answer is false.
    const auto temporary = std::filesystem::temp_directory_path(error);
    if (error) return false;
    return under(path, normalize_project_root(platform::text::from_utf8_lossy(temporary.native()))).has_value();
}

std::optional<std::string> home_directory_text(const std::optional<std::filesystem::path>& home) {
    if (!home) return std::nullopt;
    std::string text = normalize_project_root(platform::text::from_utf8_lossy(home->native()));
    // A home that normalises to nothing counts as none, so callers get either a usable root or no
    // value.
    if (text.empty()) return std::nullopt;
    return text;
}

// The directory is read on the first call, so a later change of it goes unnoticed. The returned
// reference stays valid until the program's statics are destroyed.
const std::optional<std::string>& home_directory() {
    // A function-local static: initialised exactly once even when several
    // threads ask first at the same time.
    static const std::optional<std::string> home = home_directory_text(platform::fs::home_dir());
    return home;
}

} // namespace tovalo::chat::presentation::content::files::path_resolver
