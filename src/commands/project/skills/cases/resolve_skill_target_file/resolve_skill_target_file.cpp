/*
 * Lists the files of one skill folder and reads a single one as text. Both commands first have the
 * requested folder accepted and resolved by direct_skill_roots, and work only with the path it
 * returns. The listing walks that folder recursively and sorts what it gathered; the read checks
 * the relative path as text, then resolves it and checks where it really leads. Failures come back
 * as text in std::expected.
 */
#include "commands/project/skills/cases/resolve_skill_target_file/resolve_skill_target_file.hpp"

#include "commands/project/skills/cases/direct_skill_roots/direct_skill_roots.hpp"
#include "platform/text/utf8.hpp"
#include "utils/paths/components.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tovalo::commands::project::skills::cases::resolve_skill_target_file {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& p) { return platform::text::from_utf8_lossy(p.native()); }

bool ends_with_markdown(std::string_view relative_path) {
    std::string lower(relative_path);
    // Folds only A to Z, whatever the locale, so "Notes.MD" counts as markdown. Taking unsigned
    // char keeps bytes above 127 from being negative.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return lower.ends_with(".md") || lower.ends_with(".markdown");
}

// The entry of a file at `path` below `root`; nothing when it lies outside.
std::optional<SkillFileEntry> file_entry(const fs::path& root, const fs::path& path, std::uint64_t size) {
    auto relative = utils::paths::strip_path_prefix(path, root);
    if (!relative) return std::nullopt;
    std::string text = path_text(*relative);
    std::ranges::replace(text, '\\', '/');
    // Has to come before the text is moved into the entry.
    const bool markdown = ends_with_markdown(text);
    return SkillFileEntry{std::move(text), size, markdown};
}

std::string system_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

} // namespace

nlohmann::ordered_json to_ordered_json(const SkillFileEntry& entry) {
    nlohmann::ordered_json out;
    out["relativePath"] = entry.relative_path;
    out["sizeBytes"] = entry.size_bytes;
    out["isMarkdown"] = entry.is_markdown;
    return out;
}

// Entries gathered before a failure stay in the vector, so the caller must discard it on error.
std::expected<void, std::string> collect_skill_files(const fs::path& root, const fs::path& directory,
                                                     std::vector<SkillFileEntry>& entries) {
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec) return std::unexpected(fmt::format("failed to read {}: {}", path_text(directory), ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path path = it->path();
        struct stat st {};
        // lstat describes the link itself, so a link to a folder is not taken for a folder below
        // and cannot lead the recursion into a cycle.
        if (::lstat(path.c_str(), &st) != 0) {
            return std::unexpected(fmt::format("failed to stat {}: {}", path_text(path), system_error_text(errno)));
        }
        if (S_ISDIR(st.st_mode)) {
            // One unreadable subfolder fails the whole walk, not just its branch.
            if (auto nested = collect_skill_files(root, path, entries); !nested) return nested;
        } else if (S_ISREG(st.st_mode)) {
            if (auto entry = file_entry(root, path, static_cast<std::uint64_t>(st.st_size))) entries.push_back(*entry);
        } else if (S_ISLNK(st.st_mode)) {
            std::error_code link_ec;
            const fs::path target = fs::canonical(path, link_ec);
            // The target is canonical, so root must be canonical too or links inside it would seem
            // to lead outside. A dangling link is skipped here, while an entry that lstat cannot
            // describe is an error.
            if (link_ec || !utils::paths::path_starts_with(target, root)) continue;
            struct stat target_st {};
            const bool readable = ::stat(target.c_str(), &target_st) == 0;
            if (!readable || !S_ISREG(target_st.st_mode)) continue;
            // Path of the link, size of the target: a link "docs/a.md" to "ref/b.md" is listed as
            // "docs/a.md" with the byte count of b.md.
            if (auto entry = file_entry(root, path, static_cast<std::uint64_t>(target_st.st_size))) {
                entries.push_back(*entry);
            }
        }
        if (ec) break;
    }
    return {};
}

std::expected<std::vector<SkillFileEntry>, std::string> list_skill_files_command(const SkillRegistry& registry,
                                                                                 const fs::path& project_dir,
                                                                                 const fs::path& skill_path) {
    auto skill_dir = direct_skill_roots::canonicalize_allowed_skill_dir(registry, project_dir, skill_path);
    if (!skill_dir) return std::unexpected(skill_dir.error());
    std::vector<SkillFileEntry> entries;
    if (auto collected = collect_skill_files(*skill_dir, *skill_dir, entries); !collected) {
        return std::unexpected(collected.error());
    }
    // Directory iteration has no specified order, so sorting makes the result repeatable.
    std::ranges::stable_sort(entries, {}, &SkillFileEntry::relative_path);
    return entries;
}

std::expected<std::string, std::string> read_skill_file_command(const SkillRegistry& registry,
                                                                const fs::path& project_dir, const fs::path& skill_path,
                                                                const std::string& relative_path) {
    auto skill_dir = direct_skill_roots::canonicalize_allowed_skill_dir(registry, project_dir, skill_path);
    if (!skill_dir) return std::unexpected(skill_dir.error());
    const fs::path relative(relative_path);
    // Joining an absolute path with operator/ would replace the skill folder instead of extending
    // it.
    if (relative.is_absolute()) return std::unexpected("absolute paths are not allowed for relative_path");
    // Parent components are refused outright, even in "a/../b.md", which would stay inside the
    // folder.
    if (utils::paths::has_parent_dir_component(relative)) {
        return std::unexpected("path traversal not allowed in relative_path");
    }
    // System calls end a path at the first null byte, so they would see a different name from the
    // one given.
    if (relative_path.find('\0') != std::string::npos) return std::unexpected("null bytes not allowed in path");

    const fs::path target = *skill_dir / relative;
    std::error_code ec;
    // Resolves links and requires the file to exist, so a missing file is reported here. A link
    // that passed the text checks but points elsewhere is caught by the prefix test that follows.
    const fs::path canonical = fs::canonical(target, ec);
    if (ec) return std::unexpected(fmt::format("cannot resolve target file: {}", ec.message()));
    if (!utils::paths::path_starts_with(canonical, *skill_dir)) {
        return std::unexpected("resolved path escapes the skill directory");
    }
    // An empty relative_path resolves to the skill folder itself and ends here.
    if (!fs::is_regular_file(canonical, ec)) return std::unexpected(fmt::format("not a file: {}", path_text(target)));

    // Opens the resolved path that was checked, not the joined one.
    std::ifstream in(canonical, std::ios::binary);
    std::string bytes;
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A failed open sets the fail bit without end of file and is reported here; an empty file
    // leaves the stream good and yields empty text.
    if (!in && !in.eof()) {
        return std::unexpected(fmt::format("failed to read {}: {}", relative_path, system_error_text(errno)));
    }
    return platform::text::from_utf8_lossy(std::move(bytes));
}

} // namespace tovalo::commands::project::skills::cases::resolve_skill_target_file
