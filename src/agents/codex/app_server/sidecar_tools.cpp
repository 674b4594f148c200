/*
 * Locates sidecar files by walking candidate folders, and turns tool files and folders into a PATH
 * value. A tool that must be reachable under its plain name is copied into a per-target support
 * folder, trying candidates in order until one can be staged. The folders are then put in front of
 * the existing search path. The two overrides are the state kept here, and one mutex guards both.
 */
#include "agents/codex/app_server/sidecar_tools.hpp"

#include "platform/log/log.hpp"
#include "platform/process/search_path.hpp"
#include "utils/binaries/bundled.hpp"
#include "utils/filesystem/operations.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace tovalo::agents::codex::app_server::sidecar_tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "app::agents::codex::app_server::sidecar_tools";

// Guards both override values below; hold it for any access to them.
std::mutex& overrides_mutex() {
    static std::mutex m;
    return m;
}
std::vector<fs::path>& candidate_override() {
    static std::vector<fs::path> dirs;
    return dirs;
}
std::optional<fs::path>& support_root_override() {
    static std::optional<fs::path> root;
    return root;
}

// Follows symbolic links, so a link to a regular file counts. An error, such as a missing file or
// an unreadable folder, reads as false instead of throwing.
bool regular_file_at(const fs::path& path) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    return !ec && fs::is_regular_file(status);
}

bool directory_at(const fs::path& path) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    return !ec && fs::is_directory(status);
}

std::string trim(std::string_view text) {
    auto b = text.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    auto e = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(b, e - b + 1));
}

// The user's cache folder, else the per-user private temporary folder: a
// shared temporary folder could be prepared by another user.
Result<fs::path> support_dir() {
    fs::path root;
    {
        // The scope ends the lock before the environment and file system are consulted.
        std::lock_guard lock(overrides_mutex());
        if (support_root_override()) root = *support_root_override();
    }
    if (root.empty()) {
        const char* xdg = std::getenv("XDG_CACHE_HOME");
        const char* home = std::getenv("HOME");
        // A relative XDG_CACHE_HOME is ignored, as the result would otherwise depend on the
        // working directory.
        if (xdg && *xdg && fs::path(xdg).is_absolute()) root = xdg;
        else if (home && *home) root = fs::path(home) / ".cache";
        else root = TRY(utils::filesystem::get_app_temp_dir_blocking());
    }
    return root / "Tovalo" / "codex-support-bin" / std::string(kTargetTriple);
}

Result<void> stage_one(const fs::path& dir, std::string_view tool, const fs::path& candidate) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        return std::unexpected(AppError::external_service_error(
            fmt::format("Failed to create Codex support bin directory '{}': {}", dir.string(), ec.message())));
    }
    const fs::path target = dir / std::string(tool);
    // Copied beside the target and renamed over it: an rg that is running
    // cannot be overwritten in place, and no reader sees a torn file.
    const fs::path temp = dir / fmt::format(".{}.{}.tmp", tool, ::getpid());
    fs::copy_file(candidate, temp, fs::copy_options::overwrite_existing, ec);
    if (!ec) {
        // Done before the rename, so the tool never appears under its final name without its
        // execute bits.
        fs::permissions(temp, fs::perms(0755), fs::perm_options::replace, ec);
        if (ec) {
            fs::remove(temp);
            return std::unexpected(AppError::external_service_error(fmt::format(
                "Failed to mark Codex support tool '{}' executable: {}", target.string(), ec.message())));
        }
        fs::rename(temp, target, ec);
    }
    // Reached by a failed copy or a failed rename. The removal has its own error code so that the
    // message still reports the original cause.
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return std::unexpected(AppError::external_service_error(
            fmt::format("Failed to stage '{}' for Codex app-server PATH: {}", candidate.string(), ec.message())));
    }
    (void)fs::status(target, ec);
    if (ec) {
        return std::unexpected(AppError::external_service_error(
            fmt::format("Failed to inspect staged Codex support tool '{}': {}", target.string(), ec.message())));
    }
    return {};
}

} // namespace

std::vector<fs::path> default_sidecar_candidate_dirs() { return utils::binaries::bundled_binary_candidate_dirs(); }

#ifdef TOVALO_TEST_SEAMS
void set_sidecar_candidate_dirs_for_tests(std::vector<fs::path> dirs) {
    std::lock_guard lock(overrides_mutex());
    candidate_override() = std::move(dirs);
}
#endif

std::vector<fs::path> sidecar_candidate_dirs() {
    {
        std::lock_guard lock(overrides_mutex());
        // The copy is made while the lock is held, so callers can walk their list without it.
        if (!candidate_override().empty()) return candidate_override();
    }
    return default_sidecar_candidate_dirs();
}

