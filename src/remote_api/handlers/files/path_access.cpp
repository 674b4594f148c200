#include "remote_api/handlers/files/path_access.hpp"

#include "remote_api/handlers/files/project_validation.hpp"

#include "agents/claude/runtime/accounts/accounts.hpp"
#include "agents/claude/runtime/accounts/folders.hpp"
#include "commands/filesystem/content/path_resolution.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/fs/private_dir.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/browser/bridge/paths.hpp"
#include "utils/filesystem/operations.hpp"
#include "utils/filesystem/sensitive_paths.hpp"
#include "utils/paths/components.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

namespace tovalo::remote_api::handlers::files {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> canonical_or_none(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return canonical;
}

// A folder that may not exist yet, in the form a canonical path below it
// would have: its existing part resolved, the rest as written.
fs::path folder_form(const fs::path& folder) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(folder, ec);
    if (ec) return folder.lexically_normal();
    return resolved;
}

std::optional<fs::path> canonical_home() {
    auto home = utils::filesystem::get_home_directory();
    if (!home) return std::nullopt;
    return fs::path(*home);
}

// The agents' credential homes, the bridge's secret and the application's private folders.
std::vector<fs::path> private_folders(const platform::shell::AppHandle& app, const std::optional<fs::path>& home) {
    namespace claude_accounts = agents::claude::runtime::accounts;
    const auto& dirs = app.directories();
    std::vector<fs::path> folders{dirs.data,          dirs.local_data, dirs.config, dirs.cache, dirs.runtime,
                                  dirs.local_data / "codex", platform::fs::per_user_temp_root()};
    // ~/.claude stays closed when CLAUDE_CONFIG_DIR names another main folder:
    // it may still hold an account's credentials.
    if (home) {
        folders.push_back(*home / ".codex");
        folders.push_back(*home / ".claude");
    }
    if (auto main = claude_accounts::folders::main_folder()) folders.push_back(*main);
    if (auto accounts = claude_accounts::accounts_root(app)) folders.push_back(*accounts);
    // The bridge's socket and secret live outside the application's folders.
    if (auto bridge = services::browser::bridge::browser_bridge_runtime_dir()) folders.push_back(*bridge);
    return folders;
}

// folder_form of a folder that may lie below `home` (named as `home_text`,
// a normal folder), whose own form `home_form` was found once for all of
// them: the names below home are looked at by lstat(2) alone, and only where
// one is a link (or cannot be looked at, or is no plain name) is the whole
// folder resolved again. The same form as folder_form's, which resolves
// every ancestor of every folder anew.
fs::path form_below_home(const fs::path& folder, const std::string& home_text, const fs::path& home_form) {
    const std::string& text = folder.native();
    const bool below = home_text == "/" ? text.size() > 1 && text.starts_with('/')
                                        : text.size() > home_text.size() + 1 && text.starts_with(home_text) &&
                                              text[home_text.size()] == '/';
    if (!below) return folder_form(folder);
    std::vector<std::string_view> names;
    std::string_view rest = std::string_view(text).substr(home_text == "/" ? 1 : home_text.size() + 1);
    while (true) {
        const auto slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        if (name.empty() || name == "." || name == "..") return folder_form(folder);
        names.push_back(name);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    std::string form = home_form.native();
    std::size_t name = 0;
    for (; name < names.size(); ++name) {
        const std::size_t had = form.size();
        if (form.empty() || form.back() != '/') form += '/';
        form += names[name];
        struct stat st {};
        if (::lstat(form.c_str(), &st) != 0) {
            // Not there: the rest is as written below what is.
            if (errno == ENOENT || errno == ENOTDIR) {
                form.resize(had);
                break;
            }
            return folder_form(folder);
        }
        if (S_ISLNK(st.st_mode)) return folder_form(folder);
    }
    for (; name < names.size(); ++name) {
        if (form.empty() || form.back() != '/') form += '/';
        form += names[name];
    }
    return fs::path(std::move(form));
}

// Whether an absolute text is a normal folder already: no empty, "." or
// ".." name, no trailing separator but for "/".
bool is_normal_folder_text(std::string_view text) {
    if (!text.starts_with('/')) return false;
    if (text == "/") return true;
    for (std::size_t at = 1; at <= text.size();) {
        const std::size_t slash = std::min(text.find('/', at), text.size());
        const std::string_view name = text.substr(at, slash - at);
        if (name.empty() || name == "." || name == "..") return false;
        at = slash + 1;
    }
    return true;
}

// Lexically normal, without a trailing separator but for "/".
fs::path normal_folder(const fs::path& folder) {
    if (is_normal_folder_text(folder.native())) return folder;
    fs::path form = folder.lexically_normal();
    if (!form.has_filename() && form.has_relative_path()) form = form.parent_path();
    return form;
}

#ifdef TOVALO_TEST_SEAMS
std::atomic<std::uint64_t> g_exclusions_built{0};
#endif

RpcError outside_shared_folders() { return RpcError::invalid_params(std::string(kPathOutsideSharedFolders)); }

fs::path expanded_or_as_written(std::string_view text) {
    if (auto expanded = expand_home_directory_shortcut(text)) return std::move(*expanded);
    return fs::path(std::string(text));
}

constexpr std::array<std::string_view, 18> kAttachmentDocumentTypes{
    "application/pdf",
    "application/rtf",
    "application/msword",
    "application/vnd.ms-excel",
    "application/vnd.ms-powerpoint",
    "application/x-iwork-pages-sffpages",
    "application/x-iwork-keynote-sffkey",
    "application/x-iwork-numbers-sffnumbers",
    "application/vnd.oasis.opendocument.text",
    "application/vnd.oasis.opendocument.spreadsheet",
    "application/vnd.oasis.opendocument.presentation",
    "application/vnd.ms-excel.sheet.macroenabled.12",
    "application/vnd.ms-word.document.macroenabled.12",
    "application/vnd.ms-powerpoint.presentation.macroenabled.12",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.openxmlformats-officedocument.presentationml.presentation",
    "application/vnd.openxmlformats-officedocument.presentationml.slideshow",
};

bool is_attachment_media_type(std::string_view type) {
    if (type.starts_with("image/") || type.starts_with("video/") || type.starts_with("audio/")) return true;
    for (std::string_view document : kAttachmentDocumentTypes)
        if (type == document) return true;
    return false;
}

} // namespace

