#include "services/skill_registry/verified_cache/resolution.hpp"

#include "error/app_error.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "services/skill_registry/paths.hpp"
#include "services/skill_registry/source_scan/discovery.hpp"
#include "services/skill_registry/types.hpp"
#include "services/skill_registry/verified_cache/manifest.hpp"
#include "utils/dates/formatting.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace tovalo::services::skill_registry::verified_cache::resolution {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "services::skill_registry::verified_cache";

// Folders that hold unverified skills; a cached path never passes through one.
constexpr std::array<std::string_view, 4> kSourceFolderMarkers{"/.agents/skills/", "\\.agents\\skills\\",
                                                               "/.praxendo/external-skills/",
                                                               "\\.praxendo\\external-skills\\"};

std::string shown(const fs::path& path) { return platform::text::from_utf8_lossy(path.native()); }
// A path built from the page's arguments, as an error text may quote it.
std::string shown_capped(const fs::path& path) { return error::cap_input(shown(path)); }

struct SourceFolder {
    fs::path path;
    // What the folder must lie inside: the project root, or the user skill root it was found in.
    fs::path boundary;
    std::string_view boundary_name;
    // The folder the skill root lies in (the project root, the home folder):
    // the one folder on the way opened as its path resolves; every folder
    // below it is entered without following a link.
    fs::path anchor;
};

std::expected<SourceFolder, std::string> source_folder(const fs::path& project_root, const std::string& name,
                                                       std::string_view scope) {
    if (scope == "project") {
        return SourceFolder{paths::project_skill_root(project_root) / name, project_root, "the project", project_root};
    }
    if (scope != "global") return std::unexpected(fmt::format("unsupported scope for deletion: {}", error::cap_input(scope)));
    std::error_code ec;
    for (const auto& root : paths::user_skill_roots()) {
        // A user skill root is "<home>/.agents/skills".
        if (fs::is_directory(root / name, ec)) {
            return SourceFolder{root / name, root, "the user skill root", root.parent_path().parent_path()};
        }
    }
    return std::unexpected(fmt::format("skill directory not found in a global skill root: {}", name));
}

std::string errno_message(int error) { return std::error_code(error, std::generic_category()).message(); }

// Removes `name` in the open folder `parent`: a directory with everything in
// it, anything else (a link included) as the entry itself. A link is never
// followed, at any depth: each folder is opened from its parent without
// following one, so a link put in place meanwhile is removed, not entered.
int remove_entry_at(int parent, const char* name) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOTDIR && errno != ELOOP) return errno;
        return ::unlinkat(parent, name, 0) == 0 ? 0 : errno;
    }
    DIR* folder = ::fdopendir(fd);
    if (!folder) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    int failure = 0;
    // Entries are removed while the folder is read: start again until a pass
    // finds it empty, since removal may move entries the reader has passed.
    for (bool removed_any = true; removed_any && failure == 0;) {
        removed_any = false;
        ::rewinddir(folder);
        while (const dirent* entry = ::readdir(folder)) {
            const std::string_view entry_name(entry->d_name);
            if (entry_name == "." || entry_name == "..") continue;
            failure = remove_entry_at(::dirfd(folder), entry->d_name);
            if (failure != 0) break;
            removed_any = true;
        }
    }
    ::closedir(folder);
    if (failure != 0) return failure;
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

