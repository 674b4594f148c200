/*
 * Decides which project folders a remote call may work in and which may root a session. Directory
 * texts from stored sessions and the project history are reduced to comparable keys, resolved to
 * canonical folders and kept in a map; a client's text is then only looked up there by its key.
 * The one client path that gets opened is a session workspace that is not itself known, and only
 * once its text lies inside an admitted root. Later checks share the call's exclusions and its
 * known projects, both reached through CallExclusions.
 */
#include "remote_api/handlers/files/project_validation.hpp"

#include "commands/settings/json_settings.hpp"
#include "commands/settings/project_settings.hpp"
#include "db_utils/registered_settings.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository/setting_write_locks.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/text/utf8.hpp"
#include "remote_api/handlers/files/path_access.hpp"
#include "remote_api/params.hpp"
#include "utils/filesystem/operations.hpp"
#include "utils/paths/components.hpp"
#include "utils/paths/operations.hpp"
#include "utils/text/unicode.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>

namespace tovalo::remote_api::handlers::files {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProjectValidationLogTarget = "app::remote_api::files::project_validation";

// Missing settings and an unreadable history both give an empty list, so the known projects then
// rest on the stored sessions alone instead of failing the call.
std::vector<std::string> stored_project_history(const platform::shell::AppHandle& app) {
    auto settings = db_utils::registered_settings(app);
    if (!settings) return {};
    auto history = commands::settings::get_json_string_list(**settings, db_utils::setting_write_locks::kProjectDirectoryHistoryKey);
    if (!history) {
        LOG_WARN(kProjectValidationLogTarget, "The project history cannot be read, so it names no project: {}",
                 history.error().to_string());
        return {};
    }
    // Bounded as the history is stored: an older, longer list must not make
    // every call canonicalise all of it.
    return commands::settings::bounded_project_directory_history(std::move(*history));
}

// The comparable form of a text that may name a project folder: absolute and
// no longer than a path the system opens; empty for any other.
std::string project_key(std::string_view directory) {
    // Measured on the trimmed text, so surrounding blanks do not count towards the limit, and
    // before any normalising, so an overlong text costs next to nothing.
    if (utils::text::trim(directory).size() > commands::settings::kMaxProjectDirectoryBytes) return {};
    auto key = comparable_project_directory(directory);
    // A drive-letter text such as C:/work has no leading slash and is not absolute here, so it
    // gets no key even where comparable_project_directory returns a form for it.
    if (key.empty() || !fs::path(key).is_absolute()) return {};
    return key;
}

} // namespace