std::vector<fs::path> shared_application_folders(const platform::shell::AppHandle& app) {
    const auto& dirs = app.directories();
    // The browser tool's folder sits in the user's cache folder, of which the
    // application's own cache folder is a child.
    return {dirs.local_data / "pasted-images", dirs.local_data / "agent-documents", dirs.cache / "agent-speech",
            dirs.cache.parent_path() / "tovalo"};
}

RemoteExclusions::RemoteExclusions(const platform::shell::AppHandle& app) : home_(canonical_home()) {
#ifdef TOVALO_TEST_SEAMS
    g_exclusions_built.fetch_add(1, std::memory_order_relaxed);
#endif
    // Each folder in the form a canonical path below it has, found once;
    // those below home (most of them) below home's own form.
    const std::optional<fs::path> home_form = home_ ? std::optional<fs::path>(folder_form(*home_)) : std::nullopt;
    const std::string home_text = home_ ? normal_folder(*home_).native() : std::string();
    const auto resolved = [&](const fs::path& folder) {
        return home_form ? form_below_home(folder, home_text, *home_form) : folder_form(folder);
    };
    // Every excluded place is held as written and as a canonical folder holding it names it.
    const auto hold = [&](const fs::path& place, const fs::path& form) {
        for (const fs::path* named : {&place, &form})
            if (fs::path normal = normal_folder(*named); normal.is_absolute()) held_.push_back(normal.native());
    };
    for (const auto& folder : private_folders(app, home_)) {
        fs::path form = resolved(folder);
        hold(folder, form);
        if (folder.is_absolute()) private_.push_back(std::move(form));
    }
    const fs::path pasted = app.directories().local_data / "pasted-images";
    for (const auto& folder : shared_application_folders(app)) {
        if (!folder.is_absolute()) continue;
        shared_.push_back(resolved(folder));
        if (folder == pasted) pasted_images_ = shared_.back();
    }
    if (home_) {
        for (std::string_view folder : utils::filesystem::sensitive_home_folders()) {
            const fs::path place = *home_ / folder;
            hold(place, resolved(place));
        }
        for (std::string_view file : utils::filesystem::sensitive_home_files()) {
            const fs::path place = *home_ / file;
            hold(place, resolved(place));
        }
    }
    if (home_) home_components_ = utils::paths::path_components(*home_);
    for (const auto& folder : private_) private_components_.push_back(utils::paths::path_components(folder));
    for (const auto& folder : shared_) shared_components_.push_back(utils::paths::path_components(folder));
    // The home folder's entries named ".codex-*" are refused wherever they are.
    if (home_) held_.push_back(normal_folder(*home_).native());
}

const std::shared_ptr<const RemoteExclusions>& CallExclusions::get() const {
    std::call_once(made_, [this] { exclusions_ = std::make_shared<const RemoteExclusions>(*app_); });
    return exclusions_;
}

