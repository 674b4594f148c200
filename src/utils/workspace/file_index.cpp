/*
 * Lists the files of a project, or the direct children of one of its folders, from git and from
 * the disk. git_listing_command prepares the ls-files run without starting it, and
 * git_listing_files turns the finished run's output into paths; with_directory_fallback adds a
 * disk walk when a folder is given. tree_entries_from_files reduces such a file list to one level
 * of entries and merges in what the directory itself holds. A folder that is absolute or contains
 * ".." gives an empty listing, not an error.
 */
#include "utils/workspace/file_index.hpp"

#include "platform/fs/beneath.hpp"
#include "platform/process/child.hpp"
#include "utils/paths/components.hpp"
#include "utils/text/unicode.hpp"
#include "utils/workspace/file_walk.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace tovalo::utils::workspace {

namespace fs = std::filesystem;
using paths::PathComponent;

namespace {

AppError git_failed(std::string_view why) { return AppError::git_error(fmt::format("git ls-files failed: {}", why)); }

// An empty folder string means the same as no folder: the whole project.
bool folder_given(std::optional<std::string_view> folder) { return folder && !folder->empty(); }

// Absolute folders and folders with ".." would list outside the project.
bool folder_escapes(std::optional<std::string_view> folder) {
    if (!folder_given(folder)) return false;
    const fs::path p{std::string(*folder)};
    return p.is_absolute() || paths::has_parent_dir_component(p);
}

// True when `start` resolves to a place inside the project directory.
bool resolves_inside(const fs::path& project_directory, const fs::path& start) {
    // Both sides are resolved, so a project reached through a link still matches its own contents.
    // A path that cannot be resolved, for example because it does not exist, counts as outside.
    std::error_code ec;
    const auto root = fs::canonical(project_directory, ec);
    if (ec) return false;
    const auto canonical = fs::canonical(start, ec);
    if (ec) return false;
    return paths::path_starts_with(canonical, root);
}

fs::path start_path(const fs::path& project_directory, std::optional<std::string_view> folder) {
    // Joining an absolute path with `/` would discard the project directory, so callers check
    // folder_escapes first.
    return folder_given(folder) ? project_directory / fs::path(std::string(*folder)) : project_directory;
}

bool start_has_codex_component(const fs::path& project_directory, const fs::path& start) {
    // Judges just the part below the project, so the names of the directories above it do not
    // matter. The whole path is judged when the prefix does not match.
    auto rel = paths::strip_path_prefix(start, project_directory);
    return path_has_codex_storage_component(rel ? *rel : start);
}

} // namespace

Result<GitListing> git_listing_command(const fs::path& project_directory, std::optional<std::string_view> folder,
                                       const std::optional<git::PinnedRepository>& repository) {
    // A refused folder yields a default GitListing, without the command and descriptor set below,
    // so callers must expect a success that has nothing to run.
    if (folder_escapes(folder)) return GitListing{};
    if (folder_given(folder) && path_has_codex_storage_component(fs::path(std::string(*folder)))) return GitListing{};

    // -z: names come back as they are, NUL-separated, instead of git's quoted
    // form for unusual bytes. :(literal): the folder is a name, not pathspec magic.
    std::vector<std::string> args = {"ls-files", "--cached", "--others", "--exclude-standard", "-z", "--"};
    // With the folder `a*`, git gets `:(literal)a*` and matches that very name, not everything
    // that starts with `a`.
    args.push_back(folder_given(folder) ? fmt::format(":(literal){}", *folder) : std::string("."));
    for (const char* exclude : {":(exclude).codex", ":(exclude).codex/**", ":(exclude).codex-*", ":(exclude).codex-*/**"})
        args.emplace_back(exclude);

    // Git starts in the folder found through a descriptor opened without
    // following links, not by the path: a project folder swapped for a link
    // since the caller resolved it is never entered.
    auto pinned = platform::fs::open_beneath(project_directory, project_directory, O_PATH | O_DIRECTORY);
    if (!pinned) return Err(git_failed(pinned.error().message()));
    GitListing listing;
    // The command is given the bare descriptor number, and this shared pointer keeps the
    // descriptor open as long as the listing lives.
    listing.folder = std::make_shared<platform::process::UniqueFd>(std::move(*pinned));
    listing.command = git::view_command({std::move(args), std::nullopt, repository, {}, project_directory});
    listing.command->current_dir_of(listing.folder->get());
    return listing;
}

