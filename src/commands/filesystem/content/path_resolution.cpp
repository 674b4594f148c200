#include "commands/filesystem/content/path_resolution.hpp"

#include "error/app_error.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/text/utf8.hpp"
#include "utils/filesystem/operations.hpp"
#include "utils/paths/app_storage.hpp"
#include "platform/async/runtime.hpp"

#include <fmt/format.h>

#include <system_error>

namespace tovalo::commands::filesystem::content {

namespace fs = std::filesystem;
namespace async = platform::async;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

} // namespace

Result<void> refuse_nul(std::string_view text) {
    if (text.find('\0') != std::string_view::npos)
        return Err(AppError::validation_error("Path must not contain NUL characters"));
    return {};
}

std::string path_text(const fs::path& path) { return platform::text::from_utf8_lossy(path.native()); }

std::optional<fs::path> expand_home_directory_shortcut(std::string_view text) {
    auto home = utils::filesystem::get_home_directory();
    if (!home) return std::nullopt;
    const std::string_view trimmed = trim(text);
    if (trimmed == "~") return fs::path(*home);
    if (trimmed.size() < 2 || trimmed[0] != '~' || (trimmed[1] != '/' && trimmed[1] != '\\')) return std::nullopt;
    fs::path out(*home);
    std::string_view rest = trimmed.substr(2);
    while (!rest.empty()) {
        const auto cut = rest.find_first_of("/\\");
        const std::string_view piece = rest.substr(0, cut);
        if (!piece.empty()) out /= fs::path(std::string(piece));
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return out;
}

Result<fs::path> resolve_project_file_path(const std::string& path, const std::string& project_directory) {
    if (auto inside = utils::filesystem::ensure_path_within_project(fs::path(project_directory), fs::path(path)); !inside)
        return Err(AppError::security_error(fmt::format("Invalid path: {}", inside.error().to_string())));
    const fs::path p(path);
    if (p.is_absolute()) return p;
    std::error_code ec;
    auto root = fs::canonical(fs::path(project_directory), ec);
    if (ec)
        return Err(AppError::security_error(
            fmt::format("Invalid project directory '{}': {}", error::cap_input(project_directory), ec.message())));
    return root / p;
}

async::Task<Result<fs::path>> resolve_file_read_path(std::string path, std::optional<std::string> project_directory) {
    CO_TRY(refuse_nul(path));
    if (project_directory) CO_TRY(refuse_nul(*project_directory));
    fs::path candidate;
    if (auto expanded = expand_home_directory_shortcut(path)) {
        candidate = std::move(*expanded);
    } else if (fs::path(path).is_absolute() || !project_directory) {
        candidate = fs::path(path);
    } else {
        candidate = fs::path(*project_directory) / fs::path(path);
    }
    if (!candidate.is_absolute())
        co_return Err(AppError::security_error("Path must be absolute when projectDirectory is omitted"));
    // Named callable: GCC 12 mishandles lambda temporaries inside co_await.
    auto work = [candidate]() -> Result<void> {
        std::error_code ec;
        (void)fs::canonical(candidate, ec);
        if (ec)
            return Err(AppError::file_system_error(
                fmt::format("Cannot resolve external read path '{}': {}", error::cap_input(path_text(candidate)), ec.message())));
        return {};
    };
    auto resolved = co_await async::spawn_blocking(std::move(work));
    CO_TRY(std::move(resolved));
    co_return candidate;
}

async::Task<Result<void>> ensure_app_managed_file_path(std::shared_ptr<platform::shell::AppHandle> app, fs::path path) {
    if (!path.is_absolute())
        co_return Err(AppError::security_error("Path must be absolute when projectDirectory is omitted"));
    auto data_root = co_await utils::paths::get_app_data_root_dir(app);
    auto data = CO_TRY(std::move(data_root));
    if (utils::filesystem::ensure_path_within_project(data, path)) co_return Result<void>{};
    auto temp_root = co_await utils::filesystem::get_app_temp_dir();
    auto temp = CO_TRY(std::move(temp_root));
    if (utils::filesystem::ensure_path_within_project(temp, path)) co_return Result<void>{};
    co_return Err(AppError::security_error("Path must be inside a project directory or app-managed storage"));
}

async::Task<Result<fs::path>> resolve_file_operation_path(std::shared_ptr<platform::shell::AppHandle> app,
                                                          std::string path, std::optional<std::string> project_directory) {
    CO_TRY(refuse_nul(path));
    if (project_directory) {
        CO_TRY(refuse_nul(*project_directory));
        co_return resolve_project_file_path(path, *project_directory);
    }
    auto managed = co_await ensure_app_managed_file_path(std::move(app), fs::path(path));
    CO_TRY(std::move(managed));
    co_return fs::path(path);
}

} // namespace tovalo::commands::filesystem::content
