/*
 * Judges a path in two independent ways: one walks it on disk with lstat, the other compares its
 * text with tables of names below a home folder. Both work on the component lists of
 * paths::path_components, so folder matches end at component boundaries, not inside a name. The
 * tables are also handed out as spans, for callers that need the places themselves.
 */
#include "utils/filesystem/sensitive_paths.hpp"

#include "utils/paths/components.hpp"
#include "utils/text/unicode.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace tovalo::utils::filesystem {

namespace fs = std::filesystem;
using paths::PathComponent;

namespace {

constexpr std::string_view kFolders[] = {
    ".ssh", ".aws", ".gnupg", ".kube", ".docker", ".codex", ".azure", ".config/gh", ".config/gcloud",
    ".config/hub", ".local/share/keyrings", "Library/Application Support/app.tovalo",
    "Library/Application Support/com.praxendo", "Library/Application Support/Cursor/User/globalStorage",
    "Library/Application Support/Code/User/globalStorage", ".config/Cursor", ".config/Code"};

constexpr std::string_view kFiles[] = {".env", ".npmrc", ".netrc", ".git-credentials", ".pypirc",
                                       ".bash_history", ".zsh_history"};

// The folders' components, split once: a listing asks about every entry.
const std::vector<std::vector<PathComponent>>& folder_components() {
    // Built on the first call; the language makes that initialisation thread-safe, and the lists
    // are const afterwards, so callers need no lock.
    static const std::vector<std::vector<PathComponent>> split = [] {
        std::vector<std::vector<PathComponent>> out;
        for (std::string_view folder : kFolders) out.push_back(paths::path_components(fs::path(folder)));
        return out;
    }();
    return split;
}

} // namespace

bool path_has_unsafe_resolution_component(const fs::path& path) {
    // lstat takes a C string: with a NUL inside, it would examine a shorter path than the one
    // given.
    if (path.is_relative() || paths::contains_nul(path)) return true;
    std::string walked;
    for (const auto& c : paths::path_components(path)) {
        switch (c.kind) {
        case PathComponent::Kind::Root: walked = "/"; break;
        case PathComponent::Kind::CurDir: break;
        case PathComponent::Kind::ParentDir: return true;
        case PathComponent::Kind::Normal: {
            if (!walked.empty() && walked.back() != '/') walked.push_back('/');
            walked += c.name;
            struct stat st {};
            // Any lstat failure counts, a denied search as much as a missing entry, and the last
            // component is tested like the others.
            if (::lstat(walked.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return true;
            break;
        }
        }
    }
    return false;
}

bool is_path_lexically_under_sensitive_home_path_for_home(const fs::path& path, const fs::path& home) {
    if (path.is_relative()) return false;
    // Whatever a file operation would make of it, the text cannot be judged.
    if (paths::contains_nul(path) || paths::has_parent_dir_component(path)) return true;
    // The home folder itself leaves no components and is not sensitive.
    const auto rest = paths::strip_path_prefix(path, home);
    if (!rest) return false;
    const auto r = paths::path_components(*rest);
    if (r.empty()) return false;

    // ".config/gh/x" matches ".config/gh", ".config/ghx" does not. The size test comes first
    // because std::equal would otherwise read past the end of r.
    for (const auto& folder : folder_components())
        if (folder.size() <= r.size() && std::equal(folder.begin(), folder.end(), r.begin())) return true;

    if (r.front().kind == PathComponent::Kind::Normal &&
        text::from_utf8_lossy(r.front().name).starts_with(kSensitiveHomeNamePrefix))
        return true;

    // "~/.env" matches, "~/project/.env" does not.
    if (r.size() == 1 && r.front().kind == PathComponent::Kind::Normal)
        for (std::string_view file : kFiles)
            if (r.front().name == file) return true;
    return false;
}

std::span<const std::string_view> sensitive_home_folders() { return kFolders; }
std::span<const std::string_view> sensitive_home_files() { return kFiles; }

} // namespace tovalo::utils::filesystem