Result<std::vector<fs::path>> git_listing_files(const Result<platform::process::Output>& ran) {
    // Two different failures end up as the same kind of error: git could not be run, or it ran and
    // exited with a failure, in which case its stderr is the reason.
    if (!ran) return Err(git_failed(ran.error().detail()));
    const auto& run = *ran;
    if (!run.status.success()) return Err(git_failed(text::from_utf8_lossy(run.stderr_bytes)));

    std::vector<fs::path> files;
    std::size_t start = 0;
    // For `a\0b\0` the names are cut at 0-1 and 2-3, then `start` is 4, the size, and the loop
    // ends. A last name without a NUL runs to the end of the output.
    while (start < run.stdout_bytes.size()) {
        std::size_t end = run.stdout_bytes.find('\0', start);
        if (end == std::string::npos) end = run.stdout_bytes.size();
        if (end > start) files.emplace_back(text::from_utf8_lossy(std::string_view(run.stdout_bytes).substr(start, end - start)));
        start = end + 1;
    }
    return files;
}

std::vector<fs::path> with_directory_fallback(const fs::path& project_directory, std::optional<std::string_view> folder,
                                              std::vector<fs::path> files) {
    // Without a folder the list goes back as it came, neither sorted nor freed of duplicates.
    if (!folder_given(folder)) return files;
    auto walked = list_filesystem_workspace_files(project_directory, folder);
    files.insert(files.end(), std::make_move_iterator(walked.begin()), std::make_move_iterator(walked.end()));
    // The walk runs even when git listed files, so the same path can come from both sources.
    sort_and_dedup_paths(files);
    return files;
}

std::vector<fs::path> list_filesystem_workspace_files(const fs::path& project_directory,
                                                      std::optional<std::string_view> folder) {
    if (folder_escapes(folder)) return {};
    const fs::path start = start_path(project_directory, folder);
    if (start_has_codex_component(project_directory, start)) return {};
    struct stat st {};
    if (::stat(start.c_str(), &st) != 0) return {};
    // stat follows links, so a link inside the project that leads out of it gets this far and is
    // turned away here.
    if (!resolves_inside(project_directory, start)) return {};

    std::set<fs::path> visited;
    std::vector<fs::path> out;
    collect_filesystem_workspace_files(project_directory, start, 0, visited, out);
    sort_and_dedup_paths(out);
    return out;
}

std::vector<WorkspacePathEntry> tree_entries_from_files(const fs::path& project_directory,
                                                        std::optional<std::string_view> folder,
                                                        const std::vector<fs::path>& files) {
    if (folder_escapes(folder)) return {};
    const std::optional<fs::path> folder_path =
        folder_given(folder) ? std::optional<fs::path>(fs::path(std::string(*folder))) : std::nullopt;

    // Each entry's own kind, read beneath the project with no link on the
    // way: a folder that is a link now tells nothing of what it leads to.
    auto opened = platform::fs::open_beneath(project_directory, project_directory, O_PATH | O_DIRECTORY);
    std::optional<FolderChain> chain;
    // If the project cannot be opened, the entries are still listed, but one-component paths are
    // then taken as files.
    if (opened) chain.emplace(opened->get());
    std::vector<WorkspacePathEntry> entries;
    for (const auto& file : files) {
        // With the folder `src`, `src/a/b.cpp` leaves `a/b.cpp` and becomes the directory entry
        // `src/a`; `src/main.cpp` leaves one component and needs a look at the disk. Files outside
        // the folder are dropped.
        std::optional<fs::path> rest = folder_path ? paths::strip_path_prefix(file, *folder_path) : file;
        if (!rest) continue;
        const auto comps = paths::path_components(*rest);
        if (comps.empty()) continue;
        const fs::path first = paths::path_from_components({comps.front()});
        fs::path entry_path = folder_path ? *folder_path / first : first;
        bool is_directory = comps.size() > 1;
        // A single component can still be a directory: git lists a submodule, for instance, as one
        // path.
        if (!is_directory && chain) {
            const auto st = chain->metadata(entry_path, false);
            is_directory = st && S_ISDIR(st->st_mode);
        }
        entries.push_back({std::move(entry_path), is_directory});
    }
    if (folder_path) {
        auto walked = list_filesystem_workspace_tree_entries(project_directory, folder);
        entries.insert(entries.end(), std::make_move_iterator(walked.begin()), std::make_move_iterator(walked.end()));
    }
    sort_and_dedup_entries(entries);
    return entries;
}

