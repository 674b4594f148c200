#include "utils/git/view_command.hpp"
#include "utils/git/view_command_seams.hpp"

#include "platform/process/child.hpp"
#include "utils/git/confinement.hpp"
#include "utils/paths/components.hpp"
#include "utils/seams/step_hook.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <set>
#include <variant>
#include <system_error>

extern char** environ;

namespace tovalo::utils::git {

namespace fs = std::filesystem;
namespace process = platform::process;

namespace {

// Before the subcommand, for every run.
constexpr std::array<std::string_view, 2> kViewGlobalOptions{"--no-pager", "--no-optional-locks"};

// Every setting of git 2.39 whose value is a program a read could start, or
// that makes a read reach the network, and those that reshape the patches
// the views read; the command line is read after every configuration file,
// so these hold whatever the files say.
constexpr std::array<std::string_view, 21> kViewForcedSettings{
    "core.fsmonitor=false",
    "core.hooksPath=/dev/null",
    "diff.external=",
    "credential.helper=",
    "core.askPass=",
    "core.sshCommand=",
    "core.alternateRefsCommand=",
    "protocol.allow=never",
    "protocol.file.allow=never",
    "protocol.ext.allow=never",
    "protocol.ssh.allow=never",
    "protocol.git.allow=never",
    "protocol.http.allow=never",
    "protocol.https.allow=never",
    "log.showSignature=false",
    "gc.auto=0",
    "maintenance.auto=false",
    "diff.noprefix=false",
    "diff.mnemonicPrefix=false",
    "diff.relative=false",
    // A file to order a diff's files by, which any configuration may name
    // anywhere: a view's patch is of one file and its counts are a set, so
    // the order is nobody's, and an empty one keeps Git's own.
    "diff.orderFile=/dev/null",
};

// A submodule's files are held to none of a confined view's exclusions.
constexpr std::array<std::string_view, 3> kSubmoduleSettings{
    "submodule.recurse=false",
    "status.submoduleSummary=false",
    "diff.submodule=short",
};

// Options given right after the subcommand: a textconv or external diff
// driver is a program, and so is a filter.
std::vector<std::string_view> view_subcommand_options(std::string_view subcommand, bool confined) {
    std::vector<std::string_view> options;
    if (subcommand == "diff" || subcommand == "show") options = {"--no-textconv", "--no-ext-diff"};
    if (subcommand == "hash-object") options = {"--no-filters"};
    if (confined && (subcommand == "diff" || subcommand == "show" || subcommand == "status"))
        options.push_back("--ignore-submodules=all");
    if (confined && (subcommand == "diff" || subcommand == "show")) options.push_back("--submodule=short");
    return options;
}

// Variables a run must not take from our environment: any GIT_* (a GIT_DIR,
// GIT_WORK_TREE, GIT_EXTERNAL_DIFF, GIT_CONFIG_PARAMETERS or GIT_SSH_COMMAND of
// whoever started us).
bool is_dropped_git_variable(std::string_view name) {
    return name.starts_with("GIT_") || name == "SSH_ASKPASS" || name == "PAGER";
}

fs::path lexical_without_trailing_slash(fs::path path) {
    std::string text = path.lexically_normal().native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(std::move(text));
}

// `named` (relative to `base`) when it resolves to itself: an existing
// folder reached through no link.
std::optional<fs::path> linkless_git_folder(const fs::path& base, const std::string& named) {
    if (named.empty() || named.find('\0') != std::string::npos) return std::nullopt;
    const fs::path lexical = lexical_without_trailing_slash(fs::path(named).is_absolute() ? fs::path(named) : base / named);
    std::error_code ec;
    const fs::path canonical = fs::canonical(lexical, ec);
    if (ec || canonical != lexical || !fs::is_directory(canonical, ec)) return std::nullopt;
    return canonical;
}

bool lies_strictly_inside(const fs::path& path, const fs::path& folder) {
    return path != folder && utils::paths::path_starts_with(path, folder);
}

// The Git folder and common folder a ".git" entry of `directory` leads to,
// when it is a folder, or a file naming a folder, reached through no link.
struct ViewGitPlaces {
    fs::path git_dir;
    fs::path common_dir;
};
std::expected<std::optional<ViewGitPlaces>, std::string> view_git_places(const fs::path& directory) {
    const auto refused = [] { return std::unexpected(std::string(kNotViewableRepository)); };
    const fs::path dot_git = directory / ".git";
    struct stat st {};
    if (::lstat(dot_git.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return refused();
    }
    ViewGitPlaces places;
    if (S_ISDIR(st.st_mode)) {
        places.git_dir = dot_git;
    } else if (S_ISREG(st.st_mode)) {
        const auto text = read_git_line_file(dot_git);
        constexpr std::string_view kPrefix = "gitdir: ";
        if (!text || !text->starts_with(kPrefix)) return refused();
        auto named = linkless_git_folder(directory, text->substr(kPrefix.size()));
        if (!named) return refused();
        places.git_dir = std::move(*named);
    } else {
        return refused();
    }
    const fs::path commondir = places.git_dir / "commondir";
    if (::lstat(commondir.c_str(), &st) != 0) {
        if (errno != ENOENT) return refused();
        places.common_dir = places.git_dir;
    } else {
        const auto text = read_git_line_file(commondir);
        if (!text) return refused();
        auto named = linkless_git_folder(places.git_dir, *text);
        if (!named) return refused();
        places.common_dir = std::move(*named);
    }
    return places;
}

// A linked worktree of a known project's own repository: the common folder
// is that root's ".git" folder, the worktree's Git folder lies in it, and its
// back-link names `directory`'s ".git".
bool is_worktree_of_known_root(const fs::path& directory, const ViewGitPlaces& places, const ViewScope& scope) {
    if (!lies_strictly_inside(places.git_dir, places.common_dir)) return false;
    const bool known_root = std::ranges::any_of(scope.known_roots, [&](const fs::path& root) {
        struct stat st {};
        return places.common_dir == root / ".git" && ::lstat(places.common_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
               ::lstat((places.common_dir / "commondir").c_str(), &st) != 0;
    });
    if (!known_root) return false;
    const auto back = read_git_line_file(places.git_dir / "gitdir");
    if (!back || !fs::path(*back).is_absolute()) return false;
    std::error_code ec;
    const fs::path target = fs::canonical(fs::path(*back), ec);
    return !ec && target == directory / ".git";
}

std::vector<std::string> git_output_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The folders a run that no check pinned may read: the folder it starts in,
// and the repository Git finds from there as Git finds it (the nearest
// folder holding a ".git", the Git folder that ".git" is or names, and its
// common folder). Nothing a link inside the Git folder, an alternates entry or
// a core.worktree leads to: the kernel refuses those reads.
std::vector<fs::path> discovered_folders(const fs::path& start) {
    std::error_code ec;
    const fs::path from = fs::canonical(start, ec);
    if (ec) return {start};
    std::vector<fs::path> folders{from};
    for (fs::path at = from;; at = at.parent_path()) {
        const fs::path dot_git = at / ".git";
        struct stat st {};
        if (::stat(dot_git.c_str(), &st) == 0) {
            fs::path git_dir;
            if (S_ISDIR(st.st_mode)) {
                git_dir = fs::canonical(dot_git, ec);
            } else if (const auto text = read_git_line_file(dot_git); text && text->starts_with("gitdir: ")) {
                git_dir = fs::canonical(at / fs::path(text->substr(8)), ec);
            }
            if (!ec && !git_dir.empty()) {
                folders.push_back(at);
                folders.push_back(git_dir);
                if (const auto common = read_git_line_file(git_dir / "commondir")) {
                    fs::path common_dir = fs::canonical(git_dir / fs::path(*common), ec);
                    if (!ec) folders.push_back(std::move(common_dir));
                }
            }
            break;
        }
        if (at == at.root_path()) break;
    }
    return folders;
}

} // namespace

std::optional<std::string> read_git_line_file(const fs::path& path, bool follow_link) {
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_link ? 0 : O_NOFOLLOW);
    process::UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // HEAD, a ".git" file and "commondir" are one line; git reads no more of
    // them, and a longer file names no folder git would take either.
    std::string text(4096, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got == text.size()) return std::nullopt;
    text.resize(got);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

#ifdef TOVALO_TEST_SEAMS
namespace {
std::atomic<std::uint64_t> g_unpinned_view_commands{0};
thread_local bool t_in_admission_check = false;
} // namespace

std::uint64_t unpinned_view_commands_for_tests() { return g_unpinned_view_commands.load(); }
#endif

process::Command view_command(ViewRun run) {
#ifdef TOVALO_TEST_SEAMS
    if (!run.repository && !t_in_admission_check) g_unpinned_view_commands.fetch_add(1);
#endif
    // Making one may run programs (Git's installation asked at first use).
    utils::seams::reached_step("git view: command made");
    process::Command command("git");
    std::vector<fs::path> readable;
    const auto start = run.directory ? run.directory : run.location;
    if (run.repository)
        readable = {run.repository->work_tree, run.repository->git_dir, run.repository->common_dir};
    else if (start)
        readable = discovered_folders(*start);
    // The pinned folders are canonical: a link on the way to one now was put
    // there since the pin, and would make the grant wherever it leads.
    command.confine(view_confinement(readable, run.repository.has_value()));
    for (const auto option : kViewGlobalOptions) command.arg(std::string(option));
    for (auto& setting : run.settings) command.arg("-c").arg(std::move(setting));
    for (const auto setting : kViewForcedSettings) command.arg("-c").arg(std::string(setting));
    const bool confined = run.repository.has_value();
    if (confined)
        for (const auto setting : kSubmoduleSettings) command.arg("-c").arg(std::string(setting));
    if (run.directory) command.arg("-C").arg(run.directory->native());
    if (!run.args.empty()) {
        auto args = std::move(run.args);
        command.arg(args.front());
        for (const auto option : view_subcommand_options(args.front(), confined)) command.arg(std::string(option));
        command.args(std::vector<std::string>(std::make_move_iterator(args.begin() + 1), std::make_move_iterator(args.end())));
    }

    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        if (is_dropped_git_variable(name)) command.env_remove(std::string(name));
    }
    // The user's own settings are read as Git reads them (the confinement
    // grants their files); the system's are not.
    command.env("GIT_CONFIG_NOSYSTEM", "1")
        .env("GIT_ATTR_NOSYSTEM", "1")
        .env("GIT_OPTIONAL_LOCKS", "0")
        .env("GIT_TERMINAL_PROMPT", "0");
    // A driver's name may hold any character but a newline, "=" too, which a
    // "-c name=value" would cut at: the pairs go separately, read in the
    // command line's own scope.
    std::size_t pairs = 0;
    for (const auto& driver : run.filter_drivers) {
        for (const auto* key : {"clean", "smudge", "process"}) {
            command.env(fmt::format("GIT_CONFIG_KEY_{}", pairs), fmt::format("filter.{}.{}", driver, key));
            command.env(fmt::format("GIT_CONFIG_VALUE_{}", pairs++), "");
        }
        command.env(fmt::format("GIT_CONFIG_KEY_{}", pairs), fmt::format("filter.{}.required", driver));
        command.env(fmt::format("GIT_CONFIG_VALUE_{}", pairs++), "false");
    }
    if (pairs > 0) command.env("GIT_CONFIG_COUNT", std::to_string(pairs));
    if (run.repository) {
        command.env("GIT_DIR", run.repository->git_dir.native())
            .env("GIT_COMMON_DIR", run.repository->common_dir.native())
            .env("GIT_WORK_TREE", run.repository->work_tree.native());
    }
    command.stdin_mode(process::Stdio::Null);
    // A view's read is wanted by its caller alone: a caller gone (a phone's
    // call dropped, a view cancelled) kills it instead of leaving it to hold
    // its pool thread until its own limit.
    command.ends_with_caller(true);
    return command;
}

ViewRun view_settings_query(std::optional<fs::path> directory, std::optional<PinnedRepository> repository) {
    return {{"config", "--null", "--get-regexp", "^(filter\\.|(status|diff)\\.(renames|renamelimit)$)"},
            std::move(directory),
            std::move(repository),
            {}};
}

std::vector<std::string> filter_drivers_in(std::string_view listing) {
    std::set<std::string> drivers;
    while (!listing.empty()) {
        const auto end = listing.find('\0');
        // Its name, then its value after a line feed (a name holds none).
        const std::string_view entry = listing.substr(0, end);
        const std::string_view name = entry.substr(0, entry.find('\n'));
        // "filter.<driver>.<key>": the driver is all between the first and the last dot.
        const auto last = name.rfind('.');
        if (name.starts_with("filter.") && last != std::string_view::npos && last > 7)
            drivers.emplace(name.substr(7, last - 7));
        if (end == std::string_view::npos) break;
        listing.remove_prefix(end + 1);
    }
    return std::vector<std::string>(drivers.begin(), drivers.end());
}

std::expected<std::variant<std::optional<PinnedRepository>, RepositoryCheck>, std::string> begin_confined_repository(
    const fs::path& directory, const ViewScope& scope) {
    const auto refused = [] { return std::unexpected(std::string(kNotViewableRepository)); };
    auto places = view_git_places(directory);
    if (!places) return std::unexpected(std::move(places).error());
    if (!*places) return std::optional<PinnedRepository>();
    const ViewGitPlaces& found = **places;
    const bool own = lies_strictly_inside(found.git_dir, scope.project) && lies_strictly_inside(found.common_dir, scope.project);
    if (!own && !is_worktree_of_known_root(directory, found, scope)) return refused();
    // The kernel's grant is these three folders whole, and it is the view:
    // with no place a phone may not look inside them, whatever a link, an
    // alternates file or a swapped Git folder leads git to outside them is
    // refused at git's own open.
    if (scope.hidden && (scope.hidden(directory) || scope.hidden(found.git_dir) || scope.hidden(found.common_dir)))
        return refused();
    // Where git cannot run the folder is not known to be no repository: the
    // answer names what is missing.
    if (!view_confinement_offered()) return std::unexpected(std::string(kNoLandlock));

    // Git itself says where it would go from here: a core.worktree or
    // core.bare of any configuration read, or a place this check did not
    // foresee, makes the work tree or the folders differ.
    ViewRun run{{"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir", "--show-toplevel"},
                directory,
                std::nullopt,
                {}};
#ifdef TOVALO_TEST_SEAMS
    t_in_admission_check = true;
    auto command = view_command(std::move(run));
    t_in_admission_check = false;
#else
    auto command = view_command(std::move(run));
#endif
    return RepositoryCheck{PinnedRepository{found.git_dir, found.common_dir, directory}, std::move(command)};
}

std::expected<std::optional<PinnedRepository>, std::string> end_confined_repository(const PinnedRepository& candidate,
                                                                                   const Result<process::Output>& ran) {
    const auto refused = [] { return std::unexpected(std::string(kNotViewableRepository)); };
    if (!ran || !ran->status.success()) return refused();
    const auto lines = git_output_lines(ran->stdout_bytes);
    if (lines.size() < 3) return refused();
    const auto resolved = [&](const std::string& line) {
        std::error_code ignored;
        fs::path path = fs::canonical(fs::path(line), ignored);
        return ignored ? fs::path() : path;
    };
    if (resolved(lines[0]) != candidate.git_dir || resolved(lines[1]) != candidate.common_dir ||
        resolved(lines[2]) != candidate.work_tree)
        return refused();
    utils::seams::reached_step("git view: repository pinned");
    return candidate;
}

} // namespace tovalo::utils::git
