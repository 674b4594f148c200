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

#include <fmt/format.h>

#include <array>
#include <optional>
#include <system_error>

namespace tovalo::remote_api::handlers::files {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProjectValidationLogTarget = "app::remote_api::files::project_validation";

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

} // namespace

std::string comparable_project_directory(std::string_view directory) {
    auto identity = utils::paths::normalize_project_directory_for_identity(directory);
    if (!identity) return {};
    if (utils::paths::is_windows_form(*identity)) return std::move(*identity);
    std::string text = fs::path(*identity).lexically_normal().generic_string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

bool same_project_directory(std::string_view a, std::string_view b) {
    if (utils::paths::project_directories_match(a, b)) return true;
    const auto ka = comparable_project_directory(a);
    return !ka.empty() && ka == comparable_project_directory(b);
}

Result<std::set<std::string, std::less<>>> desktop_known_project_directories(const platform::shell::AppHandle& app,
                                                                              const std::vector<std::string>& history) {
    auto sessions = app.try_state<db_utils::SessionRepository>();
    if (!sessions) return Err(db_utils::database_not_ready());
    std::set<std::string, std::less<>> known;
    const auto add = [&](const std::vector<std::string>& texts) {
        for (const auto& text : texts)
            if (auto key = comparable_project_directory(text); !key.empty()) known.insert(std::move(key));
    };
    add(TRY(sessions->stored_project_directories()));
    add(history);
    return known;
}

bool is_refused_remote_session_root(const platform::shell::AppHandle& app, const fs::path& canonical) {
    if (is_refused_project_root(app, canonical)) return true;
    std::optional<fs::path> home;
    if (auto named = utils::filesystem::get_home_directory()) {
        std::error_code ec;
        home = fs::canonical(fs::path(*named), ec);
        if (ec) home = fs::path(*named);
    }
    // Inside home (which may itself lie in /var, as /var/home does) only the
    // hidden folders are refused.
    if (home) {
        if (auto rest = utils::paths::strip_path_prefix(canonical, *home)) {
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

std::expected<void, RpcError> admit_remote_session_root(const platform::shell::AppHandle& app,
                                                        std::string_view project_root_directory) {
    const auto unknown = [] { return std::unexpected(RpcError::invalid_params(std::string(kUnknownProject))); };
    const std::string trimmed(utils::text::trim(project_root_directory));
    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::path(trimmed), ec);
    if (trimmed.empty() || ec || !fs::is_directory(canonical, ec) || is_refused_remote_session_root(app, canonical))
        return unknown();
    auto known = known_project_roots(app);
    if (!known) return std::unexpected(RpcError::from_app_error(std::move(known).error()));
    for (const auto& root : *known)
        if (root == canonical) return {};
    return unknown();
}

bool is_refused_project_root(const platform::shell::AppHandle& app, const fs::path& canonical) {
    if (canonical == canonical.root_path()) return true;
    if (auto home = utils::filesystem::get_home_directory();
        home && utils::paths::path_starts_with(fs::path(*home), canonical))
        return true;
    return is_remotely_excluded_path(app, canonical);
}

Result<std::vector<fs::path>> known_project_roots(const platform::shell::AppHandle& app) {
    auto sessions = app.try_state<db_utils::SessionRepository>();
    if (!sessions) return Err(db_utils::database_not_ready());
    std::vector<std::string> named = TRY(sessions->stored_project_directories());
    for (auto& entry : stored_project_history(app)) named.push_back(std::move(entry));

    std::vector<fs::path> roots;
    for (const auto& text : named) {
        if (text.empty()) continue;
        std::error_code ec;
        fs::path canonical = fs::canonical(fs::path(text), ec);
        if (ec || !fs::is_directory(canonical, ec) || is_refused_project_root(app, canonical)) continue;
        bool seen = false;
        for (const auto& root : roots) seen = seen || root == canonical;
        if (!seen) roots.push_back(std::move(canonical));
    }
    return roots;
}

std::expected<std::string, RpcError> canonicalize_remote_project_directory(const platform::shell::AppHandle& app,
                                                                           std::string project_directory) {
    auto trimmed = params::required_non_blank(std::move(project_directory), "projectDirectory");
    if (!trimmed) return std::unexpected(std::move(trimmed).error());
    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::path(*trimmed), ec);
    if (ec) return std::unexpected(RpcError::invalid_params(fmt::format("Invalid projectDirectory: {}", ec.message())));
    if (!fs::is_directory(canonical, ec))
        return std::unexpected(RpcError::invalid_params("projectDirectory must be a directory"));
    if (is_refused_project_root(app, canonical))
        return std::unexpected(RpcError::invalid_params(std::string(kUnknownProject)));
    auto known = known_project_roots(app);
    if (!known) return std::unexpected(RpcError::from_app_error(std::move(known).error()));
    for (const auto& root : *known)
        if (root == canonical) return platform::text::from_utf8_lossy(canonical.native());
    return std::unexpected(RpcError::invalid_params(std::string(kUnknownProject)));
}

} // namespace tovalo::remote_api::handlers::files
