// What the kernel lets a Git view's git read, write and execute. The forced
// settings of view_command name every program a setting of Git 2.39 can
// start; this holds for the ones no list foresaw too (a setting served only
// to some of the runs, a submodule's own configuration, a newer Git), and for
// every file Git opens through a link or an alternates entry.
#include "utils/git/confinement.hpp"

#include "platform/fs/home_dir.hpp"
#include "platform/fs/private_dir.hpp"
#include "platform/process/landlock.hpp"
#include "platform/process/search_path.hpp"
#include "platform/shell/app_handle.hpp"
#include "utils/filesystem/sensitive_paths.hpp"
#include "utils/paths/components.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

namespace tovalo::utils::git {

namespace fs = std::filesystem;
namespace process = platform::process;

namespace {

// The system's own files that every dynamically linked program reads: the
// loader's cache, the libraries, the compiled locales and message catalogues,
// and Git's own shared files.
constexpr std::array<std::string_view, 8> kSystemReads{
    "/etc/ld.so.cache", "/usr/lib", "/usr/lib64", "/usr/lib32", "/lib", "/lib64", "/usr/share/locale",
    "/usr/share/git-core",
};

std::optional<fs::path> canonical_or_none(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return canonical;
}

// The interpreter the kernel executes along with the program: the dynamic
// loader an ELF file names, or the "#!" line's program of a script (a git
// that is a script wrapping another is no Git a view runs, but its start
// fails the same way as before), by the path the file names it.
std::optional<fs::path> named_interpreter(const fs::path& program) {
    process::UniqueFd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    unsigned char header[256] = {};
    const ssize_t got = ::pread(fd.get(), header, sizeof header, 0);
    if (got > 2 && header[0] == '#' && header[1] == '!') {
        std::string line(reinterpret_cast<const char*>(header) + 2, static_cast<std::size_t>(got - 2));
        line = line.substr(0, line.find('\n'));
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos) return std::nullopt;
        line = line.substr(start, line.find_first_of(" \t", start) - start);
        // The script's interpreter is itself a program with a loader.
        return fs::path(line);
    }
    if (got < 64) return std::nullopt;
    // Little-endian files only: the machines this runs on.
    if (std::memcmp(header, "\x7f" "ELF", 4) != 0 || header[5] != 1) return std::nullopt;
    const bool wide = header[4] == 2;
    const auto read_le = [](const unsigned char* at, int bytes) {
        std::uint64_t value = 0;
        for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
        return value;
    };
    const std::uint64_t phoff = wide ? read_le(header + 32, 8) : read_le(header + 28, 4);
    const std::uint64_t phentsize = read_le(header + (wide ? 54 : 42), 2);
    const std::uint64_t phnum = read_le(header + (wide ? 56 : 44), 2);
    const std::size_t want = wide ? 56 : 32;
    if (phentsize < want || phnum > 256) return std::nullopt;
    for (std::uint64_t i = 0; i < phnum; ++i) {
        unsigned char entry[56] = {};
        if (::pread(fd.get(), entry, want, static_cast<off_t>(phoff + i * phentsize)) != static_cast<ssize_t>(want))
            return std::nullopt;
        if (read_le(entry, 4) != 3) continue; // PT_INTERP
        const std::uint64_t offset = wide ? read_le(entry + 8, 8) : read_le(entry + 4, 4);
        const std::uint64_t size = wide ? read_le(entry + 32, 8) : read_le(entry + 16, 4);
        if (size == 0 || size > 4096) return std::nullopt;
        std::string text(size, '\0');
        if (::pread(fd.get(), text.data(), size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size))
            return std::nullopt;
        text.resize(std::strlen(text.c_str()));
        return fs::path(text);
    }
    return std::nullopt;
}

std::optional<fs::path> program_interpreter(const fs::path& program) {
    const auto named = named_interpreter(program);
    return named ? canonical_or_none(*named) : std::nullopt;
}

// The Git the views run, as the search path finds it.
struct GitInstall {
    fs::path program;
    std::optional<fs::path> interpreter;
    // A script's interpreter's own loader.
    std::optional<fs::path> loader;
    // The paths the program and its interpreter name these by, which the
    // kernel resolves at exec (a /lib64 or /bin that is a link).
    std::vector<fs::path> interpreter_names;
    // The folder of Git's own programs, as Git names it (ask_exec_path).
    std::optional<fs::path> exec_path;
    // The folders its loader takes its libraries from, or a library alone
    // (loaded_library_folders).
    std::vector<fs::path> library_folders;
    // The loader's search path and the home folder of our environment when
    // these were found.
    std::optional<std::string> library_path;
    std::optional<fs::path> home;
};

// The places no folder granted for Git's installation may hold: the home
// folder, its credential places, and the program's own folders (data,
// configuration, cache, runtime and temp), in the forms a canonical folder
// holding them has. Git needs none of them, and a folder holding one (the
// ~/.local of a git in ~/.local/bin) would let every view's git read it.
std::vector<fs::path> installation_refused_places() {
    std::vector<fs::path> places;
    const auto add = [&](const fs::path& place) {
        if (!place.is_absolute()) return;
        places.push_back(place.lexically_normal());
        std::error_code ec;
        if (auto resolved = fs::weakly_canonical(place, ec); !ec) places.push_back(std::move(resolved));
    };
    if (const auto home = platform::fs::home_dir()) {
        add(*home);
        for (const std::string_view folder : utils::filesystem::sensitive_home_folders()) add(*home / folder);
        for (const std::string_view file : utils::filesystem::sensitive_home_files()) add(*home / file);
    }
    const auto dirs = platform::shell::resolve_app_directories();
    for (const auto& folder : {dirs.data, dirs.local_data, dirs.config, dirs.cache, dirs.runtime}) add(folder);
    add(platform::fs::per_user_temp_root());
    return places;
}

bool holds_any(const fs::path& folder, const std::vector<fs::path>& places) {
    return std::ranges::any_of(places, [&](const fs::path& place) { return utils::paths::path_starts_with(place, folder); });
}

// Whether `path` lies in one of `places` other than the home folder (which
// holds every file of the user's).
bool lies_in_any_but_home(const fs::path& path, const std::vector<fs::path>& places, const std::optional<fs::path>& home) {
    std::vector<fs::path> home_forms;
    if (home) {
        home_forms.push_back(home->lexically_normal());
        std::error_code ec;
        if (auto resolved = fs::weakly_canonical(*home, ec); !ec) home_forms.push_back(std::move(resolved));
    }
    return std::ranges::any_of(places, [&](const fs::path& place) {
        return std::ranges::find(home_forms, place) == home_forms.end() && utils::paths::path_starts_with(path, place);
    });
}

Result<std::shared_ptr<process::LandlockRuleset>> base_ruleset(const GitInstall& install) {
    auto ruleset = TRY(process::LandlockRuleset::create());
    for (const auto read : kSystemReads) TRY(ruleset->allow(fs::path(read), process::kLandlockRead));
    TRY(ruleset->allow("/dev/null", process::kLandlockRead | process::kLandlockWrite));
    TRY(ruleset->allow(install.program, process::kLandlockExecute));
    if (install.interpreter) TRY(ruleset->allow(*install.interpreter, process::kLandlockExecute));
    if (install.loader) TRY(ruleset->allow(*install.loader, process::kLandlockExecute));
    for (const auto& named : install.interpreter_names) TRY(ruleset->allow(named, process::kLandlockExecute));
    if (install.exec_path) TRY(ruleset->allow(*install.exec_path, process::kLandlockRead | process::kLandlockExecute));
    for (const auto& folder : install.library_folders) TRY(ruleset->allow(folder, process::kLandlockRead));
    return ruleset;
}

// The folders of the libraries the loader of an ELF git loads for it, as the
// loader itself resolves them in our environment (which a view's git keeps):
// a store layout's libraries (Nix, Guix), each in a folder of its own, or an
// LD_LIBRARY_PATH, lie outside the system's folders. Asked once, of the
// loader in its listing mode, confined to reading and to executing itself.
// A folder that holds one of `refused` (installation_refused_places) is not
// granted: the library the loader takes from it is, alone, so that git starts
// and reads nothing else there, unless it lies in a credential place or a
// folder of the program's.
std::vector<fs::path> loaded_library_folders(const GitInstall& install, const std::vector<fs::path>& refused) {
    if (!install.interpreter || install.loader || *install.interpreter == install.program) return {};
    auto ruleset = process::LandlockRuleset::create();
    if (!ruleset || !(*ruleset)->allow("/", process::kLandlockRead) ||
        !(*ruleset)->allow(*install.interpreter, process::kLandlockExecute))
        return {};
    process::Command command(*install.interpreter);
    command.arg("--list").arg(install.program.native()).stdin_mode(process::Stdio::Null);
    command.confine(std::make_shared<const process::ChildConfinement>(std::move(*ruleset), std::string()));
    auto ran = process::run(command, std::chrono::seconds(30));
    if (!ran || !ran->status.success()) return {};
    std::vector<fs::path> folders;
    std::string_view listing = ran->stdout_bytes;
    while (!listing.empty()) {
        const std::string_view line = listing.substr(0, listing.find('\n'));
        listing.remove_prefix(std::min(listing.size(), line.size() + 1));
        // "\tlibz.so.1 => /lib/x86_64-linux-gnu/libz.so.1 (0x…)"
        const auto arrow = line.find(" => ");
        if (arrow == std::string_view::npos) continue;
        std::string_view path = line.substr(arrow + 4);
        path = path.substr(0, path.rfind(" ("));
        if (!path.starts_with('/')) continue;
        const auto library = canonical_or_none(fs::path(std::string(path)));
        if (!library) continue;
        fs::path folder = library->parent_path();
        if (folder == folder.root_path()) continue;
        if (holds_any(folder, refused)) {
            if (lies_in_any_but_home(*library, refused, install.home)) continue;
            folder = *library;
        }
        if (std::ranges::find(folders, folder) == folders.end()) folders.push_back(std::move(folder));
    }
    return folders;
}

// Git's own folder of programs, as that Git says (asked once, confined to
// what it needs to start).
std::optional<fs::path> ask_exec_path(const GitInstall& install) {
    auto ruleset = base_ruleset(install);
    if (!ruleset) return std::nullopt;
    process::Command command(install.program);
    command.arg("--exec-path").env_clear().env("PATH", "/usr/bin:/bin").stdin_mode(process::Stdio::Null);
    command.confine(std::make_shared<const process::ChildConfinement>(std::move(*ruleset), std::string()));
    auto ran = process::run(command, std::chrono::seconds(30));
    if (!ran || !ran->status.success()) return std::nullopt;
    std::string text = ran->stdout_bytes;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty() || text.front() != '/') return std::nullopt;
    return canonical_or_none(fs::path(text));
}