std::string comparable_project_directory(std::string_view directory) {
    auto identity = utils::paths::normalize_project_directory_for_identity(directory);
    if (!identity) return {};
    // Returned before the lexical step, which would take backslashes for ordinary characters of a
    // name.
    if (utils::paths::is_windows_form(*identity)) return std::move(*identity);
    // Purely textual: "/a/./b/../p/" becomes "/a/p/" and then "/a/p", without asking whether b is
    // a link. The loop stops at one character so that "/" keeps its only slash.
    std::string text = fs::path(*identity).lexically_normal().generic_string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

bool same_project_directory(std::string_view a, std::string_view b) {
    if (utils::paths::project_directories_match(a, b)) return true;
    const auto ka = comparable_project_directory(a);
    // Texts without a comparable form all yield the empty string; without the first test any two
    // of them would count as the same project.
    return !ka.empty() && ka == comparable_project_directory(b);
}

// Works on texts alone and opens no folder, so an entry whose folder is gone stays in the set.
// Unlike project_key it does not ask for an absolute path, and it measures the length untrimmed.
Result<std::set<std::string, std::less<>>> desktop_known_project_directories(const platform::shell::AppHandle& app,
                                                                              const std::vector<std::string>& history) {
    auto sessions = app.try_state<db_utils::SessionRepository>();
    if (!sessions) return Err(db_utils::database_not_ready());
    std::set<std::string, std::less<>> known;
    const auto add = [&](const std::vector<std::string>& texts) {
        for (const auto& text : texts) {
            if (text.size() > commands::settings::kMaxProjectDirectoryBytes) continue;
            if (auto key = comparable_project_directory(text); !key.empty()) known.insert(std::move(key));
        }
    };
    add(TRY(sessions->stored_project_directories()));
    add(history);
    return known;
}

bool is_refused_remote_session_root(const RemoteExclusions& exclusions, const fs::path& canonical) {
    if (is_refused_project_root(canonical, exclusions)) return true;
    std::optional<fs::path> home;
    if (auto named = utils::filesystem::get_home_directory()) {
        std::error_code ec;
        // The folder under test has its links resolved, so home must have them resolved too: with
        // /home linked to /var/home, the unresolved /home/u would not be a prefix of
        // /var/home/u/work, and the /var rule below would refuse it. If resolving fails, home is
        // used as named.
        home = fs::canonical(fs::path(*named), ec);
        if (ec) home = fs::path(*named);
    }
    // Inside home (which may itself lie in /var, as /var/home does) only the
    // hidden folders are refused.
    if (home) {
        if (auto rest = utils::paths::strip_path_prefix(canonical, *home)) {
            // Only the first component below home counts: with home /home/u, /home/u/.config/x is
            // refused here and /home/u/work/.cache is not. An empty remainder has no first
            // component, hence the end test. The return also keeps folders inside home away from
            // the system list.
            const auto first = rest->begin();
            return first != rest->end() && first->native().starts_with('.');
        }
    }
    static constexpr std::array<std::string_view, 7> kSystemFolders{"/proc", "/sys", "/dev", "/etc",
                                                                    "/run", "/boot", "/var"};
    for (std::string_view folder : kSystemFolders)
        if (utils::paths::path_starts_with(canonical, fs::path(folder))) return true;
    return false;
}

bool is_refused_project_root(const fs::path& canonical, const RemoteExclusions& exclusions) {
    if (canonical == canonical.root_path()) return true;
    // Home is the path and the candidate the prefix, which catches home and its ancestors: for
    // /home/u this refuses /home/u and /home but not /home/u/work.
    if (const auto& home = exclusions.home(); home && utils::paths::path_starts_with(*home, canonical)) return true;
    return exclusions.excludes(canonical);
}

std::optional<fs::path> KnownProjects::find(std::string_view directory) const {
    const auto key = project_key(directory);
    if (key.empty()) return std::nullopt;
    // A plain map lookup: the folder returned was resolved when the map was built, and nothing is
    // opened for the text asked about.
    const auto found = by_text_.find(key);
    if (found == by_text_.end()) return std::nullopt;
    return found->second;
}

std::vector<fs::path> KnownProjects::roots() const {
    std::vector<fs::path> roots;
    // One folder can stand under two or more texts. The views point into the map's own paths,
    // which do not change during the loop.
    std::set<std::string_view> seen;
    for (const auto& [text, root] : by_text_)
        if (seen.insert(root.native()).second) roots.push_back(root);
    return roots;
}

#ifdef TOVALO_TEST_SEAMS
namespace {
std::atomic<std::uint64_t> g_known_projects_read{0};
}
std::uint64_t known_projects_read_for_tests() { return g_known_projects_read.load(std::memory_order_relaxed); }
#endif

Result<KnownProjects> known_projects(const platform::shell::AppHandle& app, const RemoteExclusions& exclusions) {
#ifdef TOVALO_TEST_SEAMS
    // Counted before the repository is looked up, so a read that ends in an error counts as well.
    g_known_projects_read.fetch_add(1, std::memory_order_relaxed);
#endif
    auto sessions = app.try_state<db_utils::SessionRepository>();
    if (!sessions) return Err(db_utils::database_not_ready());
    std::vector<std::string> named = TRY(sessions->stored_project_directories());
    for (auto& entry : stored_project_history(app)) named.push_back(std::move(entry));

    KnownProjects known;
    for (const auto& text : named) {
        auto key = project_key(text);
        // Skips repeats, including a text already entered as the canonical form of an earlier
        // entry, which saves resolving the same folder again.
        if (key.empty() || known.by_text_.contains(key)) continue;
        // The entry's own normalised text is opened, as a client's text that
        // matches it would have been.
        // realpath(3) rather than fs::canonical: every known project is
        // resolved on every call, and it allocates nothing per component.
        const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(key.c_str(), nullptr), &std::free);
        struct stat st {};
        // The null test must come first, since stat would otherwise get a null path. An entry that
        // is gone, unreachable or not a directory is dropped silently and the others still count.
        if (!resolved || ::stat(resolved.get(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        fs::path canonical(resolved.get());
        // Judged on the resolved folder, so an entry that is a link to home or to the root is
        // dropped whatever its own text says.
        if (is_refused_project_root(canonical, exclusions)) continue;
        // Entered under both texts: a stored "/p" linking to "/data/p" is found by either. This
        // line copies the path and must precede the next, which moves it away; where both texts
        // are equal the second emplace changes nothing.
        known.by_text_.emplace(canonical.native(), canonical);
        known.by_text_.emplace(std::move(key), std::move(canonical));
    }
    return known;
}

namespace {

std::unexpected<RpcError> unknown_project() {
    return std::unexpected(RpcError::invalid_params(std::string(kUnknownProject)));
}

// The canonical folder of an admitted session root, or the refusal.
std::expected<fs::path, RpcError> admitted_session_root(const RemoteExclusions& exclusions, const KnownProjects& known,
                                                        std::string_view root) {
    auto canonical = known.find(root);
    // An unknown root and a refused one get the same error, so the answer does not tell them
    // apart.
    if (!canonical || is_refused_remote_session_root(exclusions, *canonical)) return unknown_project();
    return std::move(*canonical);
}

} // namespace

std::expected<void, RpcError> admit_remote_session_workspace(const CallExclusions& call,
                                                             std::string_view project_root_directory,
                                                             std::string_view project_directory) {
    const auto& exclusions = call.get();
    const auto& known = call.known_projects();
    if (!known) return std::unexpected(RpcError::from_app_error(known.error()));
    auto root = admitted_session_root(*exclusions, *known, project_root_directory);
    if (!root) return std::unexpected(std::move(root).error());
    // The root has been admitted by now, so a blank workspace does not spare the client that
    // check.
    if (utils::text::trim(project_directory).empty()) return {};
    // A workspace that is a known project need not lie inside the root, but it passes the same
    // refusal as a root.
    if (auto project = known->find(project_directory)) {
        if (is_refused_remote_session_root(*exclusions, *project)) return unknown_project();
        return {};
    }

    // Inside the root by its text first (the root as named, or its folder);
    // only such a text is opened.
    const fs::path named(project_key(project_directory));
    // The root as the client named it, which may differ from its canonical folder. Both keys have
    // ".." removed, so "/p/../q" is compared as "/q" and does not pass as inside "/p".
    const fs::path root_text(project_key(project_root_directory));
    if (named.empty() ||
        !(utils::paths::path_starts_with(named, root_text) || utils::paths::path_starts_with(named, *root)))
        return unknown_project();
    // Then resolved in the root alone: a link on the way is walked only where
    // its text stays in it.
    const fs::path in_root = utils::paths::path_starts_with(named, *root)
                                 ? named
                                 : *root / *utils::paths::strip_path_prefix(named, root_text);
    // With root "/p" resolving to "/data/p", the workspace "/p/sub" is opened as "/data/p/sub".
    // O_PATH suffices because only the metadata and the canonical path are needed, not the
    // contents.
    auto reached = resolve_remote_path(RemotePlaces(exclusions, {*root}, RemoteLinks::Followed), in_root, O_PATH);
    // The refusal is repeated on the canonical path, because a followed link can end in a hidden
    // folder the text did not show.
    if (!reached || !S_ISDIR(reached->metadata.st_mode) ||
        is_refused_remote_session_root(*exclusions, reached->admitted.canonical))
        return unknown_project();
    return {};
}

Result<std::vector<fs::path>> known_project_roots(const CallExclusions& exclusions) {
    const auto& known = exclusions.known_projects();
    // The application error is passed on as it is; the functions here that answer with an RpcError
    // convert it themselves.
    if (!known) return Err(known.error());
    return known->roots();
}

std::expected<std::string, RpcError> canonicalize_remote_project_directory(const CallExclusions& exclusions,
                                                                           std::string project_directory) {
    auto trimmed = params::required_non_blank(std::move(project_directory), "projectDirectory");
    if (!trimmed) return std::unexpected(std::move(trimmed).error());
    // Decided on the text before anything is known of the folder: a long text
    // costs its normalisation alone, and an unknown one is never opened.
    if (project_key(*trimmed).empty()) return unknown_project();
    // Fetched only after the text check, so a text that can name no project does not trigger the
    // database read.
    const auto& known = exclusions.known_projects();
    if (!known) return std::unexpected(RpcError::from_app_error(known.error()));
    auto canonical = known->find(*trimmed);
    if (!canonical) return unknown_project();
    return platform::text::from_utf8_lossy(canonical->native());
}

} // namespace tovalo::remote_api::handlers::files
