// The one place that makes the command of every git run of the Git views (the
// change summary and patches, the file tree's listing, the workspace listing
// and its recovery, a deleted file's committed text): git reads a repository,
// and no setting of the repository, the user or the system may make such a
// read run a program. A repository's settings can be written by an agent
// working in it, and these reads run as the desktop user, outside any agent
// sandbox, without an approval. Also where a phone's view decides which
// repository it may run on at all.
#pragma once

#include "error/app_error.hpp"
#include "platform/async/held_for_work.hpp"
#include "platform/process/command.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovalo::utils::git {

// The places of one repository, fixed for a run through GIT_DIR,
// GIT_COMMON_DIR and GIT_WORK_TREE: a ".git" file, "commondir" or
// "core.worktree" written after the check cannot lead the run elsewhere.
struct PinnedRepository {
    std::filesystem::path git_dir;
    std::filesystem::path common_dir;
    std::filesystem::path work_tree;
    bool operator==(const PinnedRepository&) const = default;
};

// One git run of a view.
struct ViewRun {
    std::vector<std::string> args;
    // Given as "-C"; none when the caller sets the child's folder itself.
    std::optional<std::filesystem::path> directory;
    std::optional<PinnedRepository> repository;
    // Filter drivers the configuration defines (configured_filter_drivers):
    // each is given empty commands, so no clean, smudge or process filter runs.
    std::vector<std::string> filter_drivers;
    // Without `directory`: the folder the caller starts the child in, from
    // which what Git may read is found.
    std::optional<std::filesystem::path> location = std::nullopt;
    // "name=value" settings, each given as "-c" before the forced ones, which
    // win over them: the rules by which the runs a view joins read the
    // repository alike (git_ops::view_rules).
    std::vector<std::string> settings = {};
};

// "git" with the global options and "-c" settings that turn every
// command-valued setting off, whatever any configuration says:
// core.fsmonitor, core.hooksPath, diff.external, credential.helper,
// core.askPass, core.sshCommand, core.alternateRefsCommand, every transport
// (protocol.allow and protocol.<name>.allow = never), signature checks
// (log.showSignature) and automatic maintenance (gc.auto, maintenance.auto);
// no file named by a setting that only reorders a diff (diff.orderFile is the
// null device, which every run may read); no pager, no optional locks; diff and show get --no-textconv --no-ext-diff,
// hash-object --no-filters. A run on a pinned repository (a phone's view)
// also leaves submodules out: submodule.recurse and status.submoduleSummary
// off, diff.submodule = short, and --ignore-submodules=all (with
// --submodule=short on diff and show). The environment is ours without any
// GIT_* variable (a GIT_DIR or GIT_WORK_TREE of our own environment never
// reaches a view's run), with GIT_CONFIG_NOSYSTEM=1 (the system's settings
// file is not read; the user's global ones are), GIT_ATTR_NOSYSTEM=1, GIT_OPTIONAL_LOCKS=0, GIT_TERMINAL_PROMPT=0 and no
// askpass program. Standard input is the null device. Awaited with
// utils::git::run_view, it ends with the awaiting coroutine; run with
// platform::process::run on a job of the blocking pool, it ends when the job
// is stopped (Command::ends_with_caller).
//
// Those settings are the second wall. The first is the kernel's: the child
// runs confined by Landlock (confinement.hpp), reading only beneath the
// pinned repository's three folders (each reached through no link when the
// command is made), or, for a run no check pinned, beneath
// the folder it starts in and the repository Git finds from there; executing
// only Git's own programs; writing nothing but the null device; and, where
// the system lets it make one, in a mount namespace holding those places
// alone (platform::process::ChildConfinement::own_mounts), so that a file
// outside them is absent whether or not it exists. Where the kernel has no
// Landlock, starting the run fails with kNoLandlock.
platform::process::Command view_command(ViewRun run);

// The run that lists, with their values, every filter setting any
// configuration read in `directory` holds (a filter's command is named only
// there, by driver, so the drivers it names are those a run must be given
// empty) and the rename settings (status.renames, diff.renames and their
// renameLimit), from which a view's rules are made. It ends with 1 when
// there is none.
ViewRun view_settings_query(std::optional<std::filesystem::path> directory,
                            std::optional<PinnedRepository> repository);
// The drivers that query's output names ("lfs" for filter.lfs.clean), each once.
std::vector<std::string> filter_drivers_in(std::string_view listing);

// What a phone's view answers for a folder whose ".git" leads where it may not run.
inline constexpr std::string_view kNotViewableRepository =
    "This folder is not a Git repository that mobile devices may view.";

// Where a phone's Git views may run: a repository whose Git folder, common
// folder and work tree all lie inside `project` (the known project the call
// names), or a linked worktree of the repository at the root of one of
// `known_roots` (every desktop-known project's folder), the worktree's
// back-link naming the folder's own ".git". All canonical.
struct ViewScope {
    std::filesystem::path project;
    std::vector<std::filesystem::path> known_roots;
    // True for a canonical folder a phone may not see whole: one in a place
    // a phone may not see, or holding one. A work tree, Git folder or common
    // folder it is true for is refused. None: no such place.
    std::function<bool(const std::filesystem::path&)> hidden = {};
    // The phone call's relay permit, put down while its runs wait for their
    // lane or their git.
    std::shared_ptr<platform::async::HeldForWork> held = nullptr;
};

// The text of a one-line file of Git's (HEAD, a ".git" file, "commondir",
// "gitdir"), its end-of-line bytes removed. Opened without waiting (a FIFO
// opens at once and is then refused as no regular file) and read no further
// than 4096 bytes: none when missing, no regular file, unreadable or longer,
// and when a link unless `follow_link`. Reads no setting.
std::optional<std::string> read_git_line_file(const std::filesystem::path& path, bool follow_link = false);

// The admission of the repository whose top is `directory` (canonical), in
// two halves around its one git run, for a caller that awaits that run
// (git_ops::admit_repository): the checks of the folders (blocking file
// work), giving the answer already or the run and the repository it must
// confirm; then the answer from what that run gave. The answer is the
// repository, pinned, when a view in `scope` may run on it: none when
// `directory` holds no ".git" at all, and kNotViewableRepository when its
// ".git" is a link, a file or "commondir" leading out, a folder whose Git
// work tree is not `directory` itself (core.worktree, core.bare), a work
// tree, Git folder or common folder `scope.hidden` refuses, or anything
// else; kNoLandlock where the kernel cannot confine the check's git. The
// one admission of every Git read a phone's call makes: the kernel's grant
// of a run on the pinned repository is its three folders, and nothing else
// of the repository's (a link, an alternates file, a Git folder swapped
// since) is readable to git.
struct RepositoryCheck {
    PinnedRepository candidate;
    platform::process::Command command;
};
std::expected<std::variant<std::optional<PinnedRepository>, RepositoryCheck>, std::string> begin_confined_repository(
    const std::filesystem::path& directory, const ViewScope& scope);
std::expected<std::optional<PinnedRepository>, std::string> end_confined_repository(
    const PinnedRepository& candidate, const Result<platform::process::Output>& ran);

} // namespace tovalo::utils::git
