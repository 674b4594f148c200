#include "services/skill_registry/verified_cache/resolution.hpp"

#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "services/skill_registry/paths.hpp"
#include "services/skill_registry/source_scan/directory_hash.hpp"
#include "services/skill_registry/types.hpp"
#include "services/skill_registry/verified_cache/manifest.hpp"
#include "utils/dates/formatting.hpp"

#include <fmt/format.h>

#include <array>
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

std::expected<fs::path, std::string> source_folder(const fs::path& project_root, const std::string& name,
                                                   std::string_view scope) {
    if (scope == "project") return paths::project_skill_root(project_root) / name;
    if (scope != "global") return std::unexpected(fmt::format("unsupported scope for deletion: {}", scope));
    std::error_code ec;
    for (const auto& root : paths::user_skill_roots())
        if (fs::is_directory(root / name, ec)) return root / name;
    return std::unexpected(fmt::format("skill directory not found in a global skill root: {}", name));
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
    const auto hash = source_scan::hash_skill_directory(candidate);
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
    std::error_code ec;
    if (!fs::is_directory(*source, ec))
        return std::unexpected(fmt::format("skill directory not found: {}", shown(*source)));
    fs::remove_all(*source, ec);
    if (ec) return std::unexpected(fmt::format("failed to delete skill source: {}", ec.message()));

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