const Result<KnownProjects>& CallExclusions::known_projects() const {
    std::call_once(known_made_, [this] { known_ = files::known_projects(*app_, *get()); });
    return known_;
}

bool RemoteExclusions::excludes(const fs::path& canonical) const {
    using utils::paths::PathComponent;
    const auto components = utils::paths::path_components(canonical);
    const auto below = [&](const std::vector<PathComponent>& folder) {
        return folder.size() <= components.size() && std::equal(folder.begin(), folder.end(), components.begin());
    };
    // The sensitive places of home lie below it; a text it cannot judge (a
    // ".." or a NUL in it) it refuses wherever it points.
    const bool unjudged = utils::paths::contains_nul(canonical) ||
                          std::ranges::any_of(components, [](const PathComponent& c) {
                              return c.kind == PathComponent::Kind::ParentDir;
                          });
    if (home_ && (unjudged || below(home_components_)) &&
        utils::filesystem::is_path_lexically_under_sensitive_home_path_for_home(canonical, *home_))
        return true;
    return std::ranges::any_of(private_components_, below) && !std::ranges::any_of(shared_components_, below);
}

bool RemoteExclusions::reaches_excluded(const fs::path& canonical) const {
    if (excludes(canonical)) return true;
    // Both sides normal folders, so a leading part by whole names is one by text.
    const std::string folder = normal_folder(canonical).native();
    return std::ranges::any_of(held_, [&](const std::string& text) {
        if (!text.starts_with(folder)) return false;
        return text.size() == folder.size() || folder == "/" || text[folder.size()] == '/';
    });
}

bool RemoteExclusions::leaves_out(const fs::path& listed) const { return excludes(listed); }

#ifdef TOVALO_TEST_SEAMS
std::uint64_t remote_exclusions_built_for_tests() { return g_exclusions_built.load(std::memory_order_relaxed); }
#endif

namespace {

RpcError desktop_refusal(const std::error_code& error) {
    if (error == std::errc::no_such_file_or_directory)
        return RpcError::invalid_params("This file is not on the desktop now.");
    if (error == std::errc::permission_denied)
        return RpcError::invalid_params("The desktop has no permission to read this path.");
    return RpcError::invalid_params(fmt::format("The desktop cannot read this path: {}", error.message()));
}

RpcError desktop_failure(std::string_view what, const std::error_code& error) {
    return RpcError{-32603, fmt::format("{}: {}", what, error.message()), std::nullopt};
}

std::error_code system_error_now() { return {errno, std::generic_category()}; }

} // namespace

RemotePlaces::RemotePlaces(std::shared_ptr<const RemoteExclusions> exclusions, const std::vector<fs::path>& folders,
                           RemoteLinks links)
    : exclusions_(std::move(exclusions)) {
    for (const auto& folder : folders) {
        if (!folder.is_absolute()) continue;
        // A folder that is not there holds nothing to reach.
        auto canonical = canonical_or_none(folder);
        if (!canonical) continue;
        // Where a place holds one no phone reads, whether that one holds
        // something must never show: the kernel then walks only names the
        // text gives, each judged before it is looked up.
        const bool followed = links == RemoteLinks::Followed && !exclusions_->reaches_excluded(*canonical);
        Place place{*canonical, {*canonical}, followed};
        fs::path named = folder.lexically_normal();
        if (!named.has_filename() && named.has_relative_path()) named = named.parent_path();
        if (named != *canonical) place.forms.push_back(std::move(named));
        places_.push_back(std::move(place));
    }
}

RemotePlaces RemotePlaces::for_reads(const platform::shell::AppHandle& app,
                                     std::shared_ptr<const RemoteExclusions> exclusions, const fs::path& project_root,
                                     bool allow_shared_folders) {
    std::vector<fs::path> folders{project_root};
    if (allow_shared_folders)
        for (auto& folder : shared_application_folders(app)) folders.push_back(std::move(folder));
    return RemotePlaces(std::move(exclusions), folders, RemoteLinks::Followed);
}

std::expected<RemotePlaces, RpcError> RemotePlaces::for_browsing(const CallExclusions& exclusions) {
    std::vector<fs::path> folders;
    if (auto home = utils::filesystem::get_home_directory()) folders.emplace_back(*home);
    auto known = known_project_roots(exclusions);
    if (!known) return std::unexpected(RpcError::from_app_error(std::move(known).error()));
    for (auto& root : *known) folders.push_back(std::move(root));
    return RemotePlaces(exclusions.get(), folders, RemoteLinks::Refused);
}