std::vector<WorkspacePathEntry> list_filesystem_workspace_tree_entries(const fs::path& project_directory,
                                                                       std::optional<std::string_view> folder) {
    if (folder_escapes(folder)) return {};
    const fs::path dir = start_path(project_directory, folder);
    if (start_has_codex_component(project_directory, dir)) return {};
    struct stat followed {}, own {};
    // lstat refuses a folder that is itself a link. Links higher up in the path pass this test and
    // are resolved by canonical below.
    if (::stat(dir.c_str(), &followed) != 0 || ::lstat(dir.c_str(), &own) != 0 || !S_ISDIR(own.st_mode)) return {};
    std::error_code ec;
    const auto canonical = fs::canonical(dir, ec);
    // Unlike in resolves_inside, the project directory is compared as given, so it must already be
    // canonical or nothing is listed.
    if (ec || !paths::path_starts_with(canonical, project_directory)) return {};

    // Read through a descriptor opened beneath the project, as the caller
    // resolved it, without following links: a folder swapped for a link since
    // the checks (the project folder itself included) lists nothing, never the
    // place the link points to.
    auto opened = platform::fs::open_beneath(project_directory, canonical, O_RDONLY | O_DIRECTORY);
    if (!opened) return {};
    const std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(opened->get()), &::closedir);
    // When fdopendir fails it has not taken the descriptor, and `opened` still closes it. After
    // success closedir does so, hence the release below, without which it would be closed twice.
    if (!stream) return {};
    (void)opened->release();  // the stream owns it now
    std::vector<WorkspacePathEntry> entries;
    while (const dirent* entry = ::readdir(stream.get())) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        // Built from the path that was asked for, not the canonical one, so the entries keep the
        // caller's spelling of the folder.
        const fs::path full = dir / std::string(name);
        if (should_skip_path(full)) continue;
        struct stat st {};
        // Looks the name up in the open directory, not by path. Links are reported as links and
        // fall out at the next test; an entry deleted since it was read is skipped.
        if (::fstatat(::dirfd(stream.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
        auto rel = paths::strip_path_prefix(full, project_directory);
        if (!rel) continue;
        entries.push_back({std::move(*rel), S_ISDIR(st.st_mode)});
    }
    sort_and_dedup_entries(entries);
    return entries;
}

// Sorts indexes instead of entries, so the components of a path are split once and not at each
// comparison.
void sort_and_dedup_entries(std::vector<WorkspacePathEntry>& entries) {
    std::vector<std::vector<PathComponent>> keys;
    keys.reserve(entries.size());
    for (const auto& e : entries) keys.push_back(paths::path_components(e.path));
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (keys[a] != keys[b]) return keys[a] < keys[b];
        // For equal paths the directory comes first and the loop below keeps the first: `src/a`
        // seen both as a file and as a directory stays a directory.
        return entries[a].is_directory && !entries[b].is_directory;
    });
    std::vector<WorkspacePathEntry> sorted;
    sorted.reserve(entries.size());
    const std::vector<PathComponent>* previous = nullptr;
    for (std::size_t i : order) {
        if (previous && *previous == keys[i]) continue;
        // Points into `keys`, which no longer changes, so it stays valid while the entries are
        // moved out.
        previous = &keys[i];
        sorted.push_back(std::move(entries[i]));
    }
    entries = std::move(sorted);
}

} // namespace tovalo::utils::workspace
