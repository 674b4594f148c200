/*
 * Lists, verifies and deletes skills, and decides whether a given path names a skill folder that
 * may be used. The plain functions do the work against the registry. The `_work` helpers wrap that
 * work in closures owning their arguments, and the command functions hand these to the
 * project_skill_dir runners, as a read or as a write. Path checks first compare components, then
 * resolve links on disk, and for staged skills compare again after resolving.
 */
#include "commands/project/skills/cases/direct_skill_roots/direct_skill_roots.hpp"

#include "commands/project/skills/cases/project_skill_dir/guarded_tasks.hpp"
#include "error/app_error.hpp"
#include "services/skill_registry/paths.hpp"
#include "services/skill_registry/registry.hpp"
#include "services/skill_registry/source_scan/discovery.hpp"
#include "services/skill_registry/verification/verify_skill.hpp"
#include "utils/paths/components.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <system_error>

namespace tovalo::commands::project::skills::cases::direct_skill_roots {

namespace fs = std::filesystem;
namespace paths = services::skill_registry::paths;
using project_skill_dir::SkillWork;
using services::skill_registry::ManifestEntry;
using services::skill_registry::TrustLevel;
using utils::paths::PathComponent;

namespace {

// The error_code overload doesn't throw on a file system error, so a folder that is missing or
// can't be examined simply counts as absent.
bool is_directory_at(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Users' skills are reported as "global", not "user". Unknown leaves the switch and shares the
// final return with any value outside the enumerators.
std::string_view source_scope(TrustLevel level) {
    switch (level) {
    case TrustLevel::Project: return "project";
    case TrustLevel::User: return "global";
    case TrustLevel::Admin: return "admin";
    case TrustLevel::Unknown: break;
    }
    return "unknown";
}

// The slug is the last component of the source path: "/x/skills/pdf-tools" gives "pdf-tools" even
// if the skill calls itself "PDF". The skill's name serves only when the path is empty or doesn't
// end in an ordinary component.
std::string catalog_slug(const services::skill_registry::SkillRecord& skill) {
    const auto components = utils::paths::path_components(fs::path(skill.source_path));
    if (!components.empty() && components.back().kind == PathComponent::Kind::Normal) return components.back().name;
    return skill.name;
}

fs::path external_skills_root(const fs::path& project_dir) { return project_dir / ".praxendo" / "external-skills"; }

} // namespace

std::expected<fs::path, std::string> absolute_lexical_path(const fs::path& path) {
    if (path.is_absolute()) return path;
    std::error_code ec;
    // Asking for the working directory can fail, for instance when it has been removed, so the
    // error is returned as text instead of thrown. An absolute input never gets this far.
    fs::path cwd = fs::current_path(ec);
    if (ec) return std::unexpected(fmt::format("cannot resolve current directory: {}", ec.message()));
    return cwd / path;
}

std::vector<fs::path> allowed_skill_roots(const SkillRegistry& registry, const fs::path& project_dir) {
    // Added without an existence test, unlike the roots below, so the result is never empty.
    std::vector<fs::path> roots{paths::project_skill_root(project_dir)};
    for (auto& root : registry.user_skill_roots()) {
        if (is_directory_at(root)) roots.push_back(std::move(root));
    }
    if (is_directory_at(fs::path(paths::kAdminSkillRoot))) roots.emplace_back(paths::kAdminSkillRoot);
    return roots;
}

// Two shapes are accepted: a folder directly under an allowed root, or one exactly two levels
// below the external skills root. The shape is settled from the path's components first. What lies
// on disk is examined afterwards, and the answer has its links resolved.
std::expected<fs::path, std::string> canonicalize_allowed_skill_dir(const SkillRegistry& registry,
                                                                    const fs::path& project_dir,
                                                                    const fs::path& skill_path) {
    // The comparisons below don't resolve "..", so a path containing it is refused outright, even
    // one like "root/a/../b" that would end up inside the root.
    if (utils::paths::has_parent_dir_component(skill_path)) {
        return std::unexpected("path traversal is not allowed in skill_path");
    }
    auto absolute = absolute_lexical_path(skill_path);
    if (!absolute) return std::unexpected(absolute.error());
    // Component-wise, so "a/b/" names the skill b of a and "a/./b" equals "a/b".
    auto components = utils::paths::path_components(*absolute);
    const fs::path skill_dir = utils::paths::path_from_components(components);

    bool direct = false;
    // The size test guarantees a parent to compare and keeps `end() - 1` valid. With the root
    // "/p/skills", "/p/skills/pdf" is direct, while "/p/skills/pdf/sub" has the parent
    // "/p/skills/pdf" and is not.
    if (components.size() >= 2 && components.back().kind == PathComponent::Kind::Normal) {
        const fs::path parent =
            utils::paths::path_from_components(std::vector<PathComponent>(components.begin(), components.end() - 1));
        for (const auto& root : allowed_skill_roots(registry, project_dir)) {
            auto absolute_root = absolute_lexical_path(root);
            // A root that can't be made absolute is passed over, so that the remaining roots still
            // get their chance to match.
            if (!absolute_root) continue;
            if (utils::paths::paths_equal(parent, *absolute_root)) {
                direct = true;
                break;
            }
        }
    }

    auto external_root = absolute_lexical_path(external_skills_root(project_dir));
    if (!external_root) return std::unexpected(external_root.error());
    bool staged = false;
    if (auto rest = utils::paths::strip_path_prefix(skill_dir, *external_root)) {
        const auto rest_components = utils::paths::path_components(*rest);
        // Exactly two ordinary components must remain: "external-skills/a/b" counts as staged, but
        // "external-skills/a" and "external-skills/a/b/c" do not.
        staged = rest_components.size() == 2 &&
                 std::ranges::all_of(rest_components, [](const PathComponent& c) { return c.kind == PathComponent::Kind::Normal; });
    }
    if (!direct && !staged) return std::unexpected("skill_path must identify a direct skill under an allowed source root");

    std::error_code ec;
    // A missing skill folder is reported here too, with the same text, because the test is false
    // for any path that isn't a regular file.
    if (!fs::is_regular_file(skill_dir / paths::kSkillFileName, ec)) {
        return std::unexpected("skill_path does not contain SKILL.md");
    }
    if (staged) {
        // symlink_status examines the link itself. A plain status call would follow it and report
        // the target's type, hiding the link.
        const auto status = fs::symlink_status(skill_dir, ec);
        if (!ec && fs::is_symlink(status)) return std::unexpected("staged external skill directories cannot be symlinks");
    }
    fs::path canonical = fs::canonical(skill_dir, ec);
    if (ec) return std::unexpected(fmt::format("cannot resolve skill path: {}", ec.message()));
    if (!fs::is_directory(canonical, ec)) return std::unexpected("skill_path does not resolve to a directory");
    // Direct skills are finished here, so one that is a link yields its target's path. The
    // containment test below concerns staged skills only.
    if (!staged) return canonical;

    // Both sides must be resolved before they are compared. If the project itself sits behind a
    // link, a resolved skill path would never start with the unresolved root.
    const fs::path canonical_root = fs::canonical(*external_root, ec);
    if (ec) return std::unexpected(fmt::format("cannot resolve external skills root: {}", ec.message()));
    // Catches a link higher up: if "external-skills/a" is a link to a folder elsewhere, "b" inside
    // it is a real directory and passes the symlink test, yet its canonical path lies outside the
    // root.
    if (!utils::paths::path_starts_with(canonical, canonical_root)) {
        return std::unexpected("staged external skill escapes the external skills root");
    }
    return canonical;
}

// The view may hold an embedded NUL, at which system calls would cut the path short, so it is
// refused along with the separator.
bool is_plain_component(std::string_view slug) {
    return !slug.empty() && slug != "." && slug != ".." && slug.find('/') == std::string_view::npos &&
           slug.find('\0') == std::string_view::npos;
}

// Discovery decides which skills appear, and the manifest only adds to them. A manifest entry
// whose skill was not discovered gets no row, and a discovered skill without a matching entry is
// listed as unverified.
SkillsCatalogResult skills_catalog(const SkillRegistry& registry, const fs::path& data_dir, const fs::path& project_dir) {
    const auto discovered = registry.discover_local_skills(project_dir);
    // By name; of two entries with one name the later wins.
    std::map<std::string, ManifestEntry, std::less<>> verified;
    for (auto& entry : registry.list_verified_project_skills(data_dir, project_dir)) {
        verified.insert_or_assign(entry.name, std::move(entry));
    }

    SkillsCatalogResult result;
    for (const auto& skill : discovered) {
        SkillsCatalogEntry entry{
            .slug = catalog_slug(skill),
            .name = skill.display_name.value_or(skill.name),
            .description = skill.description,
            .source_path = skill.source_path,
            .source_scope = std::string(source_scope(skill.trust_level)),
            .classification = skill.classification,
            .verified = false,
            .sha256 = skill.sha256,
            .manifest_name = std::nullopt,
            .manifest_description = std::nullopt,
            .verified_at = std::nullopt,
            .error_count = std::nullopt,
            .warning_count = std::nullopt,
        };
        // The lookup goes by the skill's own name, not by its slug or display name. Sharing a name
        // isn't enough: the registry must also accept the entry as matching this skill, or the
        // manifest fields stay empty.
        if (auto it = verified.find(skill.name);
            it != verified.end() && registry.manifest_entry_matches_skill(it->second, skill)) {
            const ManifestEntry& manifest = it->second;
            entry.verified = true;
            entry.manifest_name = manifest.display_name.value_or(manifest.name);
            entry.manifest_description = manifest.description;
            entry.verified_at = manifest.verified_at;
            entry.error_count = manifest.error_count;
            entry.warning_count = manifest.warning_count;
            ++result.verified_count;
        }
        result.entries.push_back(std::move(entry));
    }
    // Skills from different roots can share a slug. The stable sort keeps such entries in the
    // order they were discovered.
    std::ranges::stable_sort(result.entries, {}, &SkillsCatalogEntry::slug);
    result.discovered_count = result.entries.size();
    // Computed after the loop, when both counts are final: 5 discovered with 2 verified leaves 3.
    result.unverified_count = result.discovered_count - result.verified_count;
    return result;
}

SkillTaskResult<SkillEntry> verify_project_skill(const SkillRegistry& registry, const fs::path& data_dir,
                                                 const fs::path& project_dir, const std::string& slug) {
    // A slug names one folder of a root: anything else would reach folders
    // outside every root (an absolute path, "../..") and report on them.
    if (!is_plain_component(slug)) return std::unexpected(fmt::format("skill not found: {}", error::cap_input(slug)));
    // The unverified lookup comes first, and the verified one is tried only when it finds nothing.
    // The reasons given by either lookup are dropped, and the caller gets the one "skill not
    // found" text.
    auto folder = project_skill_dir::resolve_unverified_skill_dir(registry, project_dir, slug);
    if (!folder) folder = registry.resolve_verified_skill(data_dir, project_dir, slug);
    if (!folder) return std::unexpected(fmt::format("skill not found: {}", error::cap_input(slug)));
    const auto verification = registry.verify_skill(*folder);
    // Finding the folder through the verified lookup doesn't settle the matter: the skill is
    // checked afresh, and all errors are joined into one message, as in "a; b".
    if (!verification.verified) {
        return std::unexpected(fmt::format("skill verification failed: {}", fmt::join(verification.errors, "; ")));
    }
    return project_skill_dir::skill_entry_from_path(*folder, slug);
}

namespace {

SkillWork<SkillsCatalogResult> catalog_work(Registry registry, fs::path data_dir, fs::path project_dir) {
    // The deadline is set inside the closure, so the time starts when the work runs and not when
    // it is created. `bound` has to stay a named local to cover the whole listing.
    return [registry = std::move(registry), data_dir = std::move(data_dir), project_dir = std::move(project_dir)] {
        // One budget for the whole listing, as for the verified listing.
        const services::skill_registry::source_scan::ScopedSkillHashCallDeadline bound(
            std::chrono::steady_clock::now() + services::skill_registry::verification::VerificationLimits{}.max_time);
        // skills_catalog has no error path of its own; the wrapping gives the closure the result
        // type that the runner works with.
        return SkillTaskResult<SkillsCatalogResult>(skills_catalog(*registry, data_dir, project_dir));
    };
}

SkillWork<SkillEntry> verification_work(Registry registry, fs::path data_dir, fs::path project_dir, std::string slug) {
    // The arguments are moved into the closure because verify_project_skill takes references, and
    // the work may run after the calling function has returned.
    return [registry = std::move(registry), data_dir = std::move(data_dir), project_dir = std::move(project_dir),
            slug = std::move(slug)] { return verify_project_skill(*registry, data_dir, project_dir, slug); };
}

SkillWork<void> deletion_work(Registry registry, fs::path data_dir, fs::path project_dir, std::string slug,
                              std::string scope) {
    return [registry = std::move(registry), data_dir = std::move(data_dir), project_dir = std::move(project_dir),
            slug = std::move(slug), scope = std::move(scope)] {
        // The registry's outcome is handed back as it is, so its error text reaches the caller
        // unchanged.
        return registry->delete_skill(data_dir, project_dir, slug, scope);
    };
}

} // namespace

platform::async::Task<SkillTaskResult<SkillListResult>> list_cached_project_skills_command(Registry registry,
                                                                                          fs::path data_dir,
                                                                                          fs::path project_dir,
                                                                                          SkillReader reader) {
    // `project_dir` is copied into the work because the runner takes it as well, and it is moved
    // there below.
    auto work = project_skill_dir::verified_listing_work(std::move(registry), std::move(data_dir), project_dir);
    std::string label(project_skill_dir::kCachedListingLabel);
    // Both branches run the same work and differ only in the runner that admits it. Just one of
    // them executes, so each value is moved once.
    if (reader == SkillReader::Remote)
        return project_skill_dir::run_remote_project_skill_read<SkillListResult>(std::move(project_dir),
                                                                                 std::move(label), std::move(work));
    return project_skill_dir::run_project_skill_read<SkillListResult>(std::move(project_dir), std::move(label),
                                                                      std::move(work));
}

platform::async::Task<SkillTaskResult<SkillsCatalogResult>> list_skills_catalog_command(Registry registry,
                                                                                       fs::path data_dir,
                                                                                       fs::path project_dir) {
    // Built in a statement of its own. Inside the call below, the move of `project_dir` could be
    // evaluated before this copy and leave the work with an emptied path.
    auto work = catalog_work(std::move(registry), std::move(data_dir), project_dir);
    return project_skill_dir::run_project_skill_read<SkillsCatalogResult>(
        std::move(project_dir), std::string(project_skill_dir::kCatalogLabel), std::move(work));
}

platform::async::Task<SkillTaskResult<SkillEntry>> verify_skill_command(Registry registry, fs::path data_dir,
                                                                        fs::path project_dir, std::string slug) {
    auto work = verification_work(std::move(registry), std::move(data_dir), project_dir, std::move(slug));
    // Verification goes through the read runner, like the two listings.
    return project_skill_dir::run_project_skill_read<SkillEntry>(
        std::move(project_dir), std::string(project_skill_dir::kVerificationLabel), std::move(work));
}

platform::async::Task<SkillTaskResult<void>> delete_skill_command(Registry registry, fs::path data_dir,
                                                                  fs::path project_dir, std::string slug,
                                                                  std::string scope) {
    auto work = deletion_work(std::move(registry), std::move(data_dir), project_dir, std::move(slug), std::move(scope));
    // Deletion is the one command here that uses the write runner, since it changes the project's
    // skills instead of reporting on them.
    return project_skill_dir::run_project_skill_write<void>(
        std::move(project_dir), std::string(project_skill_dir::kDeletionLabel), std::move(work));
}

} // namespace tovalo::commands::project::skills::cases::direct_skill_roots