std::optional<RemotePlaces::Held> RemotePlaces::holding(const fs::path& position) const {
    std::optional<Held> best;
    std::size_t best_depth = 0;
    for (std::size_t i = 0; i < places_.size(); ++i)
        for (const auto& form : places_[i].forms) {
            auto rest = utils::paths::strip_path_prefix(position, form);
            if (!rest) continue;
            const auto depth = static_cast<std::size_t>(std::distance(form.begin(), form.end()));
            if (best && depth <= best_depth) continue;
            best = Held{i, std::move(*rest)};
            best_depth = depth;
        }
    return best;
}

bool RemoteExclusions::leads_to_shared(const fs::path& canonical) const {
    return std::ranges::any_of(shared_, [&](const fs::path& shared) { return utils::paths::path_starts_with(shared, canonical); });
}

bool RemotePlaces::leads_to_a_place(const fs::path& resolved) const {
    return exclusions_->leads_to_shared(resolved) ||
           std::ranges::any_of(places_,
                               [&](const Place& place) { return utils::paths::path_starts_with(place.canonical, resolved); });
}

bool RemotePlaces::names_an_excluded_place(std::size_t index, const fs::path& rest) const {
    fs::path position = places_[index].canonical;
    for (const auto& part : rest) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // Above the place: the kernel refuses it there, before looking.
            if (position == places_[index].canonical) return false;
            position = position.parent_path();
            continue;
        }
        position /= part;
        // Passing through one to a place inside it (a shared folder in the
        // application's own) looks up only the names on the way there.
        if (excludes(position) && !leads_to_a_place(position)) return true;
    }
    return false;
}

std::expected<OpenedRemoteFile, RpcError> resolve_remote_path(const RemotePlaces& places, const fs::path& path,
                                                              int flags, RemoteOpenFailureTexts texts) {
    using platform::fs::LinksBeneath;
    if (!path.is_absolute() || utils::paths::contains_nul(path)) return std::unexpected(outside_shared_folders());
    const auto held = places.holding(path);
    if (!held) return std::unexpected(outside_shared_folders());
    const fs::path& root = places.canonical(held->index);
    const LinksBeneath links = places.follows_links(held->index) ? LinksBeneath::Followed : LinksBeneath::Refused;
    // More than the kernel takes in one lookup is refused as it would be,
    // before any name of it is judged.
    if (held->rest.native().size() >= PATH_MAX)
        return std::unexpected(desktop_refusal(std::make_error_code(std::errc::filename_too_long)));
    if (links == LinksBeneath::Refused && places.names_an_excluded_place(held->index, held->rest))
        return std::unexpected(outside_shared_folders());

    auto place = platform::fs::open_place(root);
    if (!place) {
        if (is_swapped_for_a_link(place.error())) return std::unexpected(outside_shared_folders());
        // The place itself failing is the desktop's.
        return std::unexpected(desktop_failure(texts.open, place.error()));
    }
    auto opened = platform::fs::open_in_place(*place, held->rest, flags, links);
    if (!opened) {
        const auto& error = opened.error();
        // Leaving the place; or a link met where none is looked through, or
        // more than the kernel follows (a loop among them), whatever they
        // would lead to: one answer.
        if (error == std::errc::cross_device_link || error == std::errc::too_many_symbolic_link_levels)
            return std::unexpected(outside_shared_folders());
        // The desktop running short is its own failing, not the path's.
        if (error == std::errc::too_many_files_open || error == std::errc::too_many_files_open_in_system ||
            error == std::errc::not_enough_memory || error == std::errc::io_error)
            return std::unexpected(desktop_failure(texts.open, error));
        return std::unexpected(desktop_refusal(error));
    }
    OpenedRemoteFile out{std::move(*opened), {}, {}};
    if (::fstat(out.fd.get(), &out.metadata) != 0) return std::unexpected(desktop_failure(texts.inspect, system_error_now()));
    if (S_ISLNK(out.metadata.st_mode)) return std::unexpected(outside_shared_folders());

    // Where the kernel reached, by the name it knows it by now: beneath the
    // place and the same file when opened there again with no link on the
    // way, or it moved while this ran.
    auto reached = platform::fs::descriptor_path(out.fd.get());
    if (!reached) return std::unexpected(desktop_failure(texts.inspect, reached.error()));
    auto below = utils::paths::strip_path_prefix(*reached, root);
    if (!below) return std::unexpected(outside_shared_folders());
    auto again = platform::fs::open_in_place(*place, *below, O_PATH, LinksBeneath::Refused);
    if (!again) {
        if (again.error() == std::errc::no_such_file_or_directory) return std::unexpected(desktop_refusal(again.error()));
        return std::unexpected(outside_shared_folders());
    }
    struct stat now {};
    if (::fstat(again->get(), &now) != 0) return std::unexpected(desktop_failure(texts.inspect, system_error_now()));
    if (now.st_dev != out.metadata.st_dev || now.st_ino != out.metadata.st_ino)
        return std::unexpected(outside_shared_folders());
    if (places.excludes(*reached)) return std::unexpected(outside_shared_folders());
    out.admitted = AdmittedReadPath{std::move(*reached), root};
    return out;
}