#ifdef TOVALO_TEST_SEAMS
void set_support_root_for_tests(std::optional<fs::path> root) {
    std::lock_guard lock(overrides_mutex());
    support_root_override() = std::move(root);
}
#endif

// Compares the text of the paths without touching the disk: "/a/b/../c" equals "/a/c", but a
// symbolic link and its target differ.
bool same_path(const fs::path& a, const fs::path& b) {
    return a.lexically_normal() == b.lexically_normal();
}

std::optional<fs::path> resolve_sidecar_binary_path(std::string_view base_name) {
    const std::string names[] = {std::string(base_name), fmt::format("{}-{}", base_name, kTargetTriple)};
    // Folder order outranks name form: a suffixed file in the first folder wins over a plain one
    // in the second.
    for (const fs::path& dir : sidecar_candidate_dirs()) {
        for (const std::string& name : names) {
            fs::path candidate = dir / name;
            if (regular_file_at(candidate)) return candidate;
        }
    }
    return std::nullopt;
}

std::optional<fs::path> bundled_codex_path_dir(const fs::path& app_server) {
    fs::path dir = app_server.parent_path();
    if (dir.empty()) return std::nullopt;
    // The folder is a sibling of the server's own: for "/opt/app/bin/codex-app-server" it is
    // "/opt/app/codex-path".
    fs::path tools = dir.parent_path() / "codex-path";
    if (directory_at(tools)) return tools;
    return std::nullopt;
}

// Three outcomes: unset or blank is a success without a path, a regular file is a success with
// one, and anything else is an error naming the variable.
Result<std::optional<fs::path>> binary_from_env(const char* variable) {
    const char* raw = std::getenv(variable);
    if (!raw) return std::optional<fs::path>{};
    std::string value = trim(raw);
    if (value.empty()) return std::optional<fs::path>{};
    if (regular_file_at(value)) return std::optional<fs::path>{fs::path(value)};
    return std::unexpected(AppError::external_service_error(
        fmt::format("{} points to '{}' but that file does not exist", variable, value)));
}

// Keeps the first occurrence and its position, so earlier entries retain their priority.
void push_unique_path(std::vector<fs::path>& list, const fs::path& path) {
    for (const fs::path& existing : list) {
        if (same_path(existing, path)) return;
    }
    list.push_back(path);
}

Result<std::vector<fs::path>> prepare_first_available_path_tool_dir(std::string_view tool,
                                                                    const std::vector<fs::path>& candidates) {
    // Returns before the support folder is worked out, so having nothing to stage cannot fail.
    if (candidates.empty()) return std::vector<fs::path>{};
    const fs::path dir = TRY(support_dir());
    std::optional<AppError> last;
    for (const fs::path& candidate : candidates) {
        auto staged = stage_one(dir, tool, candidate);
        // The first success ends the search. The result is the support folder, not the candidate's
        // own, because the copy there carries the plain tool name.
        if (staged) return std::vector<fs::path>{dir};
        TOVALO_LOG(platform::log::Level::Warn, kTarget,
                   "Failed to stage Codex support tool '{}' from '{}'; trying next candidate: {}", tool,
                   candidate.string(), staged.error().to_string());
        last = staged.error();
    }
    // The list was not empty, so reaching this point means at least one attempt failed and an
    // error is stored.
    return std::unexpected(*last);
}

Result<std::string> path_with_prepended_dirs(const std::vector<fs::path>& dirs) {
    std::vector<fs::path> entries;
    for (const fs::path& dir : dirs) {
        // Folders that do not exist are skipped without an error.
        if (!directory_at(dir)) continue;
        push_unique_path(entries, dir);
    }
    std::vector<std::string> texts;
    for (const fs::path& entry : entries) texts.push_back(entry.string());
    // Splits the current value at colons and keeps its order and empty segments: "/a::/b" adds
    // "/a", "" and "/b". Duplicates among these are left alone.
    if (const auto path = platform::process::search_path()) {
        std::string_view rest(*path);
        while (true) {
            auto colon = rest.find(':');
            texts.emplace_back(rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The first entries.size() texts are our folders, the ones that could hold a colon; the
        // rest came from splitting at colons. PATH has no way to escape a colon, so such a folder
        // would be read as two.
        if (i < entries.size() && texts[i].find(':') != std::string::npos) {
            return std::unexpected(AppError::external_service_error(fmt::format(
                "Failed to build Codex app-server PATH: path segment '{}' contains the separator ':'", texts[i])));
        }
        if (i) joined += ':';
        joined += texts[i];
    }
    return joined;
}

} // namespace tovalo::agents::codex::app_server::sidecar_tools