Result<GitInstall> git_install() {
    static std::mutex mutex;
    static std::optional<GitInstall> known;
    int error = ENOENT;
    const auto found = process::find_on_path("git", process::search_path().value_or("/usr/bin:/bin"), error);
    if (!found) return Err(AppError::from_errno(error));
    const auto program = canonical_or_none(fs::path(*found));
    if (!program) return Err(AppError::from_errno(ENOENT));
    std::optional<std::string> library_path;
    if (const char* value = std::getenv("LD_LIBRARY_PATH")) library_path = value;
    const auto home = platform::fs::home_dir();
    std::lock_guard lock(mutex);
    if (known && known->program == *program && known->library_path == library_path && known->home == home) return *known;
    GitInstall install{*program, program_interpreter(*program), std::nullopt, {}, std::nullopt, {}, library_path, home};
    for (const auto& each : {std::optional<fs::path>(*program), install.interpreter})
        if (each)
            if (auto named = named_interpreter(*each); named && named->is_absolute())
                install.interpreter_names.push_back(std::move(*named));
    if (install.interpreter && *install.interpreter != *program)
        if (auto loader = program_interpreter(*install.interpreter); loader && loader != install.interpreter)
            install.loader = std::move(loader);
    // Git's own folders as its loader and Git itself name them, never the
    // folder around its installation (the parent of the one holding it):
    // that may be ~/.local, with the keyrings and the program's data.
    const auto refused = installation_refused_places();
    install.library_folders = loaded_library_folders(install, refused);
    if (auto exec_path = ask_exec_path(install); exec_path && *exec_path != exec_path->root_path() &&
                                                 !holds_any(*exec_path, refused))
        install.exec_path = std::move(exec_path);
    known = install;
    return install;
}

