#include "remote_api/handlers/files/path_access.hpp"

#include "agents/claude/runtime/accounts/accounts.hpp"
#include "agents/claude/runtime/accounts/folders.hpp"
#include "commands/filesystem/content/path_resolution.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/fs/errno_text.hpp"
#include "platform/fs/private_dir.hpp"
#include "platform/shell/app_handle.hpp"
#include "services/browser/bridge/paths.hpp"
#include "utils/filesystem/operations.hpp"
#include "utils/filesystem/sensitive_paths.hpp"
#include "utils/paths/components.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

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

bool lies_in(const fs::path& canonical, const fs::path& folder) {
    // A folder the shell could not name (an empty base) holds nothing.
    return folder.is_absolute() && utils::paths::path_starts_with(canonical, folder_form(folder));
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

// Every place is_remotely_excluded_path refuses by its path, below the home
// folder's credential places too.
std::vector<fs::path> excluded_places(const platform::shell::AppHandle& app, const std::optional<fs::path>& home) {
    std::vector<fs::path> places = private_folders(app, home);
    if (home) {
        for (std::string_view folder : utils::filesystem::sensitive_home_folders()) places.push_back(*home / folder);
        for (std::string_view file : utils::filesystem::sensitive_home_files()) places.push_back(*home / file);
    }
    return places;
}

// The place as written and as a canonical path below it would name it.
std::vector<fs::path> place_forms(const fs::path& place) {
    std::vector<fs::path> both;
    for (fs::path form : {place.lexically_normal(), folder_form(place)}) {
        if (!form.has_filename()) form = form.parent_path();
        if (form.is_absolute()) both.push_back(std::move(form));
    }
    return both;
}

bool lies_in_shared_folder(const platform::shell::AppHandle& app, const fs::path& canonical) {
    for (const auto& folder : shared_application_folders(app))
        if (lies_in(canonical, folder)) return true;
    return false;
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

// The chosen path, admitted or refused by the one read-path check.
std::expected<fs::path, RpcError> admitted(const platform::shell::AppHandle& app, fs::path chosen,
                                           const fs::path& project_root, bool allow_shared_folders) {
    auto admission = admit_remote_read_path(app, chosen, project_root, allow_shared_folders);
    if (!admission) return std::unexpected(std::move(admission).error());
    return chosen;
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
    // Each folder in the form a canonical path below it has, found once.
    const auto forms = [](std::vector<fs::path> folders) {
        std::vector<fs::path> resolved;
        for (const auto& folder : folders)
            if (folder.is_absolute()) resolved.push_back(folder_form(folder));
        return resolved;
    };
    private_ = forms(private_folders(app, home_));
    shared_ = forms(shared_application_folders(app));
    if (home_) home_components_ = utils::paths::path_components(*home_);
    for (const auto& folder : private_) private_components_.push_back(utils::paths::path_components(folder));
    for (const auto& folder : shared_) shared_components_.push_back(utils::paths::path_components(folder));
    for (const auto& place : excluded_places(app, home_))
        for (auto& form : place_forms(place)) held_.push_back(std::move(form));
    // The home folder's entries named ".codex-*" are refused wherever they are.
    if (home_) held_.push_back(*home_);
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
    return std::ranges::any_of(held_, [&](const fs::path& place) { return utils::paths::path_starts_with(place, canonical); });
}

bool RemoteExclusions::leaves_out(const fs::path& listed) const { return excludes(listed); }

#ifdef TOVALO_TEST_SEAMS
std::uint64_t remote_exclusions_built_for_tests() { return g_exclusions_built.load(std::memory_order_relaxed); }
#endif

bool is_remotely_excluded_path(const platform::shell::AppHandle& app, const fs::path& canonical) {
    return RemoteExclusions(app).excludes(canonical);
}

std::expected<AdmittedReadPath, RpcError> admitted_remote_read_path(const platform::shell::AppHandle& app,
                                                                    const fs::path& path, const fs::path& project_root,
                                                                    bool allow_shared_folders) {
    const auto canonical = canonical_or_none(path);
    const auto root = canonical_or_none(project_root);
    if (!canonical || !root || is_remotely_excluded_path(app, *canonical))
        return std::unexpected(outside_shared_folders());
    if (utils::paths::path_starts_with(*canonical, *root)) return AdmittedReadPath{*canonical, *root};
    if (allow_shared_folders) {
        for (const auto& folder : shared_application_folders(app)) {
            const auto shared = folder.is_absolute() ? canonical_or_none(folder) : std::nullopt;
            if (shared && utils::paths::path_starts_with(*canonical, *shared)) return AdmittedReadPath{*canonical, *shared};
        }
    }
    return std::unexpected(outside_shared_folders());
}

std::expected<void, RpcError> admit_remote_read_path(const platform::shell::AppHandle& app, const fs::path& path,
                                                     const fs::path& project_root, bool allow_shared_folders) {
    auto admitted = admitted_remote_read_path(app, path, project_root, allow_shared_folders);
    if (!admitted) return std::unexpected(std::move(admitted).error());
    return {};
}

std::expected<void, RpcError> pre_admit_remote_read_path(const platform::shell::AppHandle& app, const fs::path& path,
                                                         const fs::path& project_root, bool allow_shared_folders) {
    const auto root = canonical_or_none(project_root);
    if (!root || !path.is_absolute()) return std::unexpected(outside_shared_folders());
    // What a resolution would reach as far as it can be told without telling
    // whether the rest exists: an unreadable prefix keeps the text as written.
    const fs::path reachable = folder_form(path);
    const bool inside = utils::paths::path_starts_with(reachable, *root) ||
                        (allow_shared_folders && lies_in_shared_folder(app, reachable));
    if (!inside || is_remotely_excluded_path(app, reachable)) return std::unexpected(outside_shared_folders());
    return {};
}

bool is_swapped_for_a_link(const std::error_code& error) {
    return error == std::errc::too_many_symbolic_link_levels || error == std::errc::not_a_directory ||
           error == std::errc::cross_device_link;
}

std::expected<OpenedRemoteFile, RpcError> open_remote_read_file(const platform::shell::AppHandle& app,
                                                                const fs::path& path, const fs::path& project_root,
                                                                bool allow_shared_folders, RemoteOpenFailureTexts texts) {
    auto admitted = admitted_remote_read_path(app, path, project_root, allow_shared_folders);
    if (!admitted) return std::unexpected(std::move(admitted).error());
    auto fd = platform::fs::open_beneath(admitted->root, admitted->canonical, O_RDONLY | O_NONBLOCK);
    if (!fd) {
        if (is_swapped_for_a_link(fd.error())) return std::unexpected(outside_shared_folders());
        return std::unexpected(RpcError{-32603, fmt::format("{}: {}", texts.open, fd.error().message()), std::nullopt});
    }
    OpenedRemoteFile opened{std::move(*fd), {}, std::move(*admitted)};
    if (::fstat(opened.fd.get(), &opened.metadata) != 0)
        return std::unexpected(
            RpcError{-32603, fmt::format("{}: {}", texts.inspect, platform::fs::errno_text(errno)), std::nullopt});
    return opened;
}


std::optional<fs::path> expand_home_directory_shortcut(std::string_view text) {
    return commands::filesystem::content::expand_home_directory_shortcut(text);
}

bool canonical_path_is_under_root(const fs::path& root, const fs::path& path) {
    const auto canonical_root = canonical_or_none(root);
    const auto canonical_path = canonical_or_none(path);
    return canonical_root && canonical_path && utils::paths::path_starts_with(*canonical_path, *canonical_root);
}

fs::path desktop_rule_candidate(std::string_view text, const fs::path& base) {
    fs::path candidate = expanded_or_as_written(text);
    if (candidate.is_relative()) candidate = base / candidate;
    return candidate;
}

std::expected<fs::path, RpcError> resolve_desktop_file_read_path(std::string_view text, const fs::path& base) {
    const fs::path candidate = desktop_rule_candidate(text, base);
    std::error_code ec;
    fs::path canonical = fs::canonical(candidate, ec);
    if (!ec) return canonical;
    if (ec == std::errc::no_such_file_or_directory)
        return std::unexpected(RpcError::invalid_params("This file is not on the desktop now."));
    if (ec == std::errc::permission_denied)
        return std::unexpected(RpcError::invalid_params("The desktop has no permission to read this path."));
    return std::unexpected(RpcError::invalid_params(fmt::format("The desktop cannot read this path: {}", ec.message())));
}

std::optional<fs::path> allowed_external_file_location_path(std::string_view text, const fs::path& project_root) {
    const auto expanded = expand_home_directory_shortcut(text);
    const fs::path candidate = expanded ? *expanded : fs::path(std::string(text));
    if (!candidate.is_absolute()) return std::nullopt;
    auto canonical = canonical_or_none(candidate);
    if (!canonical) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(*canonical, ec)) return std::nullopt;
    // A "~" form counts as external even when it names a file of the project.
    if (!expanded && canonical_path_is_under_root(project_root, *canonical)) return std::nullopt;
    return canonical;
}

std::optional<fs::path> allowed_external_media_read_path(std::string_view text, const fs::path& project_root,
                                                          bool allow) {
    if (!allow) return std::nullopt;
    auto external = allowed_external_file_location_path(text, project_root);
    if (!external || canonical_path_is_under_root(project_root, *external)) return std::nullopt;
    return external;
}

std::optional<fs::path> allowed_app_managed_chat_attachment_read_path(const platform::shell::AppHandle& app,
                                                                       std::string_view text, bool allow) {
    if (!allow) return std::nullopt;
    fs::path candidate = expanded_or_as_written(text);
    if (!candidate.is_absolute()) return std::nullopt;
    const fs::path& data = app.directories().local_data;
    if (data.empty()) return std::nullopt;
    if (!canonical_path_is_under_root(data / "pasted-images", candidate)) return std::nullopt;
    return candidate;
}

std::optional<fs::path> allowed_app_managed_chat_attachment_media_read_path(const platform::shell::AppHandle& app,
                                                                             std::string_view text,
                                                                             std::optional<std::string_view> mime_type,
                                                                             bool allow) {
    if (!allow || !mime_type || !is_attachment_media_type(*mime_type)) return std::nullopt;
    return allowed_app_managed_chat_attachment_read_path(app, text, true);
}

std::expected<fs::path, RpcError> resolve_content_read_path(const platform::shell::AppHandle& app,
                                                            std::string_view text, const fs::path& project_root,
                                                            bool allow_external_file) {
    if (allow_external_file) {
        if (auto external = allowed_external_file_location_path(text, project_root))
            return admitted(app, std::move(*external), project_root, true);
    }
    if (auto attachment = allowed_app_managed_chat_attachment_read_path(app, text, allow_external_file))
        return admitted(app, std::move(*attachment), project_root, true);
    if (auto pre = pre_admit_remote_read_path(app, desktop_rule_candidate(text, project_root), project_root,
                                              allow_external_file);
        !pre)
        return std::unexpected(std::move(pre).error());
    auto desktop = resolve_desktop_file_read_path(text, project_root);
    if (!desktop) return std::unexpected(std::move(desktop).error());
    return admitted(app, std::move(*desktop), project_root, allow_external_file);
}

std::expected<fs::path, RpcError> resolve_media_stream_read_path(const platform::shell::AppHandle& app,
                                                                 std::string_view text, const fs::path& project_root,
                                                                 std::optional<std::string_view> mime_type,
                                                                 bool allow_external_media) {
    if (auto external = allowed_external_media_read_path(text, project_root, allow_external_media))
        return admitted(app, std::move(*external), project_root, true);
    if (auto attachment =
            allowed_app_managed_chat_attachment_media_read_path(app, text, mime_type, allow_external_media))
        return admitted(app, std::move(*attachment), project_root, true);
    if (auto pre = pre_admit_remote_read_path(app, desktop_rule_candidate(text, project_root), project_root,
                                              allow_external_media);
        !pre)
        return std::unexpected(std::move(pre).error());
    auto desktop = resolve_desktop_file_read_path(text, project_root);
    if (!desktop) return std::unexpected(std::move(desktop).error());
    return admitted(app, std::move(*desktop), project_root, allow_external_media);
}

} // namespace tovalo::remote_api::handlers::files