// The skill's folder, checked to lie inside its boundary once every link in
// its path is resolved, and removed without following any link. A skill
// folder that is itself a link is removed as the link.
std::expected<void, std::string> remove_skill_source(const SourceFolder& source) {
    struct stat entry {};
    if (::lstat(source.path.c_str(), &entry) != 0)
        return std::unexpected(fmt::format("skill directory not found: {}", shown_capped(source.path)));
    std::error_code ec;
    const fs::path boundary = fs::canonical(source.boundary, ec);
    if (ec) return std::unexpected(fmt::format("skill directory not found: {}", shown_capped(source.path)));
    const fs::path parent = fs::canonical(source.path.parent_path(), ec);
    const fs::path target = ec ? fs::path() : fs::canonical(source.path, ec);
    if (ec || !fs::is_directory(target, ec))
        return std::unexpected(fmt::format("skill directory not found: {}", shown_capped(source.path)));
    // Both the folder holding the skill and the skill's own folder: a link in
    // either would make the deletion reach past the boundary.
    if (!paths::lies_under(parent, boundary) || !paths::lies_under(target, boundary) || target == boundary)
        return std::unexpected(fmt::format("skill directory lies outside {}: {}", source.boundary_name,
                                           shown_capped(source.path)));
    // The checks above read paths, which a link swapped in afterwards (for
    // the ".agents" folder, say) would turn elsewhere. The removal reads none:
    // the anchor is opened once, the folders from it down to the one holding
    // the skill are entered without following a link, and everything is
    // removed through those descriptors.
    const fs::path anchor = fs::canonical(source.anchor, ec);
    if (ec) return std::unexpected(fmt::format("skill directory not found: {}", shown_capped(source.path)));
    const fs::path below = source.path.parent_path().lexically_relative(source.anchor);
    if (below.empty() || *below.begin() == "..") {
        return std::unexpected(fmt::format("skill directory lies outside {}: {}", source.boundary_name,
                                           shown_capped(source.path)));
    }
    auto holder = platform::fs::open_beneath(anchor, anchor / below, O_RDONLY | O_DIRECTORY);
    if (!holder) return std::unexpected(fmt::format("failed to delete skill source: {}", holder.error().message()));
    const int failure = remove_entry_at(holder->get(), source.path.filename().c_str());
    if (failure != 0) return std::unexpected(fmt::format("failed to delete skill source: {}", errno_message(failure)));
    return {};
}

} // namespace

std::optional<fs::path> resolve_verified_skill(const fs::path& cache_root, const fs::path& project_root,
                                               std::string_view slug) {
    if (!is_valid_skill_slug(slug)) return std::nullopt;
    const fs::path skills_dir = paths::project_skills_dir(cache_root, project_root);
    const fs::path candidate = skills_dir / std::string(slug);
    std::error_code ec;
    if (!fs::is_directory(candidate, ec)) return std::nullopt;
    const std::string text = shown(candidate);
    for (const auto marker : kSourceFolderMarkers) {
        if (text.find(marker) == std::string::npos) continue;
        LOG_WARN(kLogTarget, "skill resolution rejected '{}' because it points at an unverified source directory", text);
        return std::nullopt;
    }
    const fs::path canonical_dir = fs::canonical(skills_dir, ec);
    if (ec) return std::nullopt;
    const fs::path canonical_candidate = fs::canonical(candidate, ec);
    if (ec || !paths::lies_under(canonical_candidate, canonical_dir)) return std::nullopt;
    const VerifiedManifest manifest = manifest::load_or_create_manifest(cache_root, project_root);
    const auto entry = manifest.skills.find(std::string(slug));
    if (entry == manifest.skills.end()) return std::nullopt;
    // Bounded as every listing is: the cached copy may have been changed
    // since it was verified, a huge or sparse file put in it included.
    const auto hash = source_scan::bounded_skill_hash(candidate);
    if (!hash) return std::nullopt;
    if (*hash != entry->second.sha256) {
        LOG_WARN(kLogTarget, "skill '{}' hash mismatch (expected {}, got {})", slug, entry->second.sha256, *hash);
        return std::nullopt;
    }
    return candidate;
}

std::expected<void, std::string> delete_skill(const fs::path& cache_root, const fs::path& project_root,
                                              std::string_view slug, std::string_view scope) {
    if (!is_valid_skill_slug(slug)) return std::unexpected("invalid skill slug");
    const std::string name(slug);
    const auto source = source_folder(project_root, name, scope);
    if (!source) return std::unexpected(source.error());
    if (auto removed = remove_skill_source(*source); !removed) return removed;
    std::error_code ec;

    // What is left here the next sync prunes, so failures from now on stay quiet.
    const fs::path cached = paths::project_skills_dir(cache_root, project_root) / name;
    if (fs::is_directory(cached, ec)) fs::remove_all(cached, ec);
    VerifiedManifest manifest = manifest::load_or_create_manifest(cache_root, project_root);
    if (manifest.skills.erase(name) > 0) {
        manifest.updated_at = utils::dates::rfc3339_utc_now();
        (void)manifest::write_manifest(cache_root, project_root, manifest);
    }
    LOG_INFO(kLogTarget, "deleted skill '{}' from scope '{}'", name, scope);
    return {};
}

} // namespace tovalo::services::skill_registry::verified_cache::resolution