// Git's own bounds: an include deeper than this ends Git's read.
constexpr int kIncludeDepth = 10;
// Beyond this many the rest are not granted (and Git, in the namespace,
// finds them absent).
constexpr std::size_t kSettingsFilesAtMost = 64;

// What a settings file's place is now, through its links and of the place
// itself: a change of either is a change of the settings.
struct PlaceStamp {
    std::array<std::int64_t, 16> fields{};
    bool operator==(const PlaceStamp&) const = default;
};

void stamp_into(const struct stat& st, std::int64_t* out) {
    out[0] = 1;
    out[1] = static_cast<std::int64_t>(st.st_dev);
    out[2] = static_cast<std::int64_t>(st.st_ino);
    out[3] = static_cast<std::int64_t>(st.st_mode);
    out[4] = static_cast<std::int64_t>(st.st_size);
    out[5] = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    out[6] = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

PlaceStamp place_stamp(const fs::path& path) {
    PlaceStamp stamp;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) stamp_into(st, stamp.fields.data());
    if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) == 0) stamp_into(st, stamp.fields.data() + 8);
    return stamp;
}

bool regular_file_at(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The places one settings file names, as Git reads them from it alone:
// included files (include.path, includeIf.<condition>.path, whatever the
// condition) and the ignore and attributes files. Asked of Git, confined to
// reading that file, with paths expanded by Git's rules (a "~/"); a relative
// include is relative to the folder of the file as named, as Git takes it.
struct NamedPlaces {
    std::vector<fs::path> includes;
    std::vector<fs::path> files;
};
NamedPlaces places_named_in(const GitInstall& install, const fs::path& file, const std::optional<fs::path>& home) {
    NamedPlaces named;
    auto ruleset = base_ruleset(install);
    if (!ruleset || !(*ruleset)->allow_regular_file(file, process::kLandlockRead)) return named;
    process::Command command(install.program);
    command.arg("--no-pager").arg("config").arg("--file").arg(file.native());
    command.arg("--no-includes").arg("--null").arg("--type=path").arg("--get-regexp");
    command.arg("^(include\\.path|includeif\\..*\\.path|core\\.excludesfile|core\\.attributesfile)$");
    // Git 2.39 reads the global settings, and what they include, for any
    // command, `--file` ones too: the file asked of is the only one read.
    command.env_clear().env("PATH", "/usr/bin:/bin").env("GIT_CONFIG_NOSYSTEM", "1").env("GIT_CONFIG_GLOBAL", "/dev/null");
    if (home) command.env("HOME", home->native());
    command.current_dir("/").stdin_mode(process::Stdio::Null);
    command.confine(std::make_shared<const process::ChildConfinement>(std::move(*ruleset), std::string(),
                                                                     process::mount_namespace_offered()));
    auto ran = process::run(command, std::chrono::seconds(30));
    if (!ran || !ran->status.success()) return named;
    std::string_view listing = ran->stdout_bytes;
    while (!listing.empty()) {
        const auto end = listing.find('\0');
        const std::string_view entry = listing.substr(0, end);
        listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
        const auto newline = entry.find('\n');
        if (newline == std::string_view::npos) continue;
        const std::string_view key = entry.substr(0, newline);
        const fs::path value{std::string(entry.substr(newline + 1))};
        if (value.empty()) continue;
        if (key.starts_with("include")) {
            named.includes.push_back((value.is_absolute() ? value : file.parent_path() / value).lexically_normal());
        } else if (value.is_absolute()) {
            // A relative one is relative to wherever git runs: no file of the user's settings.
            named.files.push_back(value.lexically_normal());
        }
    }
    return named;
}

struct KnownSettings {
    std::optional<fs::path> home;
    std::optional<fs::path> config_home;
    std::vector<fs::path> files;
    std::vector<PlaceStamp> stamps;
};

#ifdef TOVALO_TEST_SEAMS
std::mutex g_allowance_mutex;
std::vector<std::pair<fs::path, std::uint32_t>> g_allowance_for_tests;
#endif

} // namespace