std::expected<AdmittedReadPath, RpcError> admitted_remote_read_path(const platform::shell::AppHandle& app,
                                                                    const std::shared_ptr<const RemoteExclusions>& exclusions,
                                                                    const fs::path& path, const fs::path& project_root,
                                                                    bool allow_shared_folders) {
    auto resolved = resolve_remote_path(RemotePlaces::for_reads(app, exclusions, project_root, allow_shared_folders),
                                        path, O_PATH);
    if (!resolved) return std::unexpected(std::move(resolved).error());
    return std::move(resolved->admitted);
}

bool is_outside_refusal(const RpcError& error) {
    return error.code == -32602 && error.message == kPathOutsideSharedFolders;
}

bool is_swapped_for_a_link(const std::error_code& error) {
    return error == std::errc::too_many_symbolic_link_levels || error == std::errc::not_a_directory ||
           error == std::errc::cross_device_link;
}

std::expected<OpenedRemoteFile, RpcError> open_remote_read_file(const platform::shell::AppHandle& app,
                                                                const std::shared_ptr<const RemoteExclusions>& exclusions,
                                                                const fs::path& path, const fs::path& project_root,
                                                                bool allow_shared_folders, RemoteOpenFailureTexts texts) {
    return resolve_remote_path(RemotePlaces::for_reads(app, exclusions, project_root, allow_shared_folders), path,
                               O_RDONLY | O_NONBLOCK, texts);
}

std::optional<fs::path> expand_home_directory_shortcut(std::string_view text) {
    return commands::filesystem::content::expand_home_directory_shortcut(text);
}

fs::path desktop_rule_candidate(std::string_view text, const fs::path& base) {
    fs::path candidate = expanded_or_as_written(text);
    if (candidate.is_relative()) candidate = base / candidate;
    return candidate;
}

namespace {

// The desktop rule's path resolved in a read's places; an attachment of the
// application named absolutely goes on as written when `as_attachment`.
std::expected<ChosenRemoteFile, RpcError> chosen_read(const platform::shell::AppHandle& app,
                                                      const std::shared_ptr<const RemoteExclusions>& exclusions,
                                                      std::string_view text, const fs::path& project_root, bool allow,
                                                      bool as_attachment, RemoteOpenFailureTexts texts) {
    const fs::path candidate = desktop_rule_candidate(text, project_root);
    auto opened = open_remote_read_file(app, exclusions, candidate, project_root, allow, texts);
    if (!opened) return std::unexpected(std::move(opened).error());
    if (allow && as_attachment && expanded_or_as_written(text).is_absolute()) {
        const auto& pasted = exclusions->pasted_images();
        if (pasted && utils::paths::path_starts_with(opened->admitted.canonical, *pasted))
            return ChosenRemoteFile{candidate, std::move(*opened)};
    }
    fs::path resolved = opened->admitted.canonical;
    return ChosenRemoteFile{std::move(resolved), std::move(*opened)};
}

} // namespace

std::expected<ChosenRemoteFile, RpcError> resolve_content_read_path(const platform::shell::AppHandle& app,
                                                                    const std::shared_ptr<const RemoteExclusions>& exclusions,
                                                                    std::string_view text, const fs::path& project_root,
                                                                    bool allow_external_file,
                                                                    RemoteOpenFailureTexts texts) {
    return chosen_read(app, exclusions, text, project_root, allow_external_file, true, texts);
}

std::expected<ChosenRemoteFile, RpcError> resolve_media_stream_read_path(const platform::shell::AppHandle& app,
                                                                         const std::shared_ptr<const RemoteExclusions>& exclusions,
                                                                         std::string_view text,
                                                                         const fs::path& project_root,
                                                                         std::optional<std::string_view> mime_type,
                                                                         bool allow_external_media,
                                                                         RemoteOpenFailureTexts texts) {
    const bool attachment_type = mime_type && is_attachment_media_type(*mime_type);
    return chosen_read(app, exclusions, text, project_root, allow_external_media, attachment_type, texts);
}

} // namespace tovalo::remote_api::handlers::files