#ifdef TOVALO_TEST_SEAMS
ScopedViewConfinementAllowanceForTests::ScopedViewConfinementAllowanceForTests(
    std::vector<std::pair<fs::path, std::uint32_t>> extra) {
    std::lock_guard lock(g_allowance_mutex);
    previous_ = std::exchange(g_allowance_for_tests, std::move(extra));
}

ScopedViewConfinementAllowanceForTests::~ScopedViewConfinementAllowanceForTests() {
    std::lock_guard lock(g_allowance_mutex);
    g_allowance_for_tests = std::move(previous_);
}
#endif

bool view_confinement_offered() { return process::landlock_abi() > 0; }

std::vector<fs::path> global_settings_files() {
    // Where Git itself looks: $HOME as it is, and $XDG_CONFIG_HOME when set.
    std::optional<fs::path> home;
    if (const char* value = std::getenv("HOME"); value && *value == '/') home = fs::path(value).lexically_normal();
    std::optional<fs::path> config_home;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        config_home = fs::path(xdg).lexically_normal() / "git";
    else if (home)
        config_home = *home / ".config" / "git";
    static std::mutex mutex;
    static std::optional<KnownSettings> known;
    std::lock_guard lock(mutex);
    if (known && known->home == home && known->config_home == config_home &&
        std::ranges::equal(known->stamps, known->files, {}, {}, place_stamp))
        return known->files;

    KnownSettings found{home, config_home, {}, {}};
    const auto add = [&](const fs::path& path) {
        if (found.files.size() >= kSettingsFilesAtMost || std::ranges::find(found.files, path) != found.files.end())
            return false;
        found.files.push_back(path);
        // Taken before Git reads it: a change while it does is seen at the next run.
        found.stamps.push_back(place_stamp(path));
        return true;
    };
    std::vector<std::pair<fs::path, int>> settings;
    if (config_home) settings.emplace_back(*config_home / "config", 0);
    if (home) settings.emplace_back(*home / ".gitconfig", 0);
    // Git's defaults for the ignore and attributes files, read when no
    // setting names others.
    std::vector<fs::path> named;
    if (config_home) named = {*config_home / "ignore", *config_home / "attributes"};
    const auto install = git_install();
    for (std::size_t i = 0; i < settings.size(); ++i) {
        const auto [file, depth] = settings[i];
        if (!add(file) || !install || !regular_file_at(file)) continue;
        auto places = places_named_in(*install, file, home);
        if (depth < kIncludeDepth)
            for (auto& include : places.includes)
                if (settings.size() < kSettingsFilesAtMost) settings.emplace_back(std::move(include), depth + 1);
        for (auto& each : places.files) named.push_back(std::move(each));
    }
    for (const auto& file : named) add(file);
    known = std::move(found);
    return known->files;
}

std::shared_ptr<const process::ChildConfinement> view_confinement(const std::vector<fs::path>& readable,
                                                                 bool readable_through_no_link) {
    const auto refused = [](std::string text) {
        return std::make_shared<const process::ChildConfinement>(nullptr, std::move(text));
    };
    if (process::landlock_abi() <= 0) return refused(std::string(kNoLandlock));
    auto install = git_install();
    // No Git to find: the start fails as it always did, with the hint to install it.
    if (!install) return nullptr;
    auto ruleset = base_ruleset(*install);
    if (!ruleset) return refused(fmt::format("{}: {}", kNoLandlock, ruleset.error().detail()));
    for (const auto& folder : readable) {
        if (folder.empty()) continue;
        auto allowed = readable_through_no_link ? (*ruleset)->allow_folder_through_no_link(folder, process::kLandlockRead)
                                                : (*ruleset)->allow(folder, process::kLandlockRead);
        if (!allowed)
            return refused(
                fmt::format("Git views cannot confine Git to {}: {}", folder.string(), allowed.error().detail()));
    }
    // The user's own settings, read by git alone: what a view shows comes
    // from the repository's files, and the settings that would start a
    // program are overridden on git's command line.
    for (const auto& file : global_settings_files())
        (void)(*ruleset)->allow_regular_file(file, process::kLandlockRead);
#ifdef TOVALO_TEST_SEAMS
    {
        std::lock_guard lock(g_allowance_mutex);
        for (const auto& [path, access] : g_allowance_for_tests) (void)(*ruleset)->allow(path, access);
    }
#endif
    // Where it can be made, git runs in a namespace holding only these
    // grants: an outside file it is led to (a link in the Git folder, an
    // include) is absent whether or not it exists, instead of refused only
    // where it does.
    return std::make_shared<const process::ChildConfinement>(std::move(*ruleset), std::string(),
                                                             process::mount_namespace_offered());
}

} // namespace tovalo::utils::git
